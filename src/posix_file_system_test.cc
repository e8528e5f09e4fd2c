#include "posix_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "host_directory.h"

namespace kalmorix {
namespace {

TEST(FoldErrno, HostVariantsGiveThePromisedValue) {
  struct Case {
    FoldedCall call;
    int host_error;
    int promised;
  };
  const Case cases[] = {
      {FoldedCall::list_directory, ENOTDIR, ENOENT},
      {FoldedCall::list_directory, ENOENT, ENOENT},
      {FoldedCall::list_directory, EACCES, EACCES},
      {FoldedCall::try_lock, EACCES, EAGAIN},
      {FoldedCall::try_lock, EAGAIN, EAGAIN},
      {FoldedCall::try_lock, EINVAL, EOPNOTSUPP},
      {FoldedCall::try_lock, ENOSYS, EOPNOTSUPP},
      {FoldedCall::try_lock, ENOLCK, EOPNOTSUPP},
      {FoldedCall::try_lock, EOPNOTSUPP, EOPNOTSUPP},
      {FoldedCall::try_lock, EIO, EIO},
      {FoldedCall::reserve, ENOSYS, EOPNOTSUPP},
      {FoldedCall::reserve, EOPNOTSUPP, EOPNOTSUPP},
      // Only the lock's EINVAL means "no such facility"; elsewhere it is a failure.
      {FoldedCall::reserve, EINVAL, EINVAL},
      {FoldedCall::reserve, ENOSPC, ENOSPC},
      {FoldedCall::reserve, EACCES, EACCES},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fold_errno(c.call, c.host_error), c.promised)
        << "call " << static_cast<int>(c.call) << " errno " << c.host_error;
  }
}

TEST(PosixFileSystem, ListsEntryTypesThroughLinks) {
  TemporaryDirectoryFileSystem files;
  const std::string directory = *files.working_directory();
  write_host_file(files.path("FILE"), "x");
  ASSERT_EQ(::mkdir(files.path("SUB").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("FILE", files.path("TOFILE").c_str()), 0);
  ASSERT_EQ(::symlink("SUB", files.path("TOSUB").c_str()), 0);
  ASSERT_EQ(::symlink("MISSING", files.path("DANGLING").c_str()), 0);
  std::vector<DirEntry> entries;
  ASSERT_EQ(files.list_directory(directory, entries), 0);
  std::map<std::string, EntryType> types;
  for (const DirEntry& entry : entries) types[entry.name] = entry.type;
  const std::map<std::string, EntryType> expected = {
      {"DANGLING", EntryType::other},  {"FILE", EntryType::regular},
      {"SUB", EntryType::directory},   {"TOFILE", EntryType::regular},
      {"TOSUB", EntryType::directory},
  };
  EXPECT_EQ(types, expected);
  EXPECT_EQ(files.list_directory(files.path("NONE"), entries), ENOENT);
  EXPECT_EQ(files.list_directory(files.path("FILE"), entries), ENOENT);  // not a directory
}

TEST(PosixFileSystem, ReadsWritesAndCutsAtOffsets) {
  TemporaryDirectoryFileSystem files;
  Handle handle = -1;
  ASSERT_EQ(files.create_new(files.path("F"), handle), 0);
  EXPECT_EQ(files.create_new(files.path("F"), handle), EEXIST);
  std::size_t done = 0;
  EXPECT_EQ(files.write_at(handle, 0, "hello world", 11, done), 0);
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(files.write_at(handle, 6, "WORLD!", 6, done), 0);
  char bytes[32];
  EXPECT_EQ(files.read_at(handle, 4, bytes, sizeof bytes, done), 0);
  EXPECT_EQ(std::string(bytes, done), "o WORLD!");
  const int reserved = files.reserve(handle, 12, 4096);
  EXPECT_TRUE(reserved == 0 || reserved == EOPNOTSUPP) << reserved;
  FileInfo info;
  ASSERT_EQ(files.info(handle, info), 0);
  EXPECT_EQ(info.size, 12u);  // reserving keeps the length
  EXPECT_EQ(info.kind, FileKind::regular);
  EXPECT_TRUE(info.owner_writable);
  EXPECT_FALSE(info.is_terminal);
  EXPECT_EQ(files.truncate(handle, 5), 0);
  EXPECT_EQ(files.sync(handle), 0);
  EXPECT_EQ(files.try_lock(handle), 0);
  EXPECT_EQ(files.try_lock(handle), 0);  // the same open file description holds it already
  Handle second = -1;
  ASSERT_EQ(files.open_existing(files.path("F"), second), 0);
  EXPECT_EQ(files.try_lock(second), EAGAIN);
  EXPECT_EQ(files.close(second), 0);
  EXPECT_EQ(files.close(handle), 0);
  EXPECT_EQ(read_host_file(files.path("F")), "hello");
  EXPECT_EQ(files.open_existing(files.path("NONE"), handle), ENOENT);
  EXPECT_EQ(files.open_existing(*files.working_directory(), handle), EISDIR);
}

TEST(PosixFileSystem, AppendsAtTheRealEndAndTellsWhere) {
  TemporaryDirectoryFileSystem files;
  write_host_file(files.path("F"), "old");
  Handle handle = -1;
  ASSERT_EQ(files.open_existing(files.path("F"), handle), 0);
  // Another descriptor lengthens the file after this one has looked at it.
  const int other = ::open(files.path("F").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::write(other, "theirs", 6), 6);
  std::size_t done = 0;
  std::uint64_t landed_at = 0;
  EXPECT_EQ(files.append(handle, "ours", 4, done, landed_at), 0);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(landed_at, 9u);
  ASSERT_EQ(::write(other, "!", 1), 1);
  EXPECT_EQ(files.append(handle, "ours", 4, done, landed_at), 0);
  EXPECT_EQ(landed_at, 14u);
  // A positioned write still goes where it is told: the descriptor has no O_APPEND left.
  EXPECT_EQ(files.write_at(handle, 0, "OLD", 3, done), 0);
  ::close(other);
  EXPECT_EQ(files.close(handle), 0);
  EXPECT_EQ(read_host_file(files.path("F")), "OLDtheirsours!ours");
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_EQ(files.size_limit(), limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur);
}

TEST(PosixFileSystem, RawOutputOnATerminalAndBack) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  PosixFileSystem files;
  Handle terminal = -1;
  ASSERT_EQ(files.open_existing(ptsname(master), terminal), 0);
  FileInfo info;
  ASSERT_EQ(files.info(terminal, info), 0);
  EXPECT_EQ(info.kind, FileKind::char_device);
  EXPECT_TRUE(info.is_terminal);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);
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

}  // namespace
}  // namespace kalmorix
