/*
 * Runs the POSIX file system against real kernel objects: temporary files, symbolic links, FIFOs,
 * a pseudo-terminal and advisory locks. The tests prepare the host state with direct system calls,
 * go through the FileSystem calls, then check the outcome through a second descriptor or by
 * reading the file back. Results are compared as returned errno values, and some tests pass a
 * Handle straight to fcntl, fstat or tcgetattr, which relies on a handle being the descriptor
 * itself. The last tests share a fixture that builds a tree with entries of three owners and skips
 * unless run as root.
 */
#include "posix_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "host_directory.h"

namespace kalmorix {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// With a zero limit lock() makes its immediate attempt and does not wait, so a conflict shows at
// once as EAGAIN.
constexpr milliseconds kNoWait{0};

// Every entry of a listing with its type.
class EntryTypes final : public ListingReader {
 public:
  // The name is copied into a string of its own, so the map stays valid after the entry is gone.
  // Returning true whatever the entry lets the tests compare a whole listing.
  bool take(const ListedEntry& entry) override {
    types[std::string(entry.name())] = entry.type();
    return true;
  }
  std::map<std::string, EntryType> types;
};

// list_directory and sync of the directory at `path`, through a handle of their own.
int list_at(FileSystem& files, const std::string& path, std::map<std::string, EntryType>& types) {
  // Cleared before the open, so a refused open leaves an empty map and not the entries of an
  // earlier call; the tests reuse one map for several listings.
  types.clear();
  Handle directory = -1;
  if (const int error = files.open_directory(kWorkingDirectory, path, directory); error != 0) {
    return error;
  }
  EntryTypes reader;
  // The listing's result is kept across the close, so that the close cannot replace it. The
  // entries are handed over even when the listing failed part way.
  const int error = files.list_directory(directory, reader);
  files.close(directory);
  types = std::move(reader.types);
  return error;
}

int sync_at(FileSystem& files, const std::string& path) {
  Handle directory = -1;
  // A refusal by open_directory comes back before any sync is tried, which is how a directory
  // behind a stranger's link is told from one that fails to sync.
  if (const int error = files.open_directory(kWorkingDirectory, path, directory); error != 0) {
    return error;
  }
  const int error = files.sync(directory);
  files.close(directory);
  return error;
}

// POSIX lets a record lock conflict fail with EACCES or EAGAIN, so for a lock both must give
// EAGAIN. The same EACCES from a reservation is a real failure and stays EACCES. The EIO and
// ENOSPC rows check that an errno outside the folded sets passes through, and the EOPNOTSUPP rows
// that a promised value maps to itself.
TEST(FoldErrno, HostVariantsGiveThePromisedValue) {
  struct Case {
    FoldedCall call;
    int host_error;
    int promised;
  };
  // clang-format off
  const Case cases[] = {
      {FoldedCall::lock, EACCES, EAGAIN},
      {FoldedCall::lock, EAGAIN, EAGAIN},
      {FoldedCall::lock, EINVAL, EOPNOTSUPP},
      {FoldedCall::lock, ENOSYS, EOPNOTSUPP},
      {FoldedCall::lock, ENOLCK, EOPNOTSUPP},
      {FoldedCall::lock, EOPNOTSUPP, EOPNOTSUPP},
      {FoldedCall::lock, EIO, EIO},
      {FoldedCall::reserve, ENOSYS, EOPNOTSUPP},
      {FoldedCall::reserve, EOPNOTSUPP, EOPNOTSUPP},
      // Only the lock's EINVAL means "no such facility"; elsewhere it is a failure.
      {FoldedCall::reserve, EINVAL, EINVAL},
      {FoldedCall::reserve, ENOSPC, ENOSPC},
      {FoldedCall::reserve, EACCES, EACCES},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The call and the host errno are printed on a mismatch, since the loop would otherwise not
    // show which row failed.
    EXPECT_EQ(fold_errno(c.call, c.host_error), c.promised)
        << "call " << static_cast<int>(c.call) << " errno " << c.host_error;
  }
}

TEST(PosixFileSystem, ListsEntryTypesThroughLinks) {
  TemporaryDirectoryFileSystem files;
  const std::string directory = *files.working_directory();
  write_host_file(files.path("FILE"), "x");
  ASSERT_EQ(::mkdir(files.path("SUB").c_str(), 0755), 0);
  // A relative target is resolved from the directory that holds the link, so "FILE" is found
  // whatever the working directory of the test process is.
  ASSERT_EQ(::symlink("FILE", files.path("TOFILE").c_str()), 0);
  ASSERT_EQ(::symlink("SUB", files.path("TOSUB").c_str()), 0);
  ASSERT_EQ(::symlink("MISSING", files.path("DANGLING").c_str()), 0);
  std::map<std::string, EntryType> types;
  ASSERT_EQ(list_at(files, directory, types), 0);
  // clang-format off
  const std::map<std::string, EntryType> expected = {
      {"DANGLING", EntryType::other},  {"FILE", EntryType::regular},
      {"SUB", EntryType::directory},   {"TOFILE", EntryType::regular},
      {"TOSUB", EntryType::directory},
  };
  // clang-format on
  EXPECT_EQ(types, expected);
  // Both errors come from opening the directory, before anything is listed.
  EXPECT_EQ(list_at(files, files.path("NONE"), types), ENOENT);
  EXPECT_EQ(list_at(files, files.path("FILE"), types), ENOTDIR);
}

// An append-only file refuses an open for writing without O_APPEND: it opens for appending,
// takes appends, and refuses a cut.
TEST(PosixFileSystem, OpensAnAppendOnlyFileForAppending) {
  TemporaryDirectoryFileSystem files;
  write_host_file(files.path("F"), "old\n");
  // A read-only descriptor is enough for the inode flag ioctls. It stays open to the end because
  // the same descriptor clears the flag again.
  const int fd = ::open(files.path("F").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The flags are read first and written back with one bit added, so the inode's other flags
  // survive; if the read fails, && keeps anything from being written.
  const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!set) {
    ::close(fd);
    GTEST_SKIP() << "no append-only files here (needs root and a file system with inode flags)";
  }
  Handle handle = -1;
  ASSERT_EQ(open_at(files, files.path("F"), OpenMode::existing, handle), 0);
  std::size_t done = 0;
  std::uint64_t landed_at = 0;
  EXPECT_EQ(files.append(handle, "new\n", 4, done, landed_at), 0);
  // "old\n" is 4 bytes long, so the first appended byte lands at offset 4.
  EXPECT_EQ(landed_at, 4u);
  EXPECT_EQ(files.truncate(handle, 4), EPERM);
  EXPECT_EQ(files.close(handle), 0);
  // Linux refuses to unlink an append-only file, even for root, so the flag has to go before the
  // temporary directory can be removed.
  flags &= ~FS_APPEND_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_EQ(read_host_file(files.path("F")), "old\nnew\n");
}

TEST(PosixFileSystem, ReadsWritesAndCutsAtOffsets) {
  TemporaryDirectoryFileSystem files;
  Handle handle = -1;
  ASSERT_EQ(open_at(files, files.path("F"), OpenMode::create, handle), 0);
  // The calls below go on using `handle`, so a refused open must leave the caller's handle as it
  // was.
  EXPECT_EQ(open_at(files, files.path("F"), OpenMode::create, handle), EEXIST);
  std::size_t done = 0;
  std::uint64_t landed_at = 0;
  EXPECT_EQ(files.append(handle, "hello WORLD!", 12, done, landed_at), 0);
  EXPECT_EQ(done, 12u);
  char bytes[32];
  // 32 bytes are asked for at offset 4 of a 12-byte file: 8 arrive, and meeting the end is a
  // success with `done` at 8, not an error.
  EXPECT_EQ(files.read_at(handle, 4, bytes, sizeof bytes, done), 0);
  EXPECT_EQ(std::string(bytes, done), "o WORLD!");
  // The range starts at the end of the file, bytes 12 to 4107. A file system without preallocation
  // answers EOPNOTSUPP, which is accepted here; another errno is a failure.
  const int reserved = files.reserve(handle, 12, 4096);
  EXPECT_TRUE(reserved == 0 || reserved == EOPNOTSUPP) << reserved;
  FileInfo info;
  ASSERT_EQ(files.info(handle, info), 0);
  EXPECT_EQ(info.size, 12u);  // reserving keeps the length
  EXPECT_EQ(info.kind, FileKind::regular);
  EXPECT_TRUE(info.owner_writable);
  EXPECT_FALSE(info.is_terminal);
  // Cuts 12 bytes to 5, which leaves the "hello" that is read back after the close.
  EXPECT_EQ(files.truncate(handle, 5), 0);
  EXPECT_EQ(files.sync(handle), 0);
  EXPECT_EQ(files.lock(handle, kNoWait), 0);
  EXPECT_EQ(files.lock(handle, kNoWait), 0);  // the same open file description holds it already
  Handle second = -1;
  ASSERT_EQ(open_at(files, files.path("F"), OpenMode::existing, second), 0);
  // The refusal comes within one process. Process-associated record locks would not conflict here,
  // so this also checks that the lock belongs to the open file description.
  EXPECT_EQ(files.lock(second, kNoWait), EAGAIN);
  EXPECT_EQ(files.close(second), 0);
  EXPECT_EQ(files.close(handle), 0);
  EXPECT_EQ(read_host_file(files.path("F")), "hello");
  EXPECT_EQ(open_at(files, files.path("NONE"), OpenMode::existing, handle), ENOENT);
  EXPECT_EQ(open_at(files, *files.working_directory(), OpenMode::existing, handle), EISDIR);
}

TEST(PosixFileSystem, TellsWhetherAnObjectIsStandardOutput) {
  TemporaryDirectoryFileSystem files;
  write_host_file(files.path("F"), "x");
  ASSERT_EQ(::symlink("F", files.path("LINK").c_str()), 0);
  Handle handle = -1;
  ASSERT_EQ(open_at(files, files.path("F"), OpenMode::existing, handle), 0);
  FileInfo opened;
  ASSERT_EQ(files.info(handle, opened), 0);
  FileInfo looked_up;
  // The lookup goes through the link and must describe F itself, so that `looked_up` and `opened`
  // name the same object.
  ASSERT_EQ(stat_at(files, files.path("LINK"), looked_up), 0);
  EXPECT_FALSE(is_standard_output(files, opened));
  // Standard output moved onto the file for the calls, then back. Its status is taken when a
  // file system is made.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int output = ::open(files.path("F").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(output, 0);
  ::dup2(output, STDOUT_FILENO);
  // The default constructor argument is evaluated at each construction, so this object has to be
  // made after descriptor 1 was moved. Until standard output is back, results go into plain
  // variables: a failed expectation would print into F, and a failed assertion would return with
  // descriptor 1 still redirected.
  PosixFileSystem onto_the_file;
  const bool by_handle = is_standard_output(onto_the_file, opened);
  const bool by_name = is_standard_output(onto_the_file, looked_up);
  ::close(STDOUT_FILENO);
  // Made while descriptor 1 is closed, so there is no standard output to match and even F must not
  // count as it.
  PosixFileSystem closed_output;
  const bool closed = is_standard_output(closed_output, opened);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(output);
  EXPECT_TRUE(by_handle);
  EXPECT_TRUE(by_name);
  EXPECT_FALSE(closed);
  EXPECT_EQ(files.close(handle), 0);
}

TEST(PosixFileSystem, FifoIsOpenedForWritingOnlyWhileSomeoneReads) {
  TemporaryDirectoryFileSystem files;
  const std::string fifo = files.path("PIPE");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  Handle handle = -1;
  // With no reader the open must fail at once; a plain blocking open for writing would hang the
  // test here.
  EXPECT_EQ(open_at(files, fifo, OpenMode::existing, handle), ENXIO);

  // O_NONBLOCK lets the reading end open without waiting for a writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(open_at(files, fifo, OpenMode::existing, handle), 0);
  // O_NONBLOCK must be off in the handle that comes back, or a write to a full pipe would fail
  // with EAGAIN where it should wait for the reader.
  EXPECT_EQ(::fcntl(handle, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY);
  std::size_t done = 0;
  EXPECT_EQ(files.write_stream(handle, "abc", 3, done), 0);
  EXPECT_EQ(files.close(handle), 0);
  char bytes[8];
  // The bytes stay in the pipe after the writer has closed, as long as the reading end is open.
  EXPECT_EQ(::read(reader, bytes, sizeof bytes), 3);
  ::close(reader);
}

// The lock is seen by a holder of each kind, and is refused while one holds its own.
TEST(PosixFileSystem, LockMeetsRecordAndFlockLocks) {
  TemporaryDirectoryFileSystem files;
  write_host_file(files.path("F"), "x");
  const auto ofd_lock = [](int fd, short type) {
    // Zero start and length cover the whole file however long it grows. The kernel also demands
    // l_pid of 0 for F_OFD_ commands and answers EINVAL otherwise.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
  };
  // Takes the fcntl lock types so that both kinds fit one table: F_UNLCK releases, another type
  // asks for the exclusive lock. LOCK_NB makes a conflict an error instead of a wait.
  const auto flock_lock = [](int fd, short type) {
    return ::flock(fd, (type == F_UNLCK ? LOCK_UN : LOCK_EX) | LOCK_NB) == 0 ? 0 : errno;
  };
  const struct {
    const char* kind;
    std::function<int(int, short)> set;
  } others[] = {{"OFD", ofd_lock}, {"flock", flock_lock}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.kind);
    Handle handle = -1;
    ASSERT_EQ(open_at(files, files.path("F"), OpenMode::existing, handle), 0);
    const int foreign = ::open(files.path("F").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(foreign, 0);
    // Held by the other: refused, and refused whole (the lock of the kind that was free is not
    // kept, so the other can still take it).
    ASSERT_EQ(other.set(foreign, F_WRLCK), 0);
    EXPECT_EQ(files.lock(handle, kNoWait), EAGAIN);
    // One of these two repeats a lock that `foreign` already holds, which succeeds on the same
    // open file description; the other shows that the refused call left its kind free. Both are
    // released next, so that the handle can take the pair.
    EXPECT_EQ(ofd_lock(foreign, F_WRLCK), 0);
    EXPECT_EQ(flock_lock(foreign, F_WRLCK), 0);
    EXPECT_EQ(ofd_lock(foreign, F_UNLCK), 0);
    EXPECT_EQ(flock_lock(foreign, F_UNLCK), 0);
    // Held here: the other is refused either kind until the close.
    EXPECT_EQ(files.lock(handle, kNoWait), 0);
    EXPECT_EQ(files.lock(handle, kNoWait), 0);  // the same open file description holds it already
    EXPECT_EQ(ofd_lock(foreign, F_WRLCK), EAGAIN);
    EXPECT_EQ(flock_lock(foreign, F_WRLCK), EWOULDBLOCK);
    EXPECT_EQ(files.close(handle), 0);
    // The close must have let go of the lock. Closing `foreign` then drops this one too, so the
    // next round starts with the file unlocked.
    EXPECT_EQ(other.set(foreign, F_WRLCK), 0);
    ::close(foreign);
  }
}

// Another program's lock of each kind, on an open file description of its own: while it holds
// it the lock waits, and it is taken as soon as the holder lets go, long before the limit.
// Held past the limit, EAGAIN, and nothing of the lock is kept.
TEST(PosixFileSystem, LockWaitsForEachKindOfHolderAndWakesAtItsRelease) {
  // Builds a setter for the given fcntl command. F_OFD_SETLK ties the lock to the open file
  // description. F_SETLK ties it to the process, and the kernel drops it when the process closes
  // any descriptor of the file, so `handle` must stay open while such a holder is tested. The two
  // kinds conflict even within one process.
  const auto record_lock = [](int command) {
    return [command](int fd, short type) {
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      return fcntl(fd, command, &lock) == 0 ? 0 : errno;
    };
  };
  const auto flock_lock = [](int fd, short type) {
    return ::flock(fd, (type == F_UNLCK ? LOCK_UN : LOCK_EX) | LOCK_NB) == 0 ? 0 : errno;
  };
  const struct {
    const char* kind;
    std::function<int(int, short)> set;
  } holders[] = {{"OFD", record_lock(F_OFD_SETLK)},
                 {"process-associated", record_lock(F_SETLK)},
                 {"flock", flock_lock}};
  TemporaryDirectoryFileSystem files;
  write_host_file(files.path("F"), "x");
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.kind);
    const int foreign = ::open(files.path("F").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(holder.set(foreign, F_WRLCK), 0);
    Handle handle = -1;
    ASSERT_EQ(open_at(files, files.path("F"), OpenMode::existing, handle), 0);

    const auto before = Clock::now();
    EXPECT_EQ(files.lock(handle, milliseconds(200)), EAGAIN);
    // A lower bound, so that giving up early is caught and not mistaken for a proper timeout.
    EXPECT_GE(Clock::now() - before, milliseconds(200));
    ASSERT_EQ(holder.set(foreign, F_UNLCK), 0);
    // The holder has let go, so a refusal now could come only from a half of the lock that the
    // timed-out call kept. Both kinds are tried, then released.
    EXPECT_EQ(record_lock(F_OFD_SETLK)(foreign, F_WRLCK), 0) << "a record lock was kept";
    EXPECT_EQ(flock_lock(foreign, F_WRLCK), 0) << "a flock lock was kept";
    EXPECT_EQ(record_lock(F_OFD_SETLK)(foreign, F_UNLCK), 0);
    EXPECT_EQ(flock_lock(foreign, F_UNLCK), 0);

    ASSERT_EQ(holder.set(foreign, F_WRLCK), 0);
    const auto asked = Clock::now();
    std::atomic<bool> released{false};
    std::thread releaser([&] {
      std::this_thread::sleep_for(milliseconds(100));
      // Set before the unlock: the waiting call can return the moment the lock is free, and with
      // the order reversed it could find the flag still false.
      released = true;
      holder.set(foreign, F_UNLCK);
    });
    EXPECT_EQ(files.lock(handle, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(released) << "taken while the holder held it";
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(30)) << "waited out the limit";
    releaser.join();
    // A lock taken after a wait must hold both kinds, just like one taken at the first attempt.
    EXPECT_EQ(record_lock(F_OFD_SETLK)(foreign, F_WRLCK), EAGAIN);
    EXPECT_EQ(flock_lock(foreign, F_WRLCK), EWOULDBLOCK);
    EXPECT_EQ(files.close(handle), 0);
    ::close(foreign);
  }
}

// A program that takes the flock lock first and then waits for a record lock gets it while the
// lock here waits: nothing is held while waiting for the other kind, so the two cannot deadlock.
TEST(PosixFileSystem, LockWaitHoldsNothingAnotherOrderWaitsFor) {
  TemporaryDirectoryFileSystem files;
  write_host_file(files.path("F"), "x");
  const int foreign = ::open(files.path("F").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  // The flock half is taken before the other thread starts, so the call below cannot succeed at
  // its first attempt.
  ASSERT_EQ(::flock(foreign, LOCK_EX), 0);
  Handle handle = -1;
  ASSERT_EQ(open_at(files, files.path("F"), OpenMode::existing, handle), 0);
  std::atomic<bool> foreign_done{false};
  std::thread other([&] {
    std::this_thread::sleep_for(milliseconds(100));  // the lock below waits by now
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Blocks until the record lock is granted. If lock() kept its record lock while waiting for
    // the flock held here, each side would wait for the other.
    EXPECT_EQ(fcntl(foreign, F_OFD_SETLKW, &lock), 0);
    // Both kinds are held a little longer, which gives a lock() that ignores one of them time to
    // return too early, with `foreign_done` still false.
    std::this_thread::sleep_for(milliseconds(20));
    foreign_done = true;
    ::close(foreign);  // both go
  });
  EXPECT_EQ(files.lock(handle, std::chrono::seconds(30)), 0);
  EXPECT_TRUE(foreign_done);
  other.join();
  EXPECT_EQ(files.close(handle), 0);
}

TEST(PosixFileSystem, AppendsAtTheRealEndAndTellsWhere) {
  TemporaryDirectoryFileSystem files;
  write_host_file(files.path("F"), "old");
  Handle handle = -1;
  ASSERT_EQ(open_at(files, files.path("F"), OpenMode::existing, handle), 0);
  // Another descriptor lengthens the file after this one has looked at it.
  const int other = ::open(files.path("F").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // The file is now 3 + 6 = 9 bytes long. An append that used the length seen at the open would
  // land at 3 and overwrite this.
  ASSERT_EQ(::write(other, "theirs", 6), 6);
  std::size_t done = 0;
  std::uint64_t landed_at = 0;
  EXPECT_EQ(files.append(handle, "ours", 4, done, landed_at), 0);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(landed_at, 9u);
  ASSERT_EQ(::write(other, "!", 1), 1);
  EXPECT_EQ(files.append(handle, "ours", 4, done, landed_at), 0);
  // 9 + 4 = 13, where the "!" went, so the next append starts at 14.
  EXPECT_EQ(landed_at, 14u);
  ::close(other);
  EXPECT_EQ(files.close(handle), 0);
  EXPECT_EQ(read_host_file(files.path("F")), "oldtheirsours!ours");
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  // RLIM_INFINITY is reported as the largest 64-bit value, so that a caller can compare sizes with
  // the limit without a special case.
  EXPECT_EQ(files.size_limit(), limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur);
}

TEST(PosixFileSystem, RawOutputOnATerminalAndBack) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  // The master stays open to the end, since closing it hangs up the terminal side.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  PosixFileSystem files;
  Handle terminal = -1;
  ASSERT_EQ(open_at(files, ptsname(master), OpenMode::existing, terminal), 0);
  FileInfo info;
  ASSERT_EQ(files.info(terminal, info), 0);
  EXPECT_EQ(info.kind, FileKind::char_device);
  EXPECT_TRUE(info.is_terminal);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);
  // A precondition: with OPOST already off, the check that raw output clears it would prove
  // nothing.
  ASSERT_NE(before.c_oflag & OPOST, 0u);
  EXPECT_EQ(files.set_raw_output(terminal, true), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(terminal, &raw), 0);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_lflag, before.c_lflag);  // only output processing changes
  EXPECT_EQ(files.set_raw_output(terminal, false), 0);
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(files.close(terminal), 0);
  ::close(master);
}

TEST(PosixFileSystem, DescriptorLinksOfProcReachTheOpenFile) {
  TemporaryDirectoryFileSystem files;
  write_host_file(files.path("F"), "x");
  const int fd = ::open(files.path("F").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Such a link names an open file, not a path: only the kernel can follow it.
  Handle handle = -1;
  // Opening through this link makes a new open file description, so the inode numbers are compared
  // to show that both reach F.
  ASSERT_EQ(open_at(files, "/proc/self/fd/" + std::to_string(fd), OpenMode::existing, handle), 0);
  struct stat opened {};
  struct stat original {};
  ASSERT_EQ(::fstat(handle, &opened), 0);
  ASSERT_EQ(::fstat(fd, &original), 0);
  EXPECT_EQ(opened.st_ino, original.st_ino);
  FileInfo info;
  // On Linux /dev/fd is itself a link to /proc/self/fd, so this path has an ordinary link on the
  // way before the descriptor link at its end.
  EXPECT_EQ(stat_at(files, "/dev/fd/" + std::to_string(fd), info), 0);
  EXPECT_EQ(info.kind, FileKind::regular);
  files.close(handle);
  ::close(fd);
}

// Shared directories. The tests run as root, so root is the user; kOwner owns the
// directories, kStranger is another user.
constexpr uid_t kOwner = 65533;
// The owners only have to differ from each other and from root; chown takes numeric ids without an
// account behind them.
constexpr uid_t kStranger = 65534;
constexpr uid_t kRoot = 0;

// Builds a fresh tree for each test. Only SHARED is both sticky and writable by others, which is
// where a stranger's entries are refused; STICKY and OPEN each have one of the two properties and
// show that neither is enough alone.
class SharedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets a half-built tree.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give entries other owners";
    directory("SHARED", 01777);  // like /tmp
    directory("STICKY", 01755);  // sticky, but only its owner may write
    directory("OPEN", 0777);     // anyone may write, but not sticky
    directory("MINE", 0755, kRoot);
    directory("MINE/SUB", 0755, kRoot);
    file("MINE/SUB/F", kRoot);
    // TARGET belongs to the user and lies outside SHARED, so a refusal on a path to it can come
    // only from a link on the way.
    file("TARGET", kRoot);
    link("SHARED/STRANGER_LINK", "../TARGET", kStranger);
    link("SHARED/OWN_LINK", "../TARGET", kRoot);
    link("SHARED/OWNER_LINK", "../TARGET", kOwner);
    link("SHARED/STRANGER_DIR", "../MINE/SUB", kStranger);
    link("SHARED/STRANGER_DANGLING", "../NONE", kStranger);
    file("SHARED/STRANGER_FILE", kStranger);
    file("SHARED/OWN_FILE", kRoot);
    file("SHARED/OWNER_FILE", kOwner);
    link("STICKY/STRANGER_LINK", "../TARGET", kStranger);
    link("OPEN/STRANGER_LINK", "../TARGET", kStranger);
    file("OPEN/STRANGER_FILE", kStranger);
    link("MINE/TO_STRANGER_LINK", "../SHARED/STRANGER_LINK", kRoot);
    link("MINE/TO_STRANGER_FILE", "../SHARED/STRANGER_FILE", kRoot);
    link("MINE/ABSOLUTE", files_.path("SHARED/OWN_LINK"), kRoot);
    link("MINE/DANGLING", "NONE", kRoot);
  }

  // mkdir's mode is cut by the umask, so the exact bits, among them write for others and the
  // sticky bit, are set by a separate chmod.
  void directory(const std::string& name, mode_t mode, uid_t owner = kOwner) {
    ASSERT_EQ(::mkdir(files_.path(name).c_str(), 0700), 0);
    ASSERT_EQ(::chmod(files_.path(name).c_str(), mode), 0);
    ASSERT_EQ(::chown(files_.path(name).c_str(), owner, owner), 0);
  }
  void file(const std::string& name, uid_t owner) {
    write_host_file(files_.path(name), "");
    ASSERT_EQ(::chown(files_.path(name).c_str(), owner, owner), 0);
  }
  // lchown changes the link's own owner, which the rules look at. chown would follow the link,
  // give TARGET away, and fail on a dangling one.
  void link(const std::string& name, const std::string& target, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), files_.path(name).c_str()), 0);
    ASSERT_EQ(::lchown(files_.path(name).c_str(), owner, owner), 0);
  }

  TemporaryDirectoryFileSystem files_;
};

// Checks three calls on each path, because they differ in what they refuse. A stranger's file in
// SHARED may be looked at but not opened; a stranger's link there stops all three.
// MINE/TO_STRANGER_LINK starts with root's own link, but its next step is a stranger's link in
// SHARED, so it is refused there.
TEST_F(SharedDirectory, OnlyTheUsersAndTheOwnersEntriesAreFollowedAndOpened) {
  struct Case {
    const char* path;
    int open_existing;
    int stat;
    // Refuses a link as the last entry even where the user owns it or it dangles, and refuses a
    // directory; the other two calls give 0, ENOENT or EISDIR for those.
    int open_regular_file;  // never follows the last link
  };
  constexpr int R = kEntryRefused;
  // clang-format off
  const Case cases[] = {
      {"SHARED/STRANGER_LINK", R, R, R},
      {"SHARED/OWN_LINK", 0, 0, R},
      {"SHARED/OWNER_LINK", 0, 0, R},
      {"SHARED/STRANGER_DANGLING", R, R, R},
      {"SHARED/STRANGER_DIR/F", R, R, R},  // a link on the way
      {"SHARED/STRANGER_FILE", R, 0, R},
      {"SHARED/OWN_FILE", 0, 0, 0},
      {"SHARED/OWNER_FILE", 0, 0, 0},
      {"STICKY/STRANGER_LINK", 0, 0, R},
      {"OPEN/STRANGER_LINK", 0, 0, R},
      {"OPEN/STRANGER_FILE", 0, 0, 0},
      // The user's own links lead into the shared directory, where its rules hold.
      {"MINE/TO_STRANGER_LINK", R, R, R},
      {"MINE/TO_STRANGER_FILE", R, 0, R},
      {"MINE/ABSOLUTE", 0, 0, R},
      {"MINE/DANGLING", ENOENT, ENOENT, R},
      {"MINE/SUB", EISDIR, 0, R},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = files_.path(c.path);
    Handle handle = -1;
    const int opened = open_at(files_, path, OpenMode::existing, handle);
    EXPECT_EQ(opened, c.open_existing);
    // Closed only after a success, since `handle` is reused for the next open and a refused one
    // gives nothing to close.
    if (opened == 0) files_.close(handle);
    FileInfo info;
    EXPECT_EQ(stat_at(files_, path, info), c.stat);
    const int regular = open_at(files_, path, OpenMode::regular_file, handle);
    EXPECT_EQ(regular, c.open_regular_file);
    if (regular == 0) files_.close(handle);
  }
  EXPECT_EQ(read_host_file(files_.path("TARGET")), "");
}

TEST_F(SharedDirectory, CreatesBesideStrangersButNeverThroughTheirLinks) {
  Handle handle = -1;
  ASSERT_EQ(open_at(files_, files_.path("SHARED/NEW"), OpenMode::create, handle), 0);
  files_.close(handle);
  // The last entry is never followed: a dangling link is an entry that exists.
  EXPECT_EQ(open_at(files_, files_.path("SHARED/STRANGER_DANGLING"), OpenMode::create, handle),
            EEXIST);
  EXPECT_EQ(open_at(files_, files_.path("SHARED/STRANGER_DIR/NEW"), OpenMode::create, handle),
            kEntryRefused);
  // The refused create must not have made the file behind the link, in the directory that
  // STRANGER_DIR points to.
  EXPECT_FALSE(read_host_file(files_.path("MINE/SUB/NEW")));
  EXPECT_EQ(sync_at(files_, files_.path("SHARED/STRANGER_DIR")), kEntryRefused);
}

TEST_F(SharedDirectory, ListingGivesAStrangersLinkNoType) {
  std::map<std::string, EntryType> types;
  ASSERT_EQ(list_at(files_, files_.path("SHARED"), types), 0);
  // The entry is still listed, but its target is not looked up, so it gets the same type as a
  // dangling link.
  EXPECT_EQ(types["STRANGER_LINK"], EntryType::other);
  EXPECT_EQ(types["STRANGER_DIR"], EntryType::other);
  EXPECT_EQ(types["OWN_LINK"], EntryType::regular);
  EXPECT_EQ(types["OWNER_LINK"], EntryType::regular);
  // A stranger's plain file keeps its type: finding it follows no link.
  EXPECT_EQ(types["STRANGER_FILE"], EntryType::regular);
  EXPECT_EQ(list_at(files_, files_.path("SHARED/STRANGER_DIR"), types), kEntryRefused);
  ASSERT_EQ(list_at(files_, files_.path("MINE"), types), 0);
  // The link is root's own, yet it leads to the stranger's link in SHARED, and the refusal there
  // leaves it without a type. ABSOLUTE goes through root's OWN_LINK in the same directory and
  // reaches TARGET.
  EXPECT_EQ(types["TO_STRANGER_LINK"], EntryType::other);
  EXPECT_EQ(types["ABSOLUTE"], EntryType::regular);
}

}  // namespace
}  // namespace kalmorix
