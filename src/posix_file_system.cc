#include "posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>

namespace kalmorix {

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the process's umask

// Calls `call` until it does not fail with EINTR; returns its result.
template <typename Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// An offset or length that off_t cannot hold.
bool too_large(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISCHR(mode)) return FileKind::char_device;
  if (S_ISFIFO(mode)) return FileKind::fifo;
  return FileKind::other;
}

void fill_info(const struct stat& status, FileInfo& info) {
  info.kind = kind_of(status.st_mode);
  info.size = status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
  info.owner_writable = (status.st_mode & S_IWUSR) != 0;
  info.is_terminal = false;
}

EntryType entry_type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  return EntryType::other;
}

// The type of a directory entry with symbolic links followed.
EntryType entry_type(int directory_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return EntryType::regular;
    case DT_DIR:
      return EntryType::directory;
    case DT_LNK:
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::other;
  }
  struct stat status;
  if (fstatat(directory_fd, entry.d_name, &status, 0) != 0) return EntryType::other;
  return entry_type_of(status.st_mode);
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

struct ErrnoFold {
  FoldedCall call;
  int host_error;
  int promised;
};

constexpr ErrnoFold kErrnoFolds[] = {
    // A path that names something other than a directory is no directory to list.
    {FoldedCall::list_directory, ENOTDIR, ENOENT},
    // fcntl may answer a conflicting lock with either.
    {FoldedCall::try_lock, EACCES, EAGAIN},
    // No lock at all: a kernel without open-file-description locks, a file system without a
    // lock service.
    {FoldedCall::try_lock, EINVAL, EOPNOTSUPP},
    {FoldedCall::try_lock, ENOSYS, EOPNOTSUPP},
    {FoldedCall::try_lock, ENOLCK, EOPNOTSUPP},
    // A kernel without fallocate.
    {FoldedCall::reserve, ENOSYS, EOPNOTSUPP},
};

}  // namespace

int fold_errno(FoldedCall call, int error) {
  for (const ErrnoFold& fold : kErrnoFolds) {
    if (fold.call == call && fold.host_error == error) return fold.promised;
  }
  return error;
}

std::optional<std::string> PosixFileSystem::working_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

int PosixFileSystem::list_directory(const std::string& path, std::vector<DirEntry>& entries) {
  entries.clear();
  std::unique_ptr<DIR, DirectoryCloser> directory(opendir(path.c_str()));
  if (!directory) return fold_errno(FoldedCall::list_directory, errno);
  const int directory_fd = dirfd(directory.get());
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory.get());
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry_type(directory_fd, *entry)});
  }
}

int PosixFileSystem::stat(const std::string& path, FileInfo& info) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return errno;
  fill_info(status, info);
  return 0;
}

int PosixFileSystem::open_existing(const std::string& path, Handle& handle) {
  // O_NOCTTY: a terminal named as the buffer must not become the controlling terminal.
  const int fd =
      retry_on_eintr([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return errno;
  handle = fd;
  return 0;
}

int PosixFileSystem::create_new(const std::string& path, Handle& handle) {
  const int fd = retry_on_eintr([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, kNewFileMode);
  });
  if (fd < 0) return errno;
  handle = fd;
  return 0;
}

int PosixFileSystem::info(Handle handle, FileInfo& info) {
  struct stat status;
  if (fstat(handle, &status) != 0) return errno;
  fill_info(status, info);
  info.is_terminal = info.kind == FileKind::char_device && isatty(handle) == 1;
  return 0;
}

namespace {

// 0, or the errno (folded) of one attempt at a whole-file lock of the given type for the open
// file description: F_WRLCK takes it, F_UNLCK drops it.
int set_record_lock(Handle handle, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however it grows
  lock.l_pid = 0;  // required for open-file-description locks
  if (retry_on_eintr([&] { return fcntl(handle, F_OFD_SETLK, &lock); }) != 0) {
    return fold_errno(FoldedCall::try_lock, errno);
  }
  return 0;
}

int set_whole_file_lock(Handle handle, int operation) {
  if (retry_on_eintr([&] { return flock(handle, operation | LOCK_NB); }) != 0) {
    return fold_errno(FoldedCall::try_lock, errno);
  }
  return 0;
}

}  // namespace

int take_record_and_flock_locks(const LockSteps& steps) {
  const int record = steps.take_record();
  if (record != 0 && record != EOPNOTSUPP) return record;
  const int whole = steps.take_flock();
  if (whole == 0) return 0;
  if (whole == EOPNOTSUPP) return record;  // the record lock alone, or no lock at all
  if (record == 0) {
    steps.drop_record();
    if (whole == EAGAIN && steps.take_flock() == 0) {
      // Or another program's flock lock went away in between: then the record lock is free
      // to take beside it.
      steps.take_record();
      return 0;
    }
  }
  return whole;
}

int PosixFileSystem::try_lock(Handle handle) {
  return take_record_and_flock_locks({
      .take_record = [&] { return set_record_lock(handle, F_WRLCK); },
      .drop_record = [&] { set_record_lock(handle, F_UNLCK); },
      .take_flock = [&] { return set_whole_file_lock(handle, LOCK_EX); },
  });
}

int PosixFileSystem::read_at(Handle handle, std::uint64_t offset, char* data, std::size_t size,
                             std::size_t& done) {
  done = 0;
  while (done < size) {
    if (too_large(offset + done)) return EOVERFLOW;
    const ssize_t count = retry_on_eintr(
        [&] { return pread(handle, data + done, size - done, static_cast<off_t>(offset + done)); });
    if (count < 0) return errno;
    if (count == 0) break;  // the end of the file
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

int PosixFileSystem::write_at(Handle handle, std::uint64_t offset, const char* data,
                              std::size_t size, std::size_t& done) {
  done = 0;
  while (done < size) {
    if (too_large(offset + done)) return EFBIG;
    const ssize_t count = retry_on_eintr([&] {
      return pwrite(handle, data + done, size - done, static_cast<off_t>(offset + done));
    });
    if (count < 0) return errno;
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

int PosixFileSystem::write_stream(Handle handle, const char* data, std::size_t size,
                                  std::size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t count = retry_on_eintr([&] { return ::write(handle, data + done, size - done); });
    if (count < 0) return errno;
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

int PosixFileSystem::append(Handle handle, const char* data, std::size_t size, std::size_t& done,
                            std::uint64_t& landed_at) {
  done = 0;
  if (size == 0) return 0;
  ssize_t count = -1;
  if (!append_flag_refused_) {
    iovec part{const_cast<char*>(data), size};
    // The offset -1 writes at the descriptor's position and moves it past the bytes written;
    // RWF_APPEND puts that position at the end first.
    count = retry_on_eintr([&] { return pwritev2(handle, &part, 1, -1, RWF_APPEND); });
    // Kernels before 4.16 know no RWF_APPEND, before 4.6 no pwritev2.
    if (count < 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) append_flag_refused_ = true;
  }
  if (append_flag_refused_) {
    const int flags = fcntl(handle, F_GETFL);
    if (flags < 0) return errno;
    if (fcntl(handle, F_SETFL, flags | O_APPEND) != 0) return errno;
    count = retry_on_eintr([&] { return ::write(handle, data, size); });
    const int write_error = errno;
    fcntl(handle, F_SETFL, flags);
    errno = write_error;
  }
  if (count < 0) return errno;
  done = static_cast<std::size_t>(count);
  const off_t end = lseek(handle, 0, SEEK_CUR);
  if (end < 0) return errno;
  landed_at = static_cast<std::uint64_t>(end) - done;
  return 0;
}

std::uint64_t PosixFileSystem::size_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

int PosixFileSystem::reserve(Handle handle, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return 0;  // fallocate refuses an empty range
  if (too_large(offset) || too_large(length) || too_large(offset + length)) return EFBIG;
  const int result = retry_on_eintr([&] {
    return fallocate(handle, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  });
  return result == 0 ? 0 : fold_errno(FoldedCall::reserve, errno);
}

int PosixFileSystem::truncate(Handle handle, std::uint64_t length) {
  if (too_large(length)) return EFBIG;
  if (retry_on_eintr([&] { return ftruncate(handle, static_cast<off_t>(length)); }) != 0) {
    return errno;
  }
  return 0;
}

int PosixFileSystem::sync(Handle handle) {
  if (retry_on_eintr([&] { return fdatasync(handle); }) != 0) return errno;
  return 0;
}

int PosixFileSystem::sync_directory(const std::string& path) {
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno;
  int error = 0;
  // A file system that cannot flush a directory answers EINVAL; its entries are as safe as
  // they get.
  if (retry_on_eintr([&] { return ::fsync(fd); }) != 0 && errno != EINVAL) error = errno;
  ::close(fd);
  return error;
}

int PosixFileSystem::set_raw_output(Handle handle, bool raw) {
  auto saved = std::find_if(saved_terminal_settings_.begin(), saved_terminal_settings_.end(),
                            [&](const auto& entry) { return entry.first == handle; });
  if (raw) {
    if (saved != saved_terminal_settings_.end()) return 0;  // already raw
    termios settings;
    if (tcgetattr(handle, &settings) != 0) return errno;
    termios raw_settings = settings;
    // OPOST off: no output processing, so CR LF and every other byte reach the device as
    // they are (no NL to CR NL, no tab expansion).
    raw_settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (retry_on_eintr([&] { return tcsetattr(handle, TCSADRAIN, &raw_settings); }) != 0) {
      return errno;
    }
    saved_terminal_settings_.emplace_back(handle, settings);
    return 0;
  }
  if (saved == saved_terminal_settings_.end()) return 0;
  // TCSADRAIN: what was written raw goes out before the old processing returns.
  const termios settings = saved->second;
  saved_terminal_settings_.erase(saved);
  if (retry_on_eintr([&] { return tcsetattr(handle, TCSADRAIN, &settings); }) != 0) {
    return errno;
  }
  return 0;
}

int PosixFileSystem::is_standard_output(Handle handle, bool& same) {
  same = false;
  struct stat file;
  if (fstat(handle, &file) != 0) return errno;
  struct stat output;
  if (fstat(STDOUT_FILENO, &output) != 0) return 0;  // closed: nothing is written through it
  same = file.st_dev == output.st_dev && file.st_ino == output.st_ino;
  return 0;
}

int PosixFileSystem::reopen_for_writing(Handle& handle) {
  const int path_only = retry_on_eintr([&] {
    return ::open(("/proc/self/fd/" + std::to_string(handle)).c_str(), O_PATH | O_CLOEXEC);
  });
  const int path_error = errno;
  close(handle);
  handle = -1;
  if (path_only < 0) return path_error;
  // O_NONBLOCK: with no reader the open fails at once (ENXIO) instead of waiting for one.
  const int fd = retry_on_eintr([&] {
    return ::open(("/proc/self/fd/" + std::to_string(path_only)).c_str(),
                  O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  const int open_error = errno;
  ::close(path_only);
  if (fd < 0) return open_error;
  // The writes wait for a slow reader, as the shell's own redirection does.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  handle = fd;
  return 0;
}

int PosixFileSystem::close(Handle handle) {
  set_raw_output(handle, false);  // a terminal left in raw output gets its settings back
  if (::close(handle) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace kalmorix
