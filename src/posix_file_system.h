// The file system of a POSIX host (Linux): the calls of FileSystem on real descriptors.
#pragma once

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "host.h"
#include "posix_process.h"

namespace kalmorix {

// The calls whose errno the FileSystem contract narrows down.
enum class FoldedCall { lock, reserve };

// The errno that the contract promises for the host's `error` of `call`: the host's variants
// of one condition folded into one value; any other errno comes back as it is. These calls
// of PosixFileSystem return their errno through it.
int fold_errno(FoldedCall call, int error);

// Every call retries on EINTR. Reads and writes loop over partial transfers; a transfer that
// stops early without an errno comes back as `done < size` with 0. The calls that take a name
// follow each symbolic link on it themselves, one component at a time, under the rules of the
// directory that holds the link, so that those rules hold however the kernel is set. A
// directory handle is a descriptor opened for reading, or, where the user may search the
// directory but not read it, an O_PATH descriptor, which cannot be listed (EACCES).
class PosixFileSystem : public FileSystem {
 public:
  // `standard_output`: descriptor 1's status, which info(kStandardOutput) gives; `signals`:
  // what its waits (for a lock, for a full device) meet.
  explicit PosixFileSystem(
      const std::optional<struct stat>& standard_output = descriptor_status(STDOUT_FILENO),
      PosixSignals& signals = no_process_signals());
  std::optional<std::string> working_directory() override;
  int open_directory(Handle parent, const std::string& name, Handle& directory) override;
  // getdents64 into a buffer on the stack, from the start of the directory.
  int list_directory(Handle directory, ListingReader& reader) override;
  // is_terminal is always false here: only an open handle can tell.
  int stat(Handle directory, const std::string& name, FileInfo& info) override;
  // An existing regular file is opened with O_APPEND (so an append-only file opens too).
  int open(Handle directory, const std::string& name, OpenMode mode, Handle& handle) override;
  int info(Handle handle, FileInfo& info) override;
  // An open-file-description lock (F_OFD_SETLK) and a flock(2) lock together, so that a
  // holder of either kind is seen, and two opens in one process conflict too. Tried at once
  // first; a wait blocks in the lock calls, in a thread of its own, and meets the signals as
  // every wait does (a terminating signal while the Process holds them stays pending).
  int lock(Handle handle, std::chrono::milliseconds limit) override;
  int read_at(Handle handle, std::uint64_t offset, char* data, std::size_t size,
              std::size_t& done) override;
  // pwritev2 with RWF_APPEND at the descriptor's own position, which the kernel leaves at the
  // end of the bytes written; where the kernel refuses the flag, one write with O_APPEND set
  // on the descriptor for that write.
  int append(Handle handle, const char* data, std::size_t size, std::size_t& done,
             std::uint64_t& landed_at) override;
  int write_stream(Handle handle, const char* data, std::size_t size, std::size_t& done) override;
  // fallocate with FALLOC_FL_KEEP_SIZE; a length of 0 reserves nothing and succeeds.
  int reserve(Handle handle, std::uint64_t offset, std::uint64_t length) override;
  int truncate(Handle handle, std::uint64_t length) override;
  // RLIMIT_FSIZE, the soft limit.
  std::uint64_t size_limit() override;
  // fdatasync; fsync for a directory.
  int sync(Handle handle) override;
  // Raw output clears OPOST; the settings found when it was switched on come back after.
  int set_raw_output(Handle handle, bool raw) override;
  // On Linux a close that reports EINTR has released the descriptor all the same; it counts
  // as done.
  int close(Handle handle) override;

 private:
  struct Directory {
    int fd;
    bool path_only;  // O_PATH: not readable
    bool listed = false;
  };
  bool is_directory_handle(Handle handle) const;
  int sync_directory(Handle directory);
  // Keeps `fd` as an open directory handle; on failure it is closed.
  int keep_directory(int fd, bool path_only, Handle& handle);

  std::vector<Directory> directories_;
  std::optional<struct stat> standard_output_;
  PosixSignals& signals_;
  Handle locked_ = -1;  // the handle that lock() last took the lock for, until its close
  bool append_flag_refused_ = false;  // the kernel answered RWF_APPEND with EOPNOTSUPP once
  // The terminal settings of each handle in raw output, as they were before.
  std::vector<std::pair<Handle, termios>> saved_terminal_settings_;
};

}  // namespace kalmorix
