#include "posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kalmorix {

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the process's umask

// Between two attempts at a lock where no thread can wait for it.
constexpr std::chrono::milliseconds kLockRetryInterval{50};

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
  info.device = status.st_dev;
  info.inode = status.st_ino;
}

EntryType entry_type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  return EntryType::other;
}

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
    if (!entry && (errno != ENOENT || !last)) return errno;
    struct stat status {};
    if (entry && ::fstat(entry.get(), &status) != 0) return errno;
    bool through_proc_link = false;
    if (entry && S_ISLNK(status.st_mode) && (!last || last_link == LastLink::follow)) {
      if (!may_use(directory_status, status)) return kEntryRefused;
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
      if (!entry && (errno != ENOENT || !last)) return errno;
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

// The type of a directory entry with symbolic links followed, under the rules of `directory`.
EntryType entry_type(int directory_fd, std::optional<struct stat>& directory_status,
                     unsigned char d_type, const char* name) {
  switch (d_type) {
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
  if (!directory_status) {
    struct stat status {};
    if (::fstat(directory_fd, &status) != 0) return EntryType::other;
    directory_status = status;
  }
  Descriptor start(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
  if (!start) return EntryType::other;
  Location found;
  if (locate(std::move(start), *directory_status, name, LastLink::follow, found) != 0 ||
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
    // fcntl may answer a conflicting lock with either.
    {FoldedCall::lock, EACCES, EAGAIN},
    // No lock at all: a kernel without open-file-description locks, a file system without a
    // lock service.
    {FoldedCall::lock, EINVAL, EOPNOTSUPP},
    {FoldedCall::lock, ENOSYS, EOPNOTSUPP},
    {FoldedCall::lock, ENOLCK, EOPNOTSUPP},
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

namespace {

// Where an entry is: the directory that holds it, and its name there.
struct Place {
  int fd = -1;
  std::string name;
  // The directory's status, for the rules of shared directories: fetched when first needed.
  bool status_known = false;
  struct stat status {};

  int directory_status(const struct stat*& result) {
    if (!status_known) {
      if (::fstat(fd, &status) != 0) return errno;
      status_known = true;
    }
    result = &status;
    return 0;
  }
};

// The place of entry `name` of `parent`, a directory handle (`known`).
int place_of(Handle parent, bool known, const std::string& name, Place& place) {
  if (!known) return EBADF;
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;  // not an entry
  place.fd = parent;
  place.name = name;
  return 0;
}

// Follows the symbolic link at `place` under the rules: the Location of what it leads to.
int follow(Place& place, Location& found) {
  const struct stat* status = nullptr;
  if (const int error = place.directory_status(status); error != 0) return error;
  Descriptor start(::fcntl(place.fd, F_DUPFD_CLOEXEC, 0));
  if (!start) return errno;
  if (const int error = locate(std::move(start), *status, place.name, LastLink::follow, found);
      error != 0) {
    return error;
  }
  return found.entry ? 0 : ENOENT;
}

}  // namespace

bool PosixFileSystem::is_directory_handle(Handle handle) const {
  return std::any_of(directories_.begin(), directories_.end(),
                     [&](const Directory& directory) { return directory.fd == handle; });
}

int PosixFileSystem::keep_directory(int fd, bool path_only, Handle& handle) {
  directories_.push_back({fd, path_only});
  handle = fd;
  return 0;
}

int PosixFileSystem::open_directory(Handle parent, const std::string& name, Handle& handle) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // A directory that the user may search but not read is kept for lookups only.
  constexpr int kPathOnly = O_PATH | O_DIRECTORY | O_CLOEXEC;
  if (parent == kWorkingDirectory && (name == "." || name == "/")) {
    int fd = retry_on_eintr([&] { return ::open(name.c_str(), kFlags); });
    if (fd < 0 && errno == EACCES) {
      fd = retry_on_eintr([&] { return ::open(name.c_str(), kPathOnly); });
      if (fd >= 0) return keep_directory(fd, true, handle);
    }
    return fd < 0 ? errno : keep_directory(fd, false, handle);
  }
  Place place;
  if (const int error = place_of(parent, is_directory_handle(parent), name, place); error != 0) {
    return error;
  }
  int fd =
      retry_on_eintr([&] { return ::openat(place.fd, place.name.c_str(), kFlags | O_NOFOLLOW); });
  if (fd >= 0) return keep_directory(fd, false, handle);
  if (errno == EACCES) {
    fd = retry_on_eintr(
        [&] { return ::openat(place.fd, place.name.c_str(), kPathOnly | O_NOFOLLOW); });
    return fd < 0 ? errno : keep_directory(fd, true, handle);
  }
  // A symbolic link (O_NOFOLLOW with O_DIRECTORY may say either).
  if (errno != ELOOP && errno != ENOTDIR) return errno;
  Location found;
  if (const int error = follow(place, found); error != 0) return error;
  if (!S_ISDIR(found.entry_status.st_mode)) return ENOTDIR;
  fd =
      found.through_proc_link
          ? retry_on_eintr([&] {
              return ::open(("/proc/self/fd/" + std::to_string(found.entry.get())).c_str(), kFlags);
            })
          : retry_on_eintr([&] { return ::openat(found.entry.get(), ".", kFlags); });
  if (fd >= 0) return keep_directory(fd, false, handle);
  if (errno != EACCES) return errno;
  fd = ::fcntl(found.entry.get(), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? errno : keep_directory(fd, true, handle);
}

namespace {

// An entry in getdents64's buffer; its type is looked up only when asked.
class RawListedEntry final : public ListedEntry {
 public:
  RawListedEntry(int directory_fd, std::optional<struct stat>& directory_status,
                 unsigned char d_type, const char* name)
      : directory_fd_(directory_fd),
        directory_status_(directory_status),
        d_type_(d_type),
        name_(name) {}
  std::string_view name() const override { return name_; }
  EntryType type() const override {
    return entry_type(directory_fd_, directory_status_, d_type_, name_);
  }

 private:
  int directory_fd_;
  std::optional<struct stat>& directory_status_;
  unsigned char d_type_;
  const char* name_;
};

}  // namespace

int PosixFileSystem::list_directory(Handle handle, ListingReader& reader) {
  Directory* listed = nullptr;
  for (Directory& directory : directories_) {
    if (directory.fd == handle) listed = &directory;
  }
  if (listed == nullptr) return EBADF;
  if (listed->path_only) return EACCES;
  // The entries come from the descriptor's position: a second listing starts again.
  if (listed->listed && ::lseek(handle, 0, SEEK_SET) != 0) return errno;
  listed->listed = true;
  std::optional<struct stat> status;  // fetched for the first entry that needs it
  // linux_dirent64, as getdents64 fills the buffer.
  struct RawEntry {
    std::uint64_t inode;
    std::int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
  };
  // As large as the C library's readdir takes: half the calls of a smaller one.
  alignas(RawEntry) char buffer[32768];
  for (;;) {
    const long count =
        retry_on_eintr([&] { return ::syscall(SYS_getdents64, handle, buffer, sizeof buffer); });
    if (count < 0) return errno;
    if (count == 0) return 0;
    for (long at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const RawEntry*>(buffer + at);
      at += entry->length;
      const char* name = entry->name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!reader.take(RawListedEntry(handle, status, entry->type, name))) return 0;
    }
  }
}

int PosixFileSystem::stat(Handle directory, const std::string& name, FileInfo& info) {
  Place place;
  if (const int error = place_of(directory, is_directory_handle(directory), name, place);
      error != 0) {
    return error;
  }
  struct stat status {};
  if (::fstatat(place.fd, place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(status.st_mode)) {
    Location found;
    if (const int error = follow(place, found); error != 0) return error;
    status = found.entry_status;
  }
  fill_info(status, info);
  return 0;
}

namespace {

// Opens what a link of the proc file system leads to, which only the kernel can follow.
int open_through_proc(const Location& found, Handle& handle) {
  const bool fifo = S_ISFIFO(found.entry_status.st_mode);
  const std::string self = "/proc/self/fd/" + std::to_string(found.entry.get());
  const int fd = retry_on_eintr([&] {
    return ::open(self.c_str(), (fifo ? O_WRONLY | O_NONBLOCK : O_RDWR) | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return errno;
  if (fifo && ::fcntl(fd, F_SETFL, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  handle = fd;
  return 0;
}

// Opens the entry at `place`, whose status is `entry`.
int open_entry(const Place& place, const struct stat& entry, Handle& handle) {
  // O_NOCTTY: a terminal named as the buffer must not become the controlling terminal. A FIFO
  // is opened for writing only: opened for reading too it would count as a reader, and a
  // reader waiting for a writer would see the end of the data once it is closed. O_NONBLOCK:
  // without a reader the open fails at once (ENXIO) instead of waiting for one.
  const bool fifo = S_ISFIFO(entry.st_mode);
  int flags = (fifo ? O_WRONLY | O_NONBLOCK : O_RDWR) | O_NOCTTY | O_CLOEXEC;
  // O_APPEND: every write of this program appends, and an append-only file opens only so.
  if (S_ISREG(entry.st_mode)) flags |= O_APPEND;
  const int fd =
      retry_on_eintr([&] { return ::openat(place.fd, place.name.c_str(), flags | O_NOFOLLOW); });
  if (fd < 0) return errno;
  // The writes wait for a slow reader, as the shell's own redirection does.
  if (fifo && ::fcntl(fd, F_SETFL, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  handle = fd;
  return 0;
}

bool checked(Handle& handle, const struct stat& directory, const struct stat& entry) {
  // In a shared directory, and for a FIFO, what was opened is judged again: the entry may
  // have been replaced since the lookup.
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((directory.st_mode & kShared) != kShared && !S_ISFIFO(entry.st_mode)) return true;
  struct stat opened {};
  if (::fstat(handle, &opened) == 0 && may_use(directory, opened) &&
      S_ISFIFO(opened.st_mode) == S_ISFIFO(entry.st_mode)) {
    return true;
  }
  ::close(handle);
  handle = -1;
  return false;
}

// OpenMode::existing.
int open_existing(Place& place, Handle& handle) {
  // An entry replaced between the lookup and the open is looked up again.
  for (int attempt = 0;; ++attempt) {
    struct stat entry {};
    if (::fstatat(place.fd, place.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    Place* at = &place;
    Location found;
    Place linked;
    if (S_ISLNK(entry.st_mode)) {
      if (const int error = follow(place, found); error != 0) return error;
      if (!may_use(found.directory_status, found.entry_status)) return kEntryRefused;
      if (found.through_proc_link) return open_through_proc(found, handle);
      linked.fd = found.directory.get();
      linked.status = found.directory_status;
      linked.status_known = true;
      linked.name = found.name;
      at = &linked;
      entry = found.entry_status;
    }
    const struct stat* directory_status = nullptr;
    if (const int error = at->directory_status(directory_status); error != 0) return error;
    if (!may_use(*directory_status, entry)) return kEntryRefused;
    const int error = open_entry(*at, entry, handle);
    if (error == ELOOP && attempt < 3) continue;
    if (error != 0) return error;
    if (!checked(handle, *directory_status, entry)) return kEntryRefused;
    return 0;
  }
}

// OpenMode::create.
int create_new(const Place& place, Handle& handle) {
  // O_EXCL: a symbolic link there, even a dangling one, is an entry that exists.
  const int fd = retry_on_eintr([&] {
    return ::openat(place.fd, place.name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kNewFileMode);
  });
  if (fd < 0) return errno;
  handle = fd;
  return 0;
}

// OpenMode::regular_file.
int open_regular_file(Place& place, Handle& handle) {
  struct stat entry {};
  if (::fstatat(place.fd, place.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  const struct stat* directory_status = nullptr;
  if (const int error = place.directory_status(directory_status); error != 0) return error;
  if (!S_ISREG(entry.st_mode) || !may_use(*directory_status, entry)) return kEntryRefused;
  const int error = open_entry(place, entry, handle);
  if (error == ELOOP) return kEntryRefused;
  if (error != 0) return error;
  // Only the very file that was judged.
  struct stat opened {};
  if (::fstat(handle, &opened) != 0 || !same_object(opened, entry)) {
    ::close(handle);
    handle = -1;
    return kEntryRefused;
  }
  return 0;
}

}  // namespace

int PosixFileSystem::open(Handle directory, const std::string& name, OpenMode mode,
                          Handle& handle) {
  Place place;
  if (const int error = place_of(directory, is_directory_handle(directory), name, place);
      error != 0) {
    return error;
  }
  switch (mode) {
    case OpenMode::existing:
      return open_existing(place, handle);
    case OpenMode::create:
      return create_new(place, handle);
    case OpenMode::regular_file:
      return open_regular_file(place, handle);
  }
  return EINVAL;
}

int PosixFileSystem::info(Handle handle, FileInfo& info) {
  struct stat status;
  if (handle == kStandardOutput) {
    // As it was at the start: descriptor 1 keeps its file for the run.
    if (!standard_output_) return EBADF;
    status = *standard_output_;
  } else if (fstat(handle, &status) != 0) {
    return errno;
  }
  fill_info(status, info);
  info.is_terminal = info.kind == FileKind::char_device && isatty(handle) == 1;
  return 0;
}

namespace {

// A whole-file lock of the given type for the open file description by `command`: F_WRLCK
// takes it, F_UNLCK drops it; F_OFD_SETLK tries once, F_OFD_SETLKW waits (and gives EINTR
// back). 0 or the errno, folded.
int set_record_lock(Handle handle, short type, int command = F_OFD_SETLK) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however it grows
  lock.l_pid = 0;  // required for open-file-description locks
  const auto take = [&] { return fcntl(handle, command, &lock); };
  if ((command == F_OFD_SETLKW ? take() : retry_on_eintr(take)) != 0) {
    return errno == EINTR ? EINTR : fold_errno(FoldedCall::lock, errno);
  }
  return 0;
}

// As set_record_lock for flock(2): LOCK_NB among `operation` tries once, else it waits.
int set_whole_file_lock(Handle handle, int operation) {
  const auto take = [&] { return flock(handle, operation); };
  if (((operation & LOCK_NB) != 0 ? retry_on_eintr(take) : take()) != 0) {
    return errno == EINTR ? EINTR : fold_errno(FoldedCall::lock, errno);
  }
  return 0;
}

// Programs lock a file in one of two ways, and on a local file system the two never see each
// other: a record lock (fcntl: OFD or process-associated) and a flock(2) lock (what flock(1)
// in shell scripts takes). So both are taken, on this one open file description, or neither.
// One of them may be waited for, and the other is then tried once; when that one is refused,
// the first is dropped again. Neither is ever held while waiting for the other, so a program
// that takes them in the other order cannot deadlock with this one.
//
// Network file systems (NFS since Linux 2.6.12, SMB since 5.5, also AFS and 9p) carry a flock
// lock to the server as a byte-range lock on the whole file, where it meets record locks. The
// kernel gives a flock lock and an OFD lock the same owner, the open file description, and NFS
// names the server's lock owner after it, so there the second is the same owner asking again
// for what it holds and cannot conflict with the first.
//
// `wait_for`: which of the two is waited for (F_OFD_SETLKW or LOCK_EX), or none (0). 0 when
// both are held (or the one the file system offers); EINTR when the wait was cut off.
int take_both_locks(Handle handle, int wait_for) {
  const bool record_first = wait_for != LOCK_EX;
  if (record_first) {
    const int record =
        set_record_lock(handle, F_WRLCK, wait_for == F_OFD_SETLKW ? F_OFD_SETLKW : F_OFD_SETLK);
    if (record != 0 && record != EOPNOTSUPP) return record;
    const int whole = set_whole_file_lock(handle, LOCK_EX | LOCK_NB);
    if (whole == 0) return 0;
    if (whole == EOPNOTSUPP) return record;  // the record lock alone, or no lock at all
    if (record == 0) set_record_lock(handle, F_UNLCK);
    return whole;
  }
  const int whole = set_whole_file_lock(handle, LOCK_EX);
  if (whole != 0) return whole;
  const int record = set_record_lock(handle, F_WRLCK);
  if (record == 0 || record == EOPNOTSUPP) return 0;
  set_whole_file_lock(handle, LOCK_UN);
  return record;
}

// The wait for a lock that another program holds. The signals are blocked and met through the
// signal descriptor, which cannot cut off a blocking fcntl or flock; so a helper thread blocks
// in the lock calls while this thread waits for its answer beside the signals, as every wait
// does, up to the deadline. Then the helper is stopped by SIGURG, whose handler does nothing
// and is installed without SA_RESTART: the call it waits in fails with EINTR. The signal is
// sent again every millisecond until the helper answers, so one that lands just before the
// helper enters its call is not lost.
class LockWait {
 public:
  LockWait(Handle handle, PosixSignals& signals) : handle_(handle), signals_(signals) {}

  // EAGAIN when the lock was still held at `deadline`; nullopt when no helper could start.
  std::optional<int> run(std::chrono::steady_clock::time_point deadline) {
    done_ = eventfd(0, EFD_CLOEXEC);
    if (done_ < 0) return std::nullopt;
    struct sigaction wake {};
    wake.sa_handler = on_wake;  // no SA_RESTART
    sigemptyset(&wake.sa_mask);
    struct sigaction previous {};
    sigaction(SIGURG, &wake, &previous);
    // The helper starts with every signal blocked and lets SIGURG alone through; this thread
    // keeps SIGURG blocked meanwhile, so it never meets the handler.
    sigset_t all;
    sigfillset(&all);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kHelperStack);
    pthread_t helper;
    const bool started = pthread_create(&helper, &attributes, wait_in_helper, this) == 0;
    pthread_attr_destroy(&attributes);
    sigset_t without_wake = mask;
    sigaddset(&without_wake, SIGURG);
    pthread_sigmask(SIG_SETMASK, &without_wake, nullptr);

    std::optional<int> result;
    if (started) {
      wait_for_answer(deadline);
      stop_ = true;
      while (!answered()) {
        pthread_kill(helper, SIGURG);
        pollfd answer{done_, POLLIN, 0};
        poll(&answer, 1, 1);
      }
      pthread_join(helper, nullptr);
      result = result_;
    }
    // A SIGURG still pending here is dropped with the handler: its default is to ignore it.
    sigaction(SIGURG, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::close(done_);
    return result;
  }

 private:
  static constexpr std::size_t kHelperStack = 64 * 1024;

  static void on_wake(int) {}

  static void* wait_in_helper(void* self) {
    auto& wait = *static_cast<LockWait*>(self);
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGURG);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    wait.result_ = wait.take();
    const std::uint64_t one = 1;
    while (write(wait.done_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return nullptr;
  }

  // In the helper: the record lock waited for, then the flock lock; each time the other is
  // refused, the wait moves to it.
  int take() {
    int wait_for = F_OFD_SETLKW;
    for (;;) {
      if (stop_) return EAGAIN;
      const int error = take_both_locks(handle_, wait_for);
      if (error == EINTR) continue;
      if (error != EAGAIN) return error;
      wait_for = wait_for == F_OFD_SETLKW ? LOCK_EX : F_OFD_SETLKW;
    }
  }

  void wait_for_answer(std::chrono::steady_clock::time_point deadline) {
    signals_.wait_until_ready(done_, POLLIN, deadline);
  }

  bool answered() const {
    pollfd answer{done_, POLLIN, 0};
    return poll(&answer, 1, 0) > 0;
  }

  Handle handle_;
  PosixSignals& signals_;
  int done_ = -1;
  std::atomic<bool> stop_{false};
  int result_ = EAGAIN;  // written by the helper before it signals done_
};

}  // namespace

int PosixFileSystem::lock(Handle handle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int error = take_both_locks(handle, 0);
  if (error == EAGAIN && limit.count() > 0) {
    if (const std::optional<int> waited = LockWait(handle, signals_).run(deadline)) {
      error = *waited;
    } else {
      // No thread to wait in: the locks are tried again at intervals.
      do {
        signals_.sleep_for(kLockRetryInterval);
        error = take_both_locks(handle, 0);
      } while (error == EAGAIN && std::chrono::steady_clock::now() < deadline);
    }
  }
  if (error == 0) locked_ = handle;
  return error;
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
      if (signals_.wait_until_ready(handle, POLLOUT, kNoDeadline) < 0) {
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
  // The bytes are in the file whatever the position's answer: a failure there is no failure
  // of the write, and `landed_at` keeps the caller's guess.
  const off_t end = lseek(handle, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(done)) landed_at = static_cast<std::uint64_t>(end) - done;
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
  if (is_directory_handle(handle)) return sync_directory(handle);
  if (retry_on_eintr([&] { return fdatasync(handle); }) != 0) return errno;
  return 0;
}

int PosixFileSystem::sync_directory(Handle handle) {
  const auto known =
      std::find_if(directories_.begin(), directories_.end(),
                   [&](const Directory& directory) { return directory.fd == handle; });
  if (known == directories_.end()) return EBADF;
  Descriptor readable;
  if (known->path_only) {
    readable = Descriptor(
        retry_on_eintr([&] { return ::openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!readable) return errno;
  }
  // A file system that cannot flush a directory answers EINVAL; its entries are as safe as
  // they get.
  const int fd = readable ? readable.get() : handle;
  if (retry_on_eintr([&] { return ::fsync(fd); }) != 0 && errno != EINVAL) return errno;
  return 0;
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

PosixFileSystem::PosixFileSystem(const std::optional<struct stat>& standard_output,
                                 PosixSignals& signals)
    : standard_output_(standard_output), signals_(signals) {}

int PosixFileSystem::close(Handle handle) {
  std::erase_if(directories_, [&](const Directory& directory) { return directory.fd == handle; });
  set_raw_output(handle, false);  // a terminal left in raw output gets its settings back
  if (handle == locked_) {
    // The close drops the record lock before the flock lock: a copy that the first wakes
    // would find the second still held, and step back.
    set_whole_file_lock(handle, LOCK_UN);
    locked_ = -1;
  }
  if (::close(handle) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace kalmorix
