#include "posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "posix_terminal_state.h"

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

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

// A descriptor that is closed when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// As many symbolic links as the kernel's own lookup follows.
constexpr int kMaxLinks = 40;

// Whether the user may follow `entry` (a symbolic link) or open it, where `directory` holds
// it: a sticky, world-writable directory hands out only the user's own entries and those of
// its owner, whatever the kernel's fs.protected_* settings are.
bool may_use(const struct stat& directory, const struct stat& entry) {
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((directory.st_mode & kShared) != kShared) return true;
  return entry.st_uid == ::geteuid() || entry.st_uid == directory.st_uid;
}

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a path leads.
struct Location {
  Descriptor directory;  // O_PATH: the directory that holds the last entry
  struct stat directory_status {};
  std::string name;  // the last entry's name in `directory`
  Descriptor entry;  // O_PATH, not following a link; none when nothing is there
  struct stat entry_status {};
  // Reached through a link of the proc file system, which names an open file rather than a
  // path: the kernel followed it, and only `entry` reaches the object.
  bool through_proc_link = false;
};

enum class LastLink { follow, keep };

// Puts the components of `path` on `pending`, the first one last.
void push_components(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

int open_directory(const char* path, Descriptor& directory, struct stat& status) {
  directory = Descriptor(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return errno;
  if (::fstat(directory.get(), &status) != 0) return errno;
  return 0;
}

int read_link(int link, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(link, "", buffer.data(), buffer.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      target = std::move(buffer);
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool on_proc(int directory) {
  struct statfs status {};
  return ::fstatfs(directory, &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

// Looks `path` up one component at a time from `directory`, so that every symbolic link on
// the way is judged by the rules of the directory that holds it before it is followed, and
// the objects checked are the objects used. A relative `path` begins at `directory`. With
// LastLink::keep a link as the last entry is not followed. Only the last entry may be missing.
int locate(Descriptor directory, struct stat directory_status, std::string_view path,
           LastLink last_link, Location& found) {
  std::vector<std::string> pending;
  push_components(pending, path);
  if (pending.empty()) pending.emplace_back(".");
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    Descriptor entry(retry_on_eintr(
        [&] { return ::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!entry && (errno != ENOENT || !last)) return fold_errno(FoldedCall::open, errno);
    struct stat status {};
    if (entry && ::fstat(entry.get(), &status) != 0) return errno;
    bool through_proc_link = false;
    if (entry && S_ISLNK(status.st_mode) && (!last || last_link == LastLink::follow)) {
      if (!may_use(directory_status, status)) return EPERM;
      if (++links > kMaxLinks) return ELOOP;
      if (!on_proc(directory.get())) {
        std::string target;
        if (const int error = read_link(entry.get(), target); error != 0) return error;
        if (target.empty()) return ENOENT;
        if (target[0] == '/') {
          if (const int error = open_directory("/", directory, directory_status); error != 0) {
            return error;
          }
        }
        push_components(pending, target);
        if (pending.empty()) pending.emplace_back(".");  // the link names the root
        continue;
      }
      // A process's descriptors and the like: only the kernel can follow these.
      entry = Descriptor(retry_on_eintr(
          [&] { return ::openat(directory.get(), name.c_str(), O_PATH | O_CLOEXEC); }));
      if (!entry && (errno != ENOENT || !last)) return fold_errno(FoldedCall::open, errno);
      if (entry && ::fstat(entry.get(), &status) != 0) return errno;
      through_proc_link = true;
    }
    if (last) {
      found.directory = std::move(directory);
      found.directory_status = directory_status;
      found.name = name;
      found.entry = std::move(entry);
      found.entry_status = status;
      found.through_proc_link = through_proc_link;
      return 0;
    }
    if (!entry) return ENOENT;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    directory = std::move(entry);
    directory_status = status;
  }
  return ENOENT;  // not reached: the last component returns above
}

// Opens `path` with `flags` in one call when no symbolic link lies anywhere on it, so that no
// rule of a shared directory on links can apply: the descriptor, or -1 with errno.
int open_without_links(const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(retry_on_eintr(
      [&] { return ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how); }));
}

// Whether a failed open_without_links says nothing about the path: a link on it (ELOOP), or a
// kernel without the call or that refuses it. The path is then looked up step by step.
bool must_walk(int error) {
  return error == ELOOP || error == ENOSYS || error == EPERM || error == EINVAL;
}

int open_parent_without_links(const std::string& parent, Descriptor& directory,
                              struct stat& status) {
  directory = Descriptor(open_without_links(parent, O_PATH | O_DIRECTORY));
  if (!directory) return errno;
  if (::fstat(directory.get(), &status) != 0) return errno;
  return 0;
}

int locate(const std::string& path, LastLink last_link, Location& found) {
  // Most paths hold no link before their last component: the kernel finds their directory,
  // and only the last component is looked at here.
  const std::size_t end = path.find_last_not_of('/');
  const std::size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos) {
    Descriptor parent;
    struct stat status {};
    const int error = open_parent_without_links(path.substr(0, slash + 1), parent, status);
    if (error == 0) {
      return locate(std::move(parent), status, std::string_view(path).substr(slash + 1), last_link,
                    found);
    }
    if (!must_walk(error)) return fold_errno(FoldedCall::open, error);
  }
  Descriptor start;
  struct stat status {};
  if (const int error = open_directory(path.starts_with('/') ? "/" : ".", start, status);
      error != 0) {
    return error;
  }
  return locate(std::move(start), status, path, last_link, found);
}

// Opens what `found` names with `flags`, not following a link that has taken its place.
int reopen(const Location& found, int flags) {
  if (found.through_proc_link) {
    const std::string self = "/proc/self/fd/" + std::to_string(found.entry.get());
    return retry_on_eintr([&] { return ::open(self.c_str(), flags); });
  }
  return retry_on_eintr(
      [&] { return ::openat(found.directory.get(), found.name.c_str(), flags | O_NOFOLLOW); });
}

// The type of a directory entry with symbolic links followed, under the rules of `directory`.
EntryType entry_type(int directory_fd, const struct stat& directory_status, const dirent& entry) {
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
  Descriptor start(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
  if (!start) return EntryType::other;
  Location found;
  if (locate(std::move(start), directory_status, entry.d_name, LastLink::follow, found) != 0 ||
      !found.entry) {
    return EntryType::other;
  }
  return entry_type_of(found.entry_status.st_mode);
}

struct ErrnoFold {
  FoldedCall call;
  int host_error;
  int promised;
};

constexpr ErrnoFold kErrnoFolds[] = {
    // The host's own refusals by path (an immutable or append-only file) are access errors;
    // EPERM is left to the rules of shared directories.
    {FoldedCall::open, EPERM, EACCES},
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

// Opens the directory at `path` for reading, its links followed under the rules.
int open_directory_for_reading(const std::string& path, int& fd) {
  fd = open_without_links(path, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) return 0;
  if (!must_walk(errno)) return fold_errno(FoldedCall::open, errno);
  Location found;
  if (const int error = locate(path, LastLink::follow, found); error != 0) return error;
  if (!found.entry) return ENOENT;
  fd = retry_on_eintr(
      [&] { return ::openat(found.entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  return fd < 0 ? fold_errno(FoldedCall::open, errno) : 0;
}

int PosixFileSystem::list_directory(const std::string& path, std::vector<DirEntry>& entries) {
  entries.clear();
  int fd = -1;
  if (const int error = open_directory_for_reading(path, fd); error != 0) {
    return fold_errno(FoldedCall::list_directory, error);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(fd));
  if (!directory) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory.get());
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry_type(fd, status, *entry)});
  }
}

int PosixFileSystem::stat(const std::string& path, FileInfo& info) {
  if (const Descriptor direct(open_without_links(path, O_PATH)); direct || !must_walk(errno)) {
    if (!direct) return fold_errno(FoldedCall::open, errno);
    struct stat status {};
    if (::fstat(direct.get(), &status) != 0) return errno;
    fill_info(status, info);
    return 0;
  }
  Location found;
  if (const int error = locate(path, LastLink::follow, found); error != 0) return error;
  if (!found.entry) return ENOENT;
  fill_info(found.entry_status, info);
  return 0;
}

int PosixFileSystem::open_existing(const std::string& path, Handle& handle) {
  // An entry replaced by a link between the lookup and the open is looked up again.
  for (int attempt = 0;; ++attempt) {
    Location found;
    if (const int error = locate(path, LastLink::follow, found); error != 0) return error;
    if (!found.entry) return ENOENT;
    if (!may_use(found.directory_status, found.entry_status)) return EPERM;
    // O_NOCTTY: a terminal named as the buffer must not become the controlling terminal.
    // O_APPEND: every write of this program appends, and an append-only file opens only so.
    const int fd = reopen(found, O_RDWR | O_APPEND | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP && attempt < 3) continue;
    if (fd < 0) return fold_errno(FoldedCall::open, errno);
    // What was opened is judged again: the entry may have been replaced since the lookup.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !may_use(found.directory_status, opened)) {
      ::close(fd);
      return EPERM;
    }
    handle = fd;
    return 0;
  }
}

int PosixFileSystem::create_new(const std::string& path, Handle& handle) {
  Location found;
  if (const int error = locate(path, LastLink::keep, found); error != 0) return error;
  if (found.entry) return EEXIST;
  const int fd = retry_on_eintr([&] {
    return ::openat(found.directory.get(), found.name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, kNewFileMode);
  });
  if (fd < 0) return fold_errno(FoldedCall::open, errno);
  handle = fd;
  return 0;
}

int PosixFileSystem::open_regular_file(const std::string& path, Handle& handle) {
  Location found;
  if (const int error = locate(path, LastLink::keep, found); error != 0) return error;
  if (!found.entry) return ENOENT;
  if (!S_ISREG(found.entry_status.st_mode) ||
      !may_use(found.directory_status, found.entry_status)) {
    return EPERM;
  }
  const int fd = reopen(found, O_RDWR | O_APPEND | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? EPERM : fold_errno(FoldedCall::open, errno);
  // Only the very file that was judged.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !same_object(opened, found.entry_status)) {
    ::close(fd);
    return EPERM;
  }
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

// Programs lock a file in one of two ways, and on a local file system the two never see each
// other: a record lock (fcntl: OFD or process-associated) and a flock(2) lock (what flock(1)
// in shell scripts takes). So both are taken, on this one open file description, or neither:
// the record lock first, dropped again when the flock lock is refused. Neither is ever held
// while waiting for the other, so a program that takes them in the other order cannot
// deadlock with this one.
//
// Network file systems (NFS since Linux 2.6.12, SMB since 5.5, also AFS and 9p) carry a flock
// lock to the server as a byte-range lock on the whole file, where it meets record locks. The
// kernel gives a flock lock and an OFD lock the same owner, the open file description, and NFS
// names the server's lock owner after it, so there the second is the same owner asking again
// for what it holds and cannot conflict with the first.
int PosixFileSystem::try_lock(Handle handle) {
  const int record = set_record_lock(handle, F_WRLCK);
  if (record != 0 && record != EOPNOTSUPP) return record;
  const int whole = set_whole_file_lock(handle, LOCK_EX);
  if (whole == 0) return 0;
  if (whole == EOPNOTSUPP) return record;  // the record lock alone, or no lock at all
  if (record == 0) set_record_lock(handle, F_UNLCK);
  return whole;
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

int PosixFileSystem::write_stream(Handle handle, const char* data, std::size_t size,
                                  std::size_t& done) {
  done = 0;
  // A FIFO nobody empties or a stalled line would keep a blocking write waiting with the
  // signals blocked: the handle writes without blocking meanwhile, and a full device is
  // waited for at a poll that meets the signals.
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return errno;
  const bool switched = (flags & O_NONBLOCK) == 0;
  if (switched && fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int error = 0;
  while (done < size) {
    const ssize_t count = retry_on_eintr([&] { return ::write(handle, data + done, size - done); });
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A reader gone or a device failed: the next write says which.
      if (posix_terminal::wait_until_ready(handle, POLLOUT, -1) < 0) {
        error = EIO;
        break;
      }
      continue;
    }
    if (count < 0) {
      error = errno;
      break;
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  if (switched) fcntl(handle, F_SETFL, flags);
  return error;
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
  int fd = -1;
  if (const int open_error = open_directory_for_reading(path, fd); open_error != 0) {
    return open_error;
  }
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
