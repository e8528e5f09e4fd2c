#include "buffer_append.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "buffer_record.h"
#include "failures.h"
#include "file_names.h"
#include "host_errors.h"

namespace kalmorix {

namespace {

[[noreturn]] void raise_errno(int error, FileOperation operation) {
  raise_failure(failure_for_errno(error, operation));
}

// Terminating signals wait from the open of the buffer file until after its close, so the
// file is never left with part of a record.
class TerminationHold {
 public:
  explicit TerminationHold(Process& process) : process_(process) {
    process_.hold_termination_signals();
  }
  ~TerminationHold() { process_.release_termination_signals(); }
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

 private:
  Process& process_;
};

// An open handle that is closed when it goes out of scope, unless close() was called.
class OpenHandle {
 public:
  OpenHandle(FileSystem& files, Handle handle) : files_(files), handle_(handle) {}
  ~OpenHandle() {
    if (open_) files_.close(handle_);
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;

  Handle get() const { return handle_; }
  // Closes now; the handle is released whatever the result.
  int close() {
    open_ = false;
    return files_.close(handle_);
  }

 private:
  FileSystem& files_;
  Handle handle_;
  bool open_ = true;
};

struct OpenedBuffer {
  Handle handle;
  bool created;  // by this run, with O_EXCL: an empty regular file of its own
};

// Creates the missing buffer as `where` names it and opens it. `vanished`: the entry that the
// walk found has gone since.
OpenedBuffer create_buffer(const BufferPath& where, FileSystem& files, bool vanished) {
  Handle handle = -1;
  const int error = files.open(where.directory.get(), where.name, OpenMode::create, handle);
  if (error == 0) {
    // The new entry is made durable before the record is written into it, so that a
    // confirmed record cannot vanish with its file.
    if (const int sync_error = files.sync(where.directory.get()); sync_error != 0) {
      files.close(handle);
      raise_errno(sync_error, FileOperation::sync);
    }
    return {handle, true};
  }
  if (error != EEXIST) raise_errno(error, FileOperation::create);
  // The entry that the walk found is still there, yet leads nowhere: a symbolic link that
  // names a missing file. That file is not made.
  if (vanished) raise_failure(FailureNumber::file_not_found);
  // Another program made the entry meanwhile. Another copy's new buffer is appended to; a
  // symbolic link or anything else that took the name is refused.
  if (const int retry_error =
          files.open(where.directory.get(), where.name, OpenMode::regular_file, handle);
      retry_error != 0) {
    raise_errno(retry_error, FileOperation::open);
  }
  return {handle, false};
}

// Opens the file that `where` names for reading and writing (a FIFO for writing only),
// creating it when it is missing. Running out of memory on the way is running out of memory
// for the file's bookkeeping.
OpenedBuffer open_for_appending(const BufferPath& where, FileSystem& files) {
  try {
    // A name may hold wildcards; the file's own name may not. Refused before anything is
    // opened or created.
    if (where.wildcard) raise_failure(FailureNumber::bad_file_name);
    switch (where.state) {
      case BufferPath::State::directory_missing:
        raise_failure(FailureNumber::path_not_found);
      case BufferPath::State::unreachable:
        raise_errno(where.error, FileOperation::open);
      case BufferPath::State::missing:
        return create_buffer(where, files, false);
      case BufferPath::State::existing:
        break;
    }
    Handle handle = -1;
    const int error = files.open(where.directory.get(), where.name, OpenMode::existing, handle);
    // Nothing is there where the entry leads: it went while the dialogue ran, or it is a
    // symbolic link that names a missing file.
    if (error == ENOENT || error == ENOTDIR) return create_buffer(where, files, true);
    if (error != 0) raise_errno(error, FileOperation::open);
    return {handle, false};
  } catch (const std::bad_alloc&) {
    raise_failure(FailureNumber::out_of_memory);
  }
}

// Takes the exclusive lock, waiting out another program's lock for up to kLockWait.
// Returns 0 with the lock taken, or where the file system offers no lock (the file is then
// written unlocked); else the errno of the attempt.
int take_lock(FileSystem& files, Handle handle) {
  const int error = files.lock(handle, kLockWait);
  return error == EOPNOTSUPP ? 0 : error;
}

// How much of a disk file's end is read at once: the end-mark window, and room to find a
// record that a run cut short left there (a page: where a killed write can stop last).
constexpr std::size_t kEndLength = 4096;

// The last bytes of a disk file: [from, length).
struct FileEnd {
  std::uint64_t length = 0;
  std::uint64_t from = 0;
  std::array<char, kEndLength> bytes{};
  std::string_view view() const { return {bytes.data(), static_cast<std::size_t>(length - from)}; }
};

FileEnd read_end(FileSystem& files, Handle handle, std::uint64_t length) {
  FileEnd end;
  end.length = length;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, kEndLength));
  end.from = length - wanted;
  if (wanted == 0) return end;
  std::size_t done = 0;
  const int error = files.read_at(handle, end.from, end.bytes.data(), wanted, done);
  if (error != 0) raise_errno(error, FileOperation::scan);
  // Fewer bytes than the length promised: the end lies elsewhere than the file says.
  if (done != wanted) raise_failure(FailureNumber::bad_record_number);
  return end;
}

// Where the record goes, and the old bytes from there on, which it replaces.
struct EndMark {
  std::uint64_t old_length = 0;
  std::uint64_t start = 0;  // the first byte 26 of the last kEndMarkScanLength bytes, or old_length
  std::array<char, kEndMarkScanLength> tail{};  // the old bytes [start, old_length)
  std::size_t tail_size = 0;
  bool found() const { return tail_size > 0; }
};

EndMark find_end_mark(const FileEnd& end) {
  EndMark mark;
  mark.old_length = end.length;
  mark.start = end.length;
  const std::string_view bytes = end.view();
  const std::string_view window =
      bytes.substr(bytes.size() - std::min(bytes.size(), kEndMarkScanLength));
  const std::size_t index = window.find(kEndMark);
  if (index == std::string_view::npos) return mark;
  mark.start = end.length - (window.size() - index);
  mark.tail_size = window.size() - index;
  std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(index), mark.tail_size,
              mark.tail.begin());
  return mark;
}

// A cut that the file's attributes forbid (an append-only file) is refused as the file
// being in use: appending, which needs no cut, is what such a file allows.
[[noreturn]] void raise_cut_error(int error) {
  if (error == EPERM) raise_failure(FailureNumber::permission_denied);
  raise_errno(error, FileOperation::write);
}

std::uint64_t length_of(FileSystem& files, Handle handle) {
  FileInfo info;
  if (const int error = files.info(handle, info); error != 0) {
    raise_errno(error, FileOperation::open);
  }
  return info.size;
}

// Cuts the file from `length` back to `to`, and flushes the cut, one 512-byte sector at a
// time from the end. A file system may write a cut's last block, the cut bytes zeroed, before
// it records the new length (ext4 does); a power loss then brings back the old length with
// zeros from the cut on, and with a cut across blocks also old bytes after those zeros. Each
// step stays inside one sector, so what such a loss leaves is the bytes before the step, then
// zeros to the end: zeros alone, which the next run takes for its own, over what is left of
// the cut's bytes, which it takes again.
void cut_durably(FileSystem& files, Handle handle, std::uint64_t length, std::uint64_t to) {
  constexpr std::uint64_t kSector = 512;
  while (length > to) {
    length = std::max(to, (length - 1) / kSector * kSector);
    if (const int error = files.truncate(handle, length); error != 0) raise_cut_error(error);
    if (const int error = files.sync(handle); error != 0) raise_errno(error, FileOperation::sync);
  }
}

// Reserves the record's space so that a full disk shows before any byte changes. A file
// system that cannot reserve is written without.
void reserve_space(FileSystem& files, Handle handle, std::uint64_t start, std::uint64_t size) {
  const int error = files.reserve(handle, start, size);
  if (error == 0 || error == EOPNOTSUPP) return;
  raise_errno(error, FileOperation::reserve);
}

// What this run has changed in the file: the cut at the end mark, and where its own bytes
// went.
struct Changes {
  bool cut = false;  // the file was cut at the end mark, its old tail is held in `mark`
  EndMark mark;
  std::uint64_t own_start = 0;  // this run's bytes: [own_start, own_end)
  std::uint64_t own_end = 0;
  bool any() const { return cut || own_end > own_start; }

  // Puts the file back as it was before the record, as far as that removes only this run's
  // own bytes: they are cut off when nothing follows them (bytes that another program
  // appended after them stay, and so do they), and the old tail from the end mark on is
  // appended again when the file ends where it was cut. The file is never cut otherwise, not
  // even to free the reserved space, which could take another program's append with it. Every
  // step is tried even when one before it failed, to restore as much as can be.
  void undo(FileSystem& files, Handle handle) const {
    FileInfo info;
    if (files.info(handle, info) == 0) {
      std::uint64_t length = info.size;
      if (own_end > own_start && length == own_end) {
        length = own_start;
        files.truncate(handle, length);
      }
      // A cut made in steps may have stopped between them.
      if (cut && length >= mark.start && length < mark.old_length) {
        const std::size_t kept = static_cast<std::size_t>(length - mark.start);
        std::size_t done = 0;
        std::uint64_t landed_at = length;
        files.append(handle, mark.tail.data() + kept, mark.tail_size - kept, done, landed_at);
      }
    }
    files.sync(handle);
  }
};

// Undoes this run's changes on every way out of its scope until dismissed. The failure being
// raised names the cause; should the put-back fail as well, it has met the same condition
// (the disk or the device gone), and the report stays that failure.
class PutBack {
 public:
  PutBack(FileSystem& files, Handle handle) : files_(files), handle_(handle) {}
  ~PutBack() {
    if (armed_ && changes_.any()) changes_.undo(files_, handle_);
  }
  PutBack(const PutBack&) = delete;
  PutBack& operator=(const PutBack&) = delete;

  Changes& changes() { return changes_; }
  // Nothing is undone when the scope ends; the changes are handed over.
  Changes dismiss() {
    armed_ = false;
    return changes_;
  }

 private:
  FileSystem& files_;
  Handle handle_;
  Changes changes_;
  bool armed_ = true;
};

// How often the end is read when another program appends while it is examined, before the
// record goes after what is there.
constexpr int kEndReads = 3;

// Makes the file's end ready for the record, under the lock, and returns where the record goes.
// A record that a run cut short is cut off, on stable storage before anything else is written;
// the file size limit and the reservation are met; the file is cut at an end mark (the old tail
// held by `put_back`), and that cut flushed. Each cut is made only while the file still ends
// where it was read: what another program has appended since (without the lock) has the end
// read again; a torn record that still has bytes after it at the last read stays, and the
// record goes after them.
EndMark prepare_end(FileSystem& files, Handle handle, std::size_t record_size, PutBack& put_back) {
  for (int read = 1;; ++read) {
    const std::uint64_t length = length_of(files, handle);
    FileEnd end = read_end(files, handle, length);
    const std::optional<std::size_t> torn = find_torn_record(end.view(), end.from == 0, end.length);
    const std::uint64_t now = torn ? length_of(files, handle) : length;
    EndMark mark;
    if (torn && now != length) {
      if (read < kEndReads) continue;
      // Still growing: the record goes after what is there, the torn one stays.
      mark.old_length = mark.start = now;
    } else {
      if (torn) {
        const bool zeros_alone =
            end.view().substr(*torn).find_first_not_of('\0') == std::string_view::npos;
        end.length = end.from + *torn;
        cut_durably(files, handle, length, end.length);
        // Zeros alone are what a cut's flush may leave over the rest of that cut: look again.
        if (zeros_alone && read < kEndReads) continue;
        // The end-mark window reaches before the bytes read: read it again.
        if (end.from > 0 && end.length - end.from < kEndMarkScanLength) {
          end = read_end(files, handle, end.length);
        }
      }
      mark = find_end_mark(end);
    }
    // The file size limit is met before any byte changes (the reservation ignores it).
    const std::uint64_t limit = files.size_limit();
    if (mark.start > limit || record_size > limit - mark.start) {
      raise_failure(FailureNumber::disk_full);
    }
    reserve_space(files, handle, mark.start, record_size);
    if (!mark.found()) return mark;
    // The record replaces the end mark and what follows it. The file is cut there first, so
    // that the record goes to the file's end like any other and a write that stops short
    // leaves the old bytes and part of the record, which the next run removes. A program that
    // appends without the lock between the length check just below and the cut loses what
    // it appended; one that appended since the scan has the end read again.
    const std::uint64_t before_cut = length_of(files, handle);
    if (before_cut != mark.old_length && read < kEndReads) continue;
    put_back.changes().cut = true;
    put_back.changes().mark = mark;
    // On stable storage before the record, so that a power loss cannot mix the record's
    // pages with the old tail's.
    cut_durably(files, handle, before_cut, mark.start);
    return mark;
  }
}

// After a failed close the descriptor is gone: reopen the file and put it back, but only when
// it still ends with what this run wrote (no other program has appended to it since).
void put_back_after_failed_close(FileSystem& files, const BufferPath& where,
                                 const Changes& changes) {
  Handle handle = -1;
  if (files.open(where.directory.get(), where.name, OpenMode::existing, handle) != 0) return;
  OpenHandle file(files, handle);
  if (take_lock(files, handle) != 0) return;
  FileInfo info;
  if (files.info(handle, info) != 0 || info.kind != FileKind::regular ||
      info.size != changes.own_end) {
    return;
  }
  changes.undo(files, handle);
}

void append_to_disk_file(OpenHandle& file, const BufferPath& where, std::string_view board_name,
                         Host& host, RandomGenerator& generator) {
  FileSystem& files = host.files;
  if (const int error = take_lock(files, file.get()); error != 0) {
    raise_errno(error, FileOperation::lock);
  }
  std::string record;
  produce_record(
      board_name, [&] { return make_creation_stamp(host.clock.local_date()); },
      [&] { return make_message_number(generator); },
      [&](const std::string& line) { record += line; });

  // The end is read under the lock: another copy may have appended while this one waited.
  PutBack put_back(files, file.get());
  const EndMark mark = prepare_end(files, file.get(), record.size(), put_back);

  // The record goes out in one write, whatever its length, so that a write cut short leaves
  // only what the torn-record rule knows: a page-aligned part, or a part and zeros.
  std::size_t done = 0;
  // Where the bytes go unless another program appends in between; the host says where they
  // went when it can tell.
  std::uint64_t landed_at = mark.start;
  const int error = files.append(file.get(), record.data(), record.size(), done, landed_at);
  if (done > 0) {
    put_back.changes().own_start = landed_at;
    put_back.changes().own_end = landed_at + done;
  }
  if (error != 0) raise_errno(error, FileOperation::write);
  if (done != record.size()) raise_failure(FailureNumber::disk_full);
  if (const int sync_error = files.sync(file.get()); sync_error != 0) {
    raise_errno(sync_error, FileOperation::sync);
  }
  // A failed close leaves no descriptor to put the file back through: it is opened again.
  const Changes changes = put_back.dismiss();
  if (const int close_error = file.close(); close_error != 0) {
    put_back_after_failed_close(files, where, changes);
    raise_errno(close_error, FileOperation::close);
  }
}

// Sends one line to a character device or FIFO at once, without its bytes 26.
void send_line(FileSystem& files, Handle handle, const std::string& line) {
  std::string bytes = line;
  std::erase(bytes, kEndMark);
  std::size_t done = 0;
  if (const int error = files.write_stream(handle, bytes.data(), bytes.size(), done); error != 0) {
    raise_errno(error, FileOperation::write);
  }
  if (done != bytes.size()) raise_failure(FailureNumber::device_io_error);
}

// A terminal device in raw output while the record is sent, its settings back afterwards.
class RawOutput {
 public:
  RawOutput(FileSystem& files, Handle handle, bool is_terminal)
      : files_(files), handle_(handle), active_(is_terminal) {
    if (!active_) return;
    if (const int error = files_.set_raw_output(handle_, true); error != 0) {
      active_ = false;
      raise_errno(error, FileOperation::open);
    }
  }
  // The record has reached the device by then; a failure to restore its settings changes
  // nothing about that and is not reported.
  ~RawOutput() {
    if (active_) files_.set_raw_output(handle_, false);
  }
  RawOutput(const RawOutput&) = delete;
  RawOutput& operator=(const RawOutput&) = delete;

 private:
  FileSystem& files_;
  Handle handle_;
  bool active_;
};

// A device: no lock, no end-mark scan, no reservation, no sync; each line goes out when made.
void send_to_device(OpenHandle& file, bool is_terminal, std::string_view board_name, Host& host,
                    RandomGenerator& generator) {
  FileSystem& files = host.files;
  {
    RawOutput raw(files, file.get(), is_terminal);
    produce_record(
        board_name, [&] { return make_creation_stamp(host.clock.local_date()); },
        [&] { return make_message_number(generator); },
        [&](const std::string& line) { send_line(files, file.get(), line); });
  }
  if (const int error = file.close(); error != 0) raise_errno(error, FileOperation::close);
}

}  // namespace

void write_buffer_record(std::string_view buffer_name, std::string_view board_name, Host& host,
                         RandomGenerator& generator) {
  const BufferPath where = walk_buffer_path(buffer_name, host.files);
  write_buffer_record(where, board_name, host, generator);
}

void write_buffer_record(const BufferPath& where, std::string_view board_name, Host& host,
                         RandomGenerator& generator) {
  FileSystem& files = host.files;
  const OpenedBuffer opened = open_for_appending(where, files);
  // Declared before the handle, so for a disk file the signals wait until after the close on
  // every path.
  std::optional<TerminationHold> hold(std::in_place, host.process);
  OpenHandle file(files, opened.handle);

  // A file this run created is no device, and no other descriptor (standard output's) led to
  // it before. Its permission bits are the umask's, not a read-only attribute.
  if (opened.created) {
    append_to_disk_file(file, where, board_name, host, generator);
    return;
  }
  FileInfo info;
  if (const int error = files.info(file.get(), info); error != 0) {
    raise_errno(error, FileOperation::open);
  }
  switch (info.kind) {
    case FileKind::regular: {
      // A clear owner-write bit is the read-only attribute, for root too.
      if (!info.owner_writable) raise_failure(FailureNumber::path_file_access_error);
      // Standard output redirected into the buffer (`> PUFFER`, `>> PUFFER`, or a name that
      // leads to standard output's file) would write the dialogue's texts into it, and the
      // confirmation over the record: the file is in use, as if another program held it.
      if (is_standard_output(files, info)) raise_failure(FailureNumber::permission_denied);
      append_to_disk_file(file, where, board_name, host, generator);
      return;
    }
    case FileKind::fifo:
      // Open for writing only: a FIFO without a reader failed the open ("Device
      // unavailable"), and one whose reader goes away fails the write.
    case FileKind::char_device:
      // A device cannot be put back, and a write to it may block for good (a FIFO nobody
      // empties, a stalled line): there a terminating signal ends the run at once.
      hold.reset();
      send_to_device(file, info.is_terminal, board_name, host, generator);
      return;
    case FileKind::directory:
    case FileKind::other:
      break;
  }
  raise_failure(FailureNumber::path_file_access_error);
}

}  // namespace kalmorix
