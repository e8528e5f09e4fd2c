// An in-memory FileSystem for tests: a tree of directories, regular files, character devices
// and FIFOs under "/", with a working directory, fault injection and a log of every call.
//
//   FakeFileSystem fs;                      // just "/", which is also the working directory
//   fs.add_file("/xp/PUFFER", "bytes");     // parents are made as needed
//   fs.set_working_directory("/xp");
//   fs.fail(FakeFileSystem::Call::sync, EIO);          // the next sync fails
//   fs.fail(FakeFileSystem::Call::append, 0, 1, 10);  // the next append stops after 10 bytes
//   ... run the code ...
//   EXPECT_EQ(fs.file_bytes("/xp/PUFFER"), "bytes...");
//   EXPECT_EQ(fs.count(FakeFileSystem::Call::append), 1u);
//
// A crash can be set up at any call: the call in flight is cut at a page boundary, the call
// throws SimulatedCrash (or, made while an exception unwinds, lets that one go on), and every
// call after it fails without effect until restart(), which
// keeps what a killed process or a power loss leaves: each file's bytes as written, or only
// what sync made durable (and only the entries that sync_directory made durable).
//
// Paths given to the set-up calls are absolute, or relative to the working directory; "." and
// ".." are not interpreted there. Directory handles are handles too (their close is logged as
// close_directory and takes no fault of close).
// Names are case-sensitive, as on the host. Errors are the host's: ENOENT, ENOTDIR, EEXIST,
// EISDIR, EACCES (opening a file whose owner-write bit is clear, unless set_superuser),
// EAGAIN (a lock held elsewhere), ESPIPE (positioned access to a device), ENXIO (a FIFO without
// a reader opened), EBADF, kEntryRefused. Inject only those values with fail().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace kalmorix {

class FakeFileSystem : public FileSystem {
 public:
  enum class Call {
    working_directory,
    open_directory,
    list_directory,
    stat,
    open_existing,
    create_new,
    info,
    lock,
    read_at,
    write_stream,
    append,
    reserve,
    truncate,
    sync,
    sync_directory,
    set_raw_output,
    close,
    open_regular_file,
    close_directory,  // close() of a directory handle
  };

  // One call as it was made. `path` is the path given, or the path of the handle's file.
  struct LoggedCall {
    Call call;
    std::string path;
    std::uint64_t offset = 0;  // read_at, append (where it landed), reserve, truncate
    std::size_t size = 0;      // the bytes asked for: read_at, write_stream, append, reserve
    int result = 0;            // the errno returned, 0 for success
  };

  FakeFileSystem();

  // --- The tree. Each call makes the missing parent directories and replaces an entry that is
  // already there.
  void add_directory(const std::string& path);
  void add_file(const std::string& path, std::string bytes = {}, bool owner_writable = true);
  // A character device; the bytes written to it are kept (device_output).
  void add_char_device(const std::string& path, bool is_terminal = false);
  // A FIFO; without a reader, open_existing fails with ENXIO.
  void add_fifo(const std::string& path, bool has_reader = true);
  // An entry of another kind (a socket, a dangling symbolic link): listed as `other`.
  void add_other(const std::string& path);
  void remove(const std::string& path);
  // nullopt: the working directory cannot be read (it was removed).
  void set_working_directory(std::optional<std::string> path);

  // --- What the tree holds.
  bool exists(const std::string& path) const;
  // The bytes of a regular file; nullopt when there is none at `path`.
  std::optional<std::string> file_bytes(const std::string& path) const;
  // Everything written to a character device or FIFO.
  std::string device_output(const std::string& path) const;
  // Whether a terminal device is in raw output now.
  bool raw_output(const std::string& path) const;
  // Every path in the tree, sorted, "/" included.
  std::vector<std::string> all_paths() const;
  // Handles opened and not yet closed.
  std::size_t open_handle_count() const { return handles_.size(); }

  // --- Faults and conditions.
  // The `nth` call of `call` from now on fails with `error`. For read_at, append and
  // write_stream, `bytes_done` bytes are transferred first; with `error` 0 that is a short
  // transfer without an errno. A failing close releases the handle all the same, as on Linux.
  void fail(Call call, int error, int nth = 1, std::size_t bytes_done = 0);
  // The space for the bytes of all regular files together (reservations count); a write that
  // does not fit writes what fits and fails with ENOSPC, as does a reserve.
  void set_capacity(std::uint64_t bytes);
  // reserve answers EOPNOTSUPP, like a file system without fallocate.
  void set_reserve_unsupported(bool unsupported = true) { reserve_unsupported_ = unsupported; }
  // The file size limit: a write that would pass it writes what fits, or fails with EFBIG
  // when nothing does.
  void set_size_limit(std::uint64_t bytes) { size_limit_ = bytes; }
  // Another process holds (or no longer holds) the lock on the file at `path`.
  void set_locked_elsewhere(const std::string& path, bool locked = true);
  // Another process holds the lock on the file at `path` and releases it `held_for` into the
  // next wait for it.
  void set_locked_elsewhere(const std::string& path, std::chrono::milliseconds held_for);
  // A wait for the lock passes on this clock (without one it takes no time).
  void wait_with(Clock& clock) { clock_ = &clock; }
  // Standard output writes to the object at `path` (nullopt: to none in this tree).
  void set_standard_output(std::optional<std::string> path);
  // The regular file at `path` may only grow: its bytes are never cut (truncate answers
  // EPERM), as with the append-only attribute.
  void set_append_only(const std::string& path);
  // append cannot tell where its bytes went (the host's position query fails after the write):
  // it leaves `landed_at` as the caller set it.
  void set_landing_untold(bool untold = true) { landing_untold_ = untold; }
  // Opening a read-only file succeeds, as it does for root.
  void set_superuser(bool superuser = true) { superuser_ = superuser; }

  // --- Crashes.
  struct SimulatedCrash {};
  enum class Survival {
    process_killed,  // every byte written stays
    power_lost,      // only what was made durable stays
  };
  // The calls made since construction or the last restart.
  std::size_t operations() const { return operations_; }
  // The call with index `operation` (counted from 0 like operations()) is cut short and ends
  // the process. A write keeps its bytes up to its `pages_kept`-th page boundary (4096 bytes)
  // counted in the file from where it writes (0: none, all when it has fewer); any other call
  // takes effect when `pages_kept` is not 0.
  void crash_at(std::size_t operation, std::size_t pages_kept);
  bool crashed() const { return crashed_; }
  // Whether the call in flight at the crash took its whole effect.
  bool crash_kept_everything() const { return crash_kept_everything_; }
  // Ends the crashed (or running) process: handles, locks and faults are gone. After a power
  // loss, a file whose durable bytes are a prefix of its bytes may also have kept its length
  // and the written bytes before `written_back_to` (a file offset); the rest of the length
  // then reads as zeros. A file cut since its last sync may, with `cut_block` (a block size)
  // not 0, have kept its durable length with the cut's block written, as during the cut's
  // flush: zeros from the cut to that block's end, its durable bytes after it.
  void restart(Survival survival, std::uint64_t written_back_to = 0, std::uint64_t cut_block = 0);

  // --- The log.
  const std::vector<LoggedCall>& calls() const { return log_; }
  std::size_t count(Call call) const;
  std::vector<LoggedCall> calls_of(Call call) const;
  void clear_log() { log_.clear(); }

  // --- FileSystem.
  std::optional<std::string> working_directory() override;
  // `name` may be a path; "." and ".." are applied to it.
  int open_directory(Handle parent, const std::string& name, Handle& directory) override;
  // In byte order of the names.
  int list_directory(Handle directory, ListingReader& reader) override;
  int stat(Handle directory, const std::string& name, FileInfo& info) override;
  // Logged as open_existing, create_new or open_regular_file, by the mode. No links here:
  // OpenMode::regular_file refuses anything but a regular file.
  int open(Handle directory, const std::string& name, OpenMode mode, Handle& handle) override;
  // info(kStandardOutput) is not logged.
  int info(Handle handle, FileInfo& info) override;
  int lock(Handle handle, std::chrono::milliseconds limit) override;
  int read_at(Handle handle, std::uint64_t offset, char* data, std::size_t size,
              std::size_t& done) override;
  int write_stream(Handle handle, const char* data, std::size_t size, std::size_t& done) override;
  int append(Handle handle, const char* data, std::size_t size, std::size_t& done,
             std::uint64_t& landed_at) override;
  std::uint64_t size_limit() override { return size_limit_; }
  int reserve(Handle handle, std::uint64_t offset, std::uint64_t length) override;
  int truncate(Handle handle, std::uint64_t length) override;
  // Of a directory handle: logged as sync_directory.
  int sync(Handle handle) override;
  int set_raw_output(Handle handle, bool raw) override;
  int close(Handle handle) override;

 private:
  static constexpr std::uint64_t kPageSize = 4096;
  struct Node {
    FileKind kind = FileKind::regular;
    std::string bytes;            // a regular file's contents, or a device's output
    std::string durable;          // what of a regular file's contents a power loss keeps
    bool entry_durable = true;    // whether its directory entry survives a power loss
    std::uint64_t allocated = 0;  // a regular file's space: its size or more when reserved
    bool owner_writable = true;
    bool append_only = false;
    bool is_terminal = false;
    bool raw = false;
    bool locked_elsewhere = false;
    std::optional<std::chrono::milliseconds> released_after;  // into the wait, when it is
    bool has_reader = true;                                   // a FIFO's
    Handle lock_owner = -1;
    std::map<std::string, std::shared_ptr<Node>> children;  // a directory's entries
  };
  struct Fault {
    Call call;
    std::size_t at_count;  // fires when the call's count reaches this
    int error;
    std::size_t bytes_done;
  };
  struct OpenFile {
    std::shared_ptr<Node> node;
    std::string path;
  };

  std::string absolute(const std::string& path) const;
  int sync_directory(Handle directory);
  // The absolute path of entry `name` of `directory`; nullopt with the errno when there is none.
  std::optional<std::string> entry_path(Handle directory, const std::string& name,
                                        int& error) const;
  static void fill(const Node& node, FileInfo& info);
  // The node at `path`, or the errno of the lookup (ENOENT, ENOTDIR).
  std::shared_ptr<Node> find(const std::string& path, int* error = nullptr) const;
  std::shared_ptr<Node> put(const std::string& path, std::shared_ptr<Node> node);
  OpenFile* open_file(Handle handle);
  // Counts and logs the call; returns the injected fault that fires on it, if any.
  std::optional<Fault> begin(Call call, std::string path, std::uint64_t offset = 0,
                             std::size_t size = 0);
  int end(int result);
  std::uint64_t used_space() const;
  // The write of append: `offset` is where the bytes go.
  int write_bytes(Node& node, std::optional<Fault> fault, std::uint64_t offset, const char* data,
                  std::size_t size, std::size_t& done);
  // Counts the call; at the planned crash returns how many bytes of a transfer of `size` at
  // `offset` to keep (SIZE_MAX for the whole effect) and marks the crash.
  std::optional<std::size_t> crash_cut(std::uint64_t offset, std::size_t size);
  Handle add_handle(std::shared_ptr<Node> node, const std::string& path);

  std::shared_ptr<Node> root_;
  std::optional<std::string> working_directory_ = "/";
  std::map<Handle, OpenFile> handles_;
  Handle next_handle_ = 3;
  std::vector<Fault> faults_;
  std::map<Call, std::size_t> call_counts_;
  std::vector<LoggedCall> log_;
  std::optional<std::uint64_t> capacity_;
  bool reserve_unsupported_ = false;
  bool landing_untold_ = false;
  bool superuser_ = false;
  Clock* clock_ = nullptr;
  std::shared_ptr<Node> standard_output_;
  std::uint64_t size_limit_ = UINT64_MAX;
  std::size_t operations_ = 0;
  std::optional<std::pair<std::size_t, std::size_t>> planned_crash_;  // operation, pages kept
  bool crashed_ = false;
  bool crash_kept_everything_ = false;
  bool throw_at_end_ = false;  // the call in flight ends the process when it returns
};

}  // namespace kalmorix
