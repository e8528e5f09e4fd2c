// The narrow interfaces through which the program reaches the host. The dialogue, the line
// editor, the path rules, the record and the stops never call the operating system directly:
// posix_*.cc implement these for Linux, fake_host.h for the tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalmorix {

// ---------------------------------------------------------------------------------------------
// File system. Every call returns 0 or the errno of the host call that failed; no call throws.
//
// Names are entries of a directory handle, so that a path is walked once, a directory at a
// time, and no path string is resolved a second time. In a shared directory (sticky and
// world-writable, like /tmp) a symbolic link is followed, and an existing entry opened, only when
// its owner is the user or the directory's owner; otherwise the call answers kEntryRefused.

// Not an errno: the entry is one that this call may not use (see above, and
// OpenMode::regular_file). The host's own EPERM keeps its meaning.
inline constexpr int kEntryRefused = 0x10000;

enum class EntryType { regular, directory, other };

// One entry of a listing, as list_directory hands it over: valid only during that call.
class ListedEntry {
 public:
  // As the host spells it; never "." or "..".
  virtual std::string_view name() const = 0;
  // With symbolic links followed; a dangling link is `other`. For a link (and where the
  // listing does not tell) this is a lookup: ask it only of an entry that needs it.
  virtual EntryType type() const = 0;

 protected:
  ~ListedEntry() = default;
};

// Takes the entries of one listing, one at a time, and keeps what it needs of them.
class ListingReader {
 public:
  // false: no further entry is wanted, and the listing ends here.
  virtual bool take(const ListedEntry& entry) = 0;

 protected:
  ~ListingReader() = default;
};

enum class FileKind { regular, directory, char_device, fifo, other };

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  bool owner_writable = false;  // the owner-write permission bit
  bool is_terminal = false;     // a character device that is a terminal
  // Which object it is: two infos with the same pair name the same object.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

inline bool same_object(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

using Handle = int;

// As the parent of open_directory: "." is the working directory, "/" the root.
inline constexpr Handle kWorkingDirectory = -100;
// For info only: what standard output writes to, as it was at the start; EBADF when it was
// closed then (and so opened on /dev/null: nothing is written through it).
inline constexpr Handle kStandardOutput = 1;

enum class OpenMode {
  // An existing entry: a FIFO for writing only, without waiting and without waking a reader
  // that waits for a writer (ENXIO while no process has it open for reading), anything else
  // for reading and writing.
  existing,
  // A new, empty regular file, for reading and writing; EEXIST if the entry exists.
  create,
  // As `existing`, except that a symbolic link there is not followed: kEntryRefused when the
  // entry is a symbolic link or anything but a regular file.
  regular_file,
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The working directory as the host gives it ("/home/me/xp"); nullopt when it cannot be read.
  virtual std::optional<std::string> working_directory() = 0;
  // Opens the directory that `name` (an entry or "..") names in `parent`, for listing and for
  // the calls below. ENOENT or ENOTDIR where there is none.
  virtual int open_directory(Handle parent, const std::string& name, Handle& directory) = 0;
  // Hands every entry of a directory except "." and ".." to `reader`, in no particular
  // order, until it wants no more. Nothing is kept: the memory used does not grow with the
  // directory. What `reader` throws passes through.
  virtual int list_directory(Handle directory, ListingReader& reader) = 0;
  // Information on the object that entry `name` of `directory` names, links followed.
  virtual int stat(Handle directory, const std::string& name, FileInfo& info) = 0;
  // Opens entry `name` of `directory` as `mode` says.
  virtual int open(Handle directory, const std::string& name, OpenMode mode, Handle& handle) = 0;

  // `handle` may be kStandardOutput.
  virtual int info(Handle handle, FileInfo& info) = 0;
  // An exclusive lock on the whole file for this open file description. While another open
  // file description holds a conflicting lock it waits, up to `limit`, and takes the lock as
  // soon as that is released; EAGAIN when it is still held then. EOPNOTSUPP where the file
  // system offers no lock.
  virtual int lock(Handle handle, std::chrono::milliseconds limit) = 0;
  virtual int read_at(Handle handle, std::uint64_t offset, char* data, std::size_t size,
                      std::size_t& done) = 0;
  // A write at the file's end as it is at the moment of the write, so that what another
  // program appends meanwhile goes before or after these bytes, never over or between them.
  // One attempt: a transfer that stops early comes back as `done` < `size` with 0. `landed_at`
  // is where the first byte went, when the host can tell after the write; otherwise it is left
  // as the caller set it (the length the file had under the lock). Once bytes are written, no
  // failure to tell where is an error of the write.
  virtual int append(Handle handle, const char* data, std::size_t size, std::size_t& done,
                     std::uint64_t& landed_at) = 0;
  // For character devices and FIFOs: a write at no position.
  virtual int write_stream(Handle handle, const char* data, std::size_t size,
                           std::size_t& done) = 0;
  // Allocates disk space for [offset, offset + length) without changing the file's length;
  // EOPNOTSUPP where the file system or the kernel cannot reserve.
  virtual int reserve(Handle handle, std::uint64_t offset, std::uint64_t length) = 0;
  virtual int truncate(Handle handle, std::uint64_t length) = 0;
  // The greatest length that this process may make a file reach by writing (the host's file
  // size limit); UINT64_MAX where there is none.
  virtual std::uint64_t size_limit() = 0;
  // Flushes the file's data to stable storage; a directory's entries, so that a file created
  // in it stays.
  virtual int sync(Handle handle) = 0;
  // For a terminal device: raw output (no output processing) on, or the settings as found back.
  virtual int set_raw_output(Handle handle, bool raw) = 0;
  // Releases a handle, a directory's too.
  virtual int close(Handle handle) = 0;
};

// Whether the object of `info` is the one standard output writes to; false when standard
// output was closed at the start.
inline bool is_standard_output(FileSystem& files, const FileInfo& info) {
  FileInfo output;
  return files.info(kStandardOutput, output) == 0 && same_object(info, output);
}

// ---------------------------------------------------------------------------------------------
// Screen: standard output, and the keyboard's terminal for the echo when standard output is
// redirected. Writes are complete or silently dropped: a failed write is never reported.

enum class CursorShape { underline, block };

// Why standard output must not get the output.
enum class StdoutRisk {
  // It is the buffer's own file; standard error is certainly not the buffer when it is not
  // that file too.
  buffer,
  // The buffer could not be found out (a failed walk, start-up): a standard output that is a
  // regular file may be it, and so may a standard error that is one. A terminal or a pipe is
  // kept.
  maybe_buffer,
};

// A terminal's size in character cells; 0 for what the terminal does not tell.
struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

// Where the terminal's cursor stands, as its cursor position report gives it: from 1.
struct TerminalPosition {
  int row = 0;
  int column = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual bool stdout_is_terminal() const = 0;
  virtual void write_stdout(std::string_view bytes) = 0;
  // From now on what write_stdout is given goes elsewhere, since standard output is (or may be)
  // the buffer file, which takes nothing but records: to standard error where that is
  // certainly not the buffer, else to the terminal if there is one, else nowhere. False, and
  // nothing changes, for a standard output that `risk` leaves out.
  virtual bool divert_stdout(StdoutRisk risk) = 0;
  // The terminal that standard input is; used only when standard input is a terminal.
  virtual void write_keyboard_terminal(std::string_view bytes) = 0;
  // The bytes that give the terminal's cursor a shape, "" where the terminal has no way to.
  // Once asked, the terminal's default shape is put back when the program ends.
  virtual std::string cursor_shape_sequence(CursorShape shape) = 0;
  // The bytes that switch the keypad of the answer's echo terminal to application mode (its
  // Enter then sends ESC O M: tmux sends LF, Ctrl-J, for it otherwise) or back to numeric
  // mode, "" where the terminal has no way to. Left in application mode, the keypad is put
  // back when the program ends or is stopped.
  virtual std::string keypad_sequence(bool application) {
    static_cast<void>(application);
    return "";
  }
  // The bytes that end the row the answer's echo has left open on its terminal (the cursor to
  // the end of the echo, a line end), "" when nothing is left open. Written once when the
  // program ends, by a signal too, so that what runs next starts on a row of its own.
  virtual void set_echo_row_end(std::string_view bytes) { static_cast<void>(bytes); }
  // The size of the terminal the answer's echo goes to (standard output when that is a
  // terminal, else the keyboard's), as it is now.
  virtual TerminalSize echo_terminal_size() { return {}; }
  // Whether that terminal takes escape sequences that move the cursor; one that does not (TERM
  // dumb or unset) is sent none at all.
  virtual bool echo_cursor_control() { return true; }
  // Whether that terminal is known to re-wrap its rows when its width changes (a terminal
  // multiplexer that says so in the environment); false where that is not known.
  virtual bool echo_terminal_rewraps() { return false; }
  // When standard output is a pipe: waits up to `limit` until its reader has taken every byte
  // written to it, and returns true. False at once for anything else.
  virtual bool wait_until_stdout_read(std::chrono::milliseconds limit) {
    static_cast<void>(limit);
    return false;
  }
};

// ---------------------------------------------------------------------------------------------
// Keyboard: standard input, a terminal or redirected. Bytes that the host has delivered but
// the program has not yet taken stay queued inside the implementation.

enum class ReadStatus {
  byte,           // one byte was read
  timed_out,      // the wait passed without a byte
  end_of_input,   // redirected input has ended (or the terminal hung up)
  break_request,  // a break request is pending (until clear_break)
  resized,        // at the prompt: the terminal's size has changed
  resumed,        // at a terminal: the program goes on after it was stopped
};

struct ReadResult {
  ReadStatus status;
  unsigned char byte = 0;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual bool is_terminal() const = 0;

  // Reads the next byte. Waits at most `timeout` (forever when nullopt). When a break request
  // is pending and no byte is queued, returns break_request at once, without clearing it.
  // Redirected input is no keyboard and queues no keystroke: there a pending break request
  // comes before its bytes, also once it has ended. A resize at the prompt, or a resumption
  // at a terminal since the prompt mode last began or ended, comes before any byte, once.
  virtual ReadResult read_byte(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Whether a byte can be read without waiting.
  virtual bool byte_waiting() = 0;
  // Waits until `deadline` on the monotonic clock, a byte arrives that was not already waiting
  // when the call began, or a break request is made. Takes no byte.
  virtual void wait_for_new_input(std::chrono::steady_clock::time_point deadline) = 0;
  // Drops every byte that has arrived and not been taken, in the host's queue and in ours.
  virtual void discard_input() = 0;
  // Asks the terminal where its cursor is (ESC [ 6 n) and then for its primary device
  // attributes (ESC [ c), which every VT100-compatible terminal answers, also one that does
  // not report its cursor. Returns how many bytes had arrived and were not yet taken when the
  // request went out (typed before it: keys, whatever they look like); the answers come among
  // the bytes after them. nullopt when standard input is no terminal.
  virtual std::optional<std::size_t> request_cursor_report() { return std::nullopt; }
  // The next byte, waiting at most `timeout`: byte, timed_out, or end_of_input. Meets no
  // break request, resize or resumption: those wait for read_byte.
  virtual ReadResult read_answer_byte(std::chrono::milliseconds timeout) {
    static_cast<void>(timeout);
    return {ReadStatus::timed_out};
  }

  // Clears the pending break request, which the break key outside the prompt and SIGINT set.
  virtual void clear_break() = 0;

  // At the prompt the terminal's interrupt key arrives as the byte 3; elsewhere it is a break
  // request. No effect when standard input is not a terminal.
  virtual void set_prompt_mode(bool at_prompt) = 0;
};

// ---------------------------------------------------------------------------------------------
// Clock, calendar, randomness.

struct Date {
  int year;   // with the century
  int month;  // 1-12
  int day;    // 1-31
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds length) = 0;
  virtual Date local_date() = 0;
  // 24 bits that differ from run to run.
  virtual std::uint32_t random_seed() = 0;
};

// ---------------------------------------------------------------------------------------------
// Process: the arguments, and the critical section in which the terminating signals wait.

class Process {
 public:
  virtual ~Process() = default;
  virtual const std::vector<std::string>& arguments() const = 0;  // without the program name
  // Acts now on what arrived since the last wait: a terminating signal ends the program here.
  // (Every wait does the same.)
  virtual void act_on_pending_signals() {}
  // While held, a terminating signal waits; it is met at the next wait or act_on_pending_signals
  // after the hold ends.
  virtual void hold_termination_signals() = 0;
  virtual void release_termination_signals() = 0;
  // Undoes what start-up changed: the terminal's settings and cursor shape as found.
  virtual void undo_setup() = 0;
};

// Everything the program reaches of its host.
struct Host {
  FileSystem& files;
  Screen& screen;
  Keyboard& keyboard;
  Clock& clock;
  Process& process;
};

}  // namespace kalmorix
