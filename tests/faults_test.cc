// The real binary against real host faults: full disks, refused opens, locks held by another
// process, many copies at once and terminating signals. Whatever happens, the buffer file
// afterwards holds its old bytes or its old bytes and whole records, never part of one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "buffer_record.h"
#include "fault_tools.h"
#include "run_binary.h"

namespace kalmorix {
namespace {

using namespace std::chrono_literals;

const std::string kPrompt = "Name des zu erstellenden Brettes:";
const std::string kConfirmed = "wurde erstellt.";
// Every failure of the buffer's open, write and close is reached through the same call.
const std::string kReportEnd = " in module KALMORIX at address 1F3A:0206\r\n";

std::string report(const std::string& text) { return "\r\n" + text + kReportEnd; }

// Writes into a pipe or FIFO opened without blocking until it takes no more byte, so that
// the next blocking write to it waits.
void fill_until_it_blocks(int fd) {
  const std::string bytes(4096, 'x');
  while (::write(fd, bytes.data(), bytes.size()) > 0) {
  }
  while (::write(fd, bytes.data(), 1) > 0) {
  }
}

// The end of the output, with control bytes made visible, for failure messages.
std::string tail_of(const std::string& output) {
  const std::string tail = output.size() > 120 ? output.substr(output.size() - 120) : output;
  std::string shown;
  for (const char byte : tail) {
    if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\n') {
      shown += "\\n";
    } else {
      shown += byte;
    }
  }
  return shown;
}

void expect_failure(const RunResult& run, const std::string& text) {
  EXPECT_EQ(run.exit_status, 255) << "signal " << run.signal;
  EXPECT_TRUE(run.output.ends_with(report(text))) << tail_of(run.output);
}

void expect_success(const RunResult& run) {
  EXPECT_EQ(run.exit_status, 0) << "signal " << run.signal << ": " << tail_of(run.output);
  EXPECT_NE(run.output.find(kConfirmed), std::string::npos) << tail_of(run.output);
}

RunOptions options_for(const std::string& directory, const std::string& buffer_name,
                       const std::string& board) {
  RunOptions options;
  options.arguments = {buffer_name};
  options.input = board + "\n";
  options.directory = directory;
  options.environment = {"LC_ALL=C.UTF-8"};
  return options;
}

// "" when strace is not installed.
std::string strace_path() { return find_tool("strace"); }

// The same run with strace in front, its own output in `log` (discarded by default).
RunOptions traced(const RunOptions& options, const std::vector<std::string>& strace_arguments,
                  const std::string& log = "/dev/null") {
  RunOptions tracing = options;
  tracing.binary = strace_path();
  tracing.arguments = {"-f", "-qq", "-o", log};
  tracing.arguments.insert(tracing.arguments.end(), strace_arguments.begin(),
                           strace_arguments.end());
  tracing.arguments.push_back("--");
  tracing.arguments.push_back(options.binary);
  tracing.arguments.insert(tracing.arguments.end(), options.arguments.begin(),
                           options.arguments.end());
  // The leak checker of a sanitizer build refuses to run under a tracer, and fails the run.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  tracing.environment.push_back("ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                                ":detect_leaks=0");
  return tracing;
}

// The same run under a file size limit of `blocks` times 512 bytes.
RunOptions size_limited(const RunOptions& options, std::size_t blocks) {
  RunOptions limited = options;
  limited.binary = "/bin/sh";
  limited.arguments = {"-c", "ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\"",
                       options.binary};
  limited.arguments.insert(limited.arguments.end(), options.arguments.begin(),
                           options.arguments.end());
  return limited;
}

// The limit that an old buffer of `size` bytes meets within its last 512 bytes.
std::size_t limit_blocks_for(std::size_t size) { return (size + 511) / 512; }

// What a path is before and after a run: its type, its mode and its bytes.
struct PathState {
  std::filesystem::file_type type = std::filesystem::file_type::not_found;
  std::filesystem::perms mode = std::filesystem::perms::none;
  std::string bytes;
  bool operator==(const PathState&) const = default;
};

PathState state_of(const std::string& path) {
  PathState state;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  state.type = status.type();
  state.mode = status.permissions();
  if (state.type == std::filesystem::file_type::regular) state.bytes = read_file(path);
  return state;
}

void expect_unchanged(const PathState& before, const std::string& path) {
  const PathState after = state_of(path);
  EXPECT_TRUE(after == before) << path << ": type " << static_cast<int>(before.type) << " -> "
                               << static_cast<int>(after.type) << ", " << before.bytes.size()
                               << " -> " << after.bytes.size() << " bytes";
}

// The board names of the records in a buffer, in the order they stand there.
std::vector<std::string> boards_in(const std::string& bytes) {
  std::vector<std::string> boards;
  for (std::size_t at = 0, end = 0; at < bytes.size(); at = end + 2) {
    end = bytes.find("\r\n", at);
    if (end == std::string::npos) break;
    if (bytes.compare(at, 5, "EMP: ") == 0) boards.push_back(bytes.substr(at + 5, end - at - 5));
  }
  return boards;
}

// Root for mounts, inode flags and a file of mode 0444 that root still may not write; the
// mounts stay inside this test process.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "fault tests need root (mounts, inode flags)";
    enter_private_mount_namespace();
  }
};

// ---------------------------------------------------------------------------------------------
// A disk that is full where the record would go.

enum class Disk {
  tmpfs,             // fallocate finds the full disk before a byte changes
  tmpfs_unreserved,  // fallocate refused (strace), so the write itself meets the full disk
  ext2,              // a file system that cannot reserve at all
  size_limit,        // the file size limit (RLIMIT_FSIZE) on the work disk: EFBIG, SIGXFSZ
};

enum class OldBytes {
  end_mark_last,      // ... Ctrl-Z
  end_mark_and_tail,  // ... Ctrl-Z and 49 bytes that the record would overwrite
  no_end_mark,        // a Ctrl-Z further than 128 bytes from the end stays where it is
  no_file,            // created by the run: it stays, empty
};

// An old buffer that ends 96 bytes before a block boundary: the record fills the rest of the
// last block and needs one more, which the full disk no longer has.
std::string old_bytes(OldBytes kind, std::uint64_t block) {
  const std::size_t length = static_cast<std::size_t>(block) - 96;
  std::string bytes(length, 'a');
  switch (kind) {
    case OldBytes::end_mark_last:
      bytes.back() = '\x1a';
      break;
    case OldBytes::end_mark_and_tail:
      bytes[length - 50] = '\x1a';
      std::fill(bytes.end() - 49, bytes.end(), 'b');
      break;
    case OldBytes::no_end_mark:
      bytes[length - 200] = '\x1a';
      break;
    case OldBytes::no_file:
      bytes.clear();
      break;
  }
  return bytes;
}

class FullDisk : public FaultTest,
                 public ::testing::WithParamInterface<std::tuple<Disk, OldBytes>> {};

TEST_P(FullDisk, TheRunFailsWithDiskFullAndTheBufferIsAsBefore) {
  const auto [disk_kind, old_kind] = GetParam();
  if (disk_kind == Disk::tmpfs_unreserved && strace_path().empty()) {
    GTEST_SKIP() << "strace is not installed";
  }
  TempDir dir;
  MountPoint disk(dir.file("disk"));
  std::string mounted;
  switch (disk_kind) {
    case Disk::tmpfs:
    case Disk::tmpfs_unreserved:
      mounted = disk.mount_tmpfs("size=64k");
      break;
    case Disk::ext2:
      mounted = disk.mount_ext2_image(dir.file("disk.img"), 512);
      break;
    case Disk::size_limit:
      break;
  }
  if (!mounted.empty()) GTEST_SKIP() << mounted;

  const std::string buffer = disk.file("PUFFER");
  const std::uint64_t block = disk_kind == Disk::size_limit ? 4096 : block_size_of(disk.path());
  const std::string old = old_bytes(old_kind, block);
  if (old_kind != OldBytes::no_file) write_file(buffer, old);
  if (disk_kind != Disk::size_limit) {
    ASSERT_EQ(fill_file_system(disk.file("FILL")), ENOSPC);
    struct statvfs space {};
    ASSERT_EQ(::statvfs(disk.path().c_str(), &space), 0);
    ASSERT_EQ(space.f_bavail, 0u);
  }

  RunOptions options = options_for(disk.path(), "puffer", "MyMail");
  if (disk_kind == Disk::tmpfs_unreserved) {
    options = traced(options, {"-e", "trace=fallocate", "-e", "inject=fallocate:error=EOPNOTSUPP"});
  }
  if (disk_kind == Disk::size_limit) options = size_limited(options, limit_blocks_for(old.size()));
  const RunResult run = run_redirected(options);

  expect_failure(run, "Disk full");
  ASSERT_TRUE(std::filesystem::is_regular_file(buffer));
  EXPECT_TRUE(read_file(buffer) == old) << read_file(buffer).size() << " bytes, not " << old.size();
}

const char* name_of(Disk disk) {
  static const char* const names[] = {"Tmpfs", "TmpfsUnreserved", "Ext2", "FileSizeLimit"};
  return names[static_cast<int>(disk)];
}
const char* name_of(OldBytes old) {
  static const char* const names[] = {"EndMarkLast", "EndMarkAndTail", "NoEndMark", "NoFile"};
  return names[static_cast<int>(old)];
}
void PrintTo(Disk disk, std::ostream* out) { *out << name_of(disk); }
void PrintTo(OldBytes old, std::ostream* out) { *out << name_of(old); }

std::string full_disk_name(const ::testing::TestParamInfo<std::tuple<Disk, OldBytes>>& row) {
  return std::string(name_of(std::get<0>(row.param))) + name_of(std::get<1>(row.param));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FullDisk,
    ::testing::Combine(::testing::Values(Disk::tmpfs, Disk::tmpfs_unreserved, Disk::ext2,
                                         Disk::size_limit),
                       ::testing::Values(OldBytes::end_mark_last, OldBytes::end_mark_and_tail,
                                         OldBytes::no_end_mark, OldBytes::no_file)),
    full_disk_name);

// ---------------------------------------------------------------------------------------------
// Character devices: written as devices, never scanned or reserved.

struct DeviceCase {
  const char* device;
  int exit_status;
  const char* failure;  // "" for success
};

void PrintTo(const DeviceCase& row, std::ostream* out) { *out << row.device; }

class Device : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(Device, IsWrittenAsADevice) {
  const DeviceCase& row = GetParam();
  if (::access(row.device, W_OK) != 0) GTEST_SKIP() << row.device << " is not writable here";
  TempDir dir;
  const RunResult run = run_redirected(options_for(dir.path(), row.device, "MyMail"));
  if (row.exit_status == 0) {
    expect_success(run);
  } else {
    expect_failure(run, row.failure);
  }
  EXPECT_TRUE(std::filesystem::is_character_file(row.device));
}

INSTANTIATE_TEST_SUITE_P(Faults, Device,
                         ::testing::Values(DeviceCase{"/dev/full", 255, "Disk full"},
                                           DeviceCase{"/dev/null", 0, ""}),
                         [](const auto& row) { return std::string(row.param.device).substr(5); });

// A FIFO takes the record only while a reader has it open; without one nobody could get the
// record, and the run fails at once.
TEST(Fifo, IsWrittenOnlyWhileSomeoneReads) {
  for (const bool has_reader : {true, false}) {
    SCOPED_TRACE(has_reader ? "a reader" : "no reader");
    TempDir dir;
    const std::string fifo = dir.file("PIPE");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // What is written stays in the pipe for a reader that keeps it open.
    const int reader = has_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const RunResult run = run_redirected(options_for(dir.path(), "pipe",
                                                     "Br\x1a"
                                                     "ett"));
    if (!has_reader) {
      expect_failure(run, "Device unavailable");
      continue;
    }
    ASSERT_GE(reader, 0);
    expect_success(run);
    std::string received(65536, '\0');
    const ssize_t count = ::read(reader, received.data(), received.size());
    ::close(reader);
    received.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    // Without its byte 26, as every device gets it.
    EXPECT_TRUE(holds_records(received, {"Brett"})) << received;
  }
}

// A reader already waiting in its open when the run begins gets the record, never an end of
// file before it: the program's own open must not count as a reader that comes and goes.
TEST(Fifo, AReaderWaitingInItsOpenGetsTheRecord) {
  constexpr int kRuns = 30;
  TempDir dir;
  const std::string fifo = dir.file("PIPE");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    int received[2];
    ASSERT_EQ(::pipe2(received, O_CLOEXEC), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      // Blocks in the open until a writer comes, then passes on all it reads.
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) ::_exit(1);
      char bytes[4096];
      for (ssize_t count; (count = ::read(fd, bytes, sizeof bytes)) > 0;) {
        if (::write(received[1], bytes, static_cast<std::size_t>(count)) != count) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(received[1]);
    ASSERT_TRUE(StartedBinary::wait_for_system_call(reader, SYS_openat, 5s));
    const RunResult run = run_redirected(options_for(dir.path(), "pipe", "Brett"));
    std::string bytes;
    char chunk[4096];
    for (ssize_t count; (count = ::read(received[0], chunk, sizeof chunk)) > 0;) {
      bytes.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(received[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    expect_success(run);
    EXPECT_TRUE(holds_records(bytes, {"Brett"})) << bytes;
    if (HasFailure()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Opens that the host refuses. Nothing is created or changed.

struct Scene {
  TempDir dir;
  std::unique_ptr<MountPoint> mount;
  std::string run_directory = dir.path();
  std::string buffer_name = "puffer";
  std::string watched = dir.file("PUFFER");  // the path that must stay as it was
  int inode_flags = 0;                       // taken off `watched` again at the end

  ~Scene() {
    if (inode_flags != 0) change_inode_flags(watched, inode_flags, false);
  }
};

const std::string kOldBuffer = "Alter Inhalt\r\n\x1a";

// Each prepares the scene and returns "" or the reason the host cannot provide it.
using Prepare = std::string (*)(Scene&);

std::string directory_of_the_name(Scene& scene) {
  std::filesystem::create_directory(scene.watched);
  return "";
}

std::string missing_directory(Scene& scene) {
  scene.buffer_name = "fehlt/puffer";
  scene.watched = scene.dir.file("FEHLT");
  return "";
}

std::string mode_0444(Scene& scene) {
  write_file(scene.watched, kOldBuffer);
  ::chmod(scene.watched.c_str(), 0444);
  return "";
}

std::string read_only_mount(Scene& scene, bool with_file) {
  const std::string source = scene.dir.file("source");
  std::filesystem::create_directory(source);
  if (with_file) write_file(source + "/PUFFER", kOldBuffer);
  scene.mount = std::make_unique<MountPoint>(scene.dir.file("ro"));
  scene.run_directory = scene.mount->path();
  scene.watched = scene.mount->file("PUFFER");
  return scene.mount->bind_read_only(source);
}

std::string read_only_mount_existing(Scene& scene) { return read_only_mount(scene, true); }
std::string read_only_mount_new(Scene& scene) { return read_only_mount(scene, false); }

std::string with_inode_flag(Scene& scene, int flag) {
  write_file(scene.watched, kOldBuffer);
  if (const int error = change_inode_flags(scene.watched, flag, true); error != 0) {
    return "the file system of $TMPDIR takes no inode flags: " + std::string(std::strerror(error));
  }
  scene.inode_flags = flag;
  return "";
}

std::string immutable(Scene& scene) { return with_inode_flag(scene, FS_IMMUTABLE_FL); }
std::string append_only(Scene& scene) { return with_inode_flag(scene, FS_APPEND_FL); }

std::string no_free_inode(Scene& scene) {
  // The root directory takes the only inode, so no file can be created.
  scene.mount = std::make_unique<MountPoint>(scene.dir.file("disk"));
  scene.run_directory = scene.mount->path();
  scene.watched = scene.mount->file("PUFFER");
  return scene.mount->mount_tmpfs("size=64k,nr_inodes=1");
}

struct RefusedOpen {
  const char* name;
  Prepare prepare;
  const char* failure;
};

void PrintTo(const RefusedOpen& row, std::ostream* out) { *out << row.name; }

class RefusedOpenTest : public FaultTest, public ::testing::WithParamInterface<RefusedOpen> {};

TEST_P(RefusedOpenTest, FailsAndChangesNothing) {
  Scene scene;
  if (const std::string reason = GetParam().prepare(scene); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const PathState before = state_of(scene.watched);
  const RunResult run =
      run_redirected(options_for(scene.run_directory, scene.buffer_name, "MyMail"));
  expect_failure(run, GetParam().failure);
  expect_unchanged(before, scene.watched);
}

std::string dangling_link(Scene& scene) {
  // Nothing is made where the link leads, though its directory exists.
  scene.watched = scene.dir.file("ZIEL");
  std::filesystem::create_symlink("ZIEL", scene.dir.file("PUFFER"));
  return "";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedOpenTest,
    ::testing::Values(
        RefusedOpen{"DirectoryOfTheName", directory_of_the_name, "Path/File access error"},
        RefusedOpen{"MissingDirectory", missing_directory, "Path not found"},
        RefusedOpen{"Mode0444", mode_0444, "Path/File access error"},
        RefusedOpen{"ReadOnlyMountExisting", read_only_mount_existing, "Permission denied"},
        RefusedOpen{"ReadOnlyMountNew", read_only_mount_new, "Permission denied"},
        RefusedOpen{"Immutable", immutable, "Path/File access error"},
        // Opened, but its end mark cannot be cut.
        RefusedOpen{"AppendOnlyWithAnEndMark", append_only, "Permission denied"},
        RefusedOpen{"NoFreeInode", no_free_inode, "Too many files"},
        RefusedOpen{"DanglingLink", dangling_link, "File not found"}),
    [](const auto& row) { return std::string(row.param.name); });

// An append-only buffer where nothing has to be cut takes the record like any other.
TEST_F(FaultTest, AppendOnlyBufferTakesARecordWhereNothingIsCut) {
  Scene scene;
  const std::string old = "Alter Inhalt\r\n";
  write_file(scene.watched, old);
  if (const int error = change_inode_flags(scene.watched, FS_APPEND_FL, true); error != 0) {
    GTEST_SKIP() << "the file system of $TMPDIR takes no inode flags: " << std::strerror(error);
  }
  scene.inode_flags = FS_APPEND_FL;
  expect_success(run_redirected(options_for(scene.run_directory, "puffer", "MyMail")));
  const std::string bytes = read_file(scene.watched);
  ASSERT_TRUE(bytes.starts_with(old)) << bytes;
  EXPECT_TRUE(holds_records(bytes.substr(old.size()), {"MyMail"})) << bytes;
}

// A working directory longer than PATH_MAX: names are looked up from the directory itself, and
// the working directory does not count against the name's length.
TEST(LongWorkingDirectory, TakesTheRecord) {
  TempDir dir;
  const std::string component(200, 'd');
  std::vector<std::string> components;
  // Made and entered one directory at a time (env -C changes to a relative name).
  RunOptions options = options_for(dir.path(), "puffer", "MyMail");
  options.binary = "/usr/bin/env";
  options.arguments.clear();
  std::string made = dir.path();
  int directory = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  for (std::size_t length = dir.path().size(); length <= PATH_MAX; length += component.size() + 1) {
    ASSERT_EQ(::mkdirat(directory, component.c_str(), 0755), 0);
    const int next = ::openat(directory, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(directory);
    ASSERT_GE(next, 0);
    directory = next;
    components.push_back(component);
    options.arguments.insert(options.arguments.end(), {"-C", component, "/usr/bin/env"});
  }
  ::close(directory);
  options.arguments.back() = KALMORIX_BINARY;
  options.arguments.push_back("puffer");
  const RunResult run = run_redirected(options);
  expect_success(run);
  // Read back one directory at a time: the whole path is too long for one call.
  directory = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  for (const std::string& name : components) {
    const int next = ::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(directory);
    ASSERT_GE(next, 0);
    directory = next;
  }
  const int file = ::openat(directory, "PUFFER", O_RDONLY | O_CLOEXEC);
  ::close(directory);
  ASSERT_GE(file, 0);
  std::string bytes(4096, '\0');
  const ssize_t count = ::read(file, bytes.data(), bytes.size());
  ::close(file);
  bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  EXPECT_TRUE(holds_records(bytes, {"MyMail"})) << bytes;
}

// ---------------------------------------------------------------------------------------------
// A shared directory (sticky and world-writable, like /tmp) owned by root, where a stranger
// plants entries for a victim to write through. The program holds to the rules of such
// directories itself, however the kernel's fs.protected_symlinks and protected_regular are set.

constexpr unsigned kVictim = 65533;
constexpr unsigned kStranger = 65534;
constexpr unsigned kRoot = 0;

struct SharedEntry {
  const char* name;
  const char* typed;  // the buffer name, typed in the shared directory
  const char* entry;  // planted there
  unsigned entry_owner;
  const char* link;  // the planted entry is a link to this; an empty file when null
  unsigned runs_as;
  const char* failure;  // null: the record lands in `reached`
  const char* reached;  // the file behind the typed name, relative to the test directory
  // Whether the existence test warns: a link that may not be followed shows it nothing.
  bool warned;
};

void PrintTo(const SharedEntry& row, std::ostream* out) { *out << row.name; }

class SharedDirectory : public FaultTest, public ::testing::WithParamInterface<SharedEntry> {};

void own(const std::string& path, unsigned owner) {
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(SharedDirectory, HandsOutOnlyTheUsersAndTheOwnersEntries) {
  const SharedEntry& row = GetParam();
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The victim's own files, and root's.
  std::filesystem::create_directory(dir.file("victim"));
  own(dir.file("victim"), kVictim);
  write_file(dir.file("victim/MINE"), "");
  own(dir.file("victim/MINE"), kVictim);
  std::filesystem::create_directory(dir.file("root"));
  write_file(dir.file("root/SECRET"), "");
  ::chmod(dir.file("root/SECRET").c_str(), 0600);
  const std::string shared = dir.file("shared");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

  const std::string planted = shared + "/" + row.entry;
  if (row.link != nullptr) {
    std::filesystem::create_symlink(dir.file(row.link), planted);
  } else {
    write_file(planted, "");
  }
  own(planted, row.entry_owner);
  const std::string reached = dir.file(row.reached);
  const PathState before = state_of(reached);
  const std::vector<std::string> shared_before = entries_of(shared);

  RunOptions options = options_for(shared, row.typed, "MyMail");
  options.user = row.runs_as;
  const RunResult run = run_redirected(options);

  EXPECT_EQ(run.output.find("existiert bereits") != std::string::npos, row.warned);
  if (row.failure != nullptr) {
    expect_failure(run, row.failure);
    expect_unchanged(before, reached);
    EXPECT_EQ(entries_of(shared), shared_before);  // nothing made beside it either
  } else {
    expect_success(run);
    EXPECT_TRUE(holds_records(read_file(reached), {"MyMail"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SharedDirectory,
    ::testing::Values(
        // Planted links, as the last entry and on the way.
        SharedEntry{"StrangersLinkToTheVictimsFile", "puffer", "PUFFER", kStranger, "victim/MINE",
                    kVictim, "Permission denied", "victim/MINE", false},
        SharedEntry{"StrangersLinkToARootOnlyFile", "puffer", "PUFFER", kStranger, "root/SECRET",
                    kRoot, "Permission denied", "root/SECRET", false},
        SharedEntry{"StrangersLinkAsADirectory", "xp/puffer", "XP", kStranger, "victim", kVictim,
                    "Permission denied", "victim/PUFFER", false},
        // A stranger's file that the typed name reaches through its DOS form.
        SharedEntry{"CapturedByCase", "puffer", "Puffer", kStranger, nullptr, kVictim,
                    "Permission denied", "shared/Puffer", true},
        SharedEntry{"CapturedByATrailingDot", "puffer", "puffer.", kStranger, nullptr, kVictim,
                    "Permission denied", "shared/puffer.", true},
        SharedEntry{"CapturedByALongName", "pufferdatei", "pufferdatei-long", kStranger, nullptr,
                    kVictim, "Permission denied", "shared/pufferdatei-long", true},
        // What the rules allow.
        SharedEntry{"OwnLink", "puffer", "PUFFER", kVictim, "victim/MINE", kVictim, nullptr,
                    "victim/MINE", true},
        SharedEntry{"DirectoryOwnersLink", "puffer", "PUFFER", kRoot, "victim/MINE", kVictim,
                    nullptr, "victim/MINE", true},
        SharedEntry{"OwnFileOfAnotherCase", "puffer", "Puffer", kVictim, nullptr, kVictim, nullptr,
                    "shared/Puffer", true}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Another program holding a lock on the buffer: another copy (an OFD lock) or a shell script
// (flock(1), a flock(2) lock).

enum class Holder {
  held_throughout,  // longer than the run waits
  killed_while_waiting,
  killed_before_the_run,
};

struct LockCase {
  LockKind kind;
  Holder holder;
};

std::string lock_case_name(const ::testing::TestParamInfo<LockCase>& row) {
  static const char* const holders[] = {"HeldThroughout", "KilledWhileWaiting",
                                        "KilledBeforeTheRun"};
  return std::string(row.param.kind == LockKind::ofd ? "Ofd" : "Flock") +
         holders[static_cast<int>(row.param.holder)];
}
void PrintTo(const LockCase& row, std::ostream* out) {
  *out << (row.kind == LockKind::ofd ? "ofd " : "flock ") << static_cast<int>(row.holder);
}

class LockedBuffer : public FaultTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockedBuffer, IsWaitedForAndNeverWrittenUnlocked) {
  const LockCase& row = GetParam();
  TempDir dir;
  const std::string buffer = dir.file("PUFFER");
  expect_success(run_redirected(options_for(dir.path(), "puffer", "Eins")));
  const std::string old = read_file(buffer);

  LockHolder holder(buffer, row.kind);
  ASSERT_TRUE(holder.held());
  if (row.holder == Holder::killed_before_the_run) holder.kill_now();

  StartedBinary run(options_for(dir.path(), "puffer", "Zwei"), false);
  if (row.holder != Holder::killed_before_the_run) {
    ASSERT_TRUE(StartedBinary::wait_for_open_file(run.pid(), buffer, 20s));
  }
  const auto opened = std::chrono::steady_clock::now();
  if (row.holder == Holder::killed_while_waiting) {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(run.running());
    holder.kill_now();
  }
  const RunResult result = run.finish();
  const auto waited = std::chrono::steady_clock::now() - opened;

  if (row.holder == Holder::held_throughout) {
    expect_failure(result, "Permission denied");
    EXPECT_EQ(read_file(buffer), old);
    // It waited out the lock before it gave up (about 3 seconds).
    EXPECT_GE(waited, 2500ms);
  } else {
    expect_success(result);
    EXPECT_TRUE(holds_records(read_file(buffer), {"Eins", "Zwei"}));
    // Taken at the release, not at the end of the wait.
    EXPECT_LT(waited, 2500ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, LockedBuffer,
                         ::testing::Values(LockCase{LockKind::ofd, Holder::held_throughout},
                                           LockCase{LockKind::ofd, Holder::killed_while_waiting},
                                           LockCase{LockKind::ofd, Holder::killed_before_the_run},
                                           LockCase{LockKind::flock, Holder::held_throughout},
                                           LockCase{LockKind::flock, Holder::killed_while_waiting}),
                         lock_case_name);

// ---------------------------------------------------------------------------------------------
// Many copies on one buffer at once.

enum class Overlap {
  plain,
  delayed,  // every copy held up between its end-mark scan and its write (strace)
  looped,   // eight shell loops, each a run after another: they meet in the lock wait each time
};

const char* name_of(Overlap overlap) {
  static const char* const names[] = {"Plain", "Delayed", "Looped"};
  return names[static_cast<int>(overlap)];
}
void PrintTo(Overlap overlap, std::ostream* out) { *out << name_of(overlap); }

class ManyCopies : public FaultTest, public ::testing::WithParamInterface<Overlap> {};

TEST_P(ManyCopies, AppendOneWholeRecordEach) {
  const int copies = GetParam() == Overlap::looped ? 8 : 50;
  constexpr int kRunsInALoop = 25;
  if (GetParam() == Overlap::delayed && strace_path().empty()) {
    GTEST_SKIP() << "strace is not installed";
  }
  TempDir dir;
  // A tmpfs, so that fifty flushes to stable storage cost nothing.
  MountPoint disk(dir.file("disk"));
  if (const std::string reason = disk.mount_tmpfs("size=4m"); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  std::vector<std::string> boards;
  std::vector<std::unique_ptr<StartedBinary>> runs;
  for (int copy = 1; copy <= copies; ++copy) {
    boards.push_back("Brett" + std::to_string(copy));
    RunOptions options = options_for(disk.path(), "puffer", boards.back());
    if (GetParam() == Overlap::looped) {
      boards.pop_back();
      for (int run = 1; run <= kRunsInALoop; ++run) {
        boards.push_back("Brett" + std::to_string(copy) + "_" + std::to_string(run));
      }
      options.binary = "/bin/sh";
      options.arguments = {"-c",
                           "for n in $(seq " + std::to_string(kRunsInALoop) + "); do echo Brett" +
                               std::to_string(copy) +
                               "_$n | \"$0\" puffer >/dev/null || exit; done",
                           KALMORIX_BINARY};
    }
    if (GetParam() == Overlap::delayed) {
      // 10 ms inside the lock for each: half a second for all, well within the lock wait.
      options = traced(options, {"--seccomp-bpf", "-e", "trace=fallocate", "-e",
                                 "inject=fallocate:delay_enter=10000"});
    }
    runs.push_back(std::make_unique<StartedBinary>(options, false));
  }
  for (auto& run : runs) {
    const RunResult result = run->finish();
    // A loop's own output is its runs' exit statuses.
    if (GetParam() == Overlap::looped) {
      EXPECT_EQ(result.exit_status, 0);
    } else {
      expect_success(result);
    }
  }

  const std::string bytes = read_file(disk.file("PUFFER"));
  std::vector<std::string> order = boards_in(bytes);
  EXPECT_TRUE(holds_records(bytes, order));
  std::sort(order.begin(), order.end());
  std::sort(boards.begin(), boards.end());
  EXPECT_EQ(order, boards);
}

INSTANTIATE_TEST_SUITE_P(Faults, ManyCopies,
                         ::testing::Values(Overlap::plain, Overlap::delayed, Overlap::looped),
                         [](const auto& row) { return std::string(name_of(row.param)); });

// ---------------------------------------------------------------------------------------------
// Terminating signals. From the open of a disk file to its close they wait; the run then ends
// by the signal with the record complete or absent.

// "Sigterm", "Sigquit".
std::string signal_name(int signal_number) {
  std::string name = "Sig";
  for (const char* c = sigabbrev_np(signal_number); c != nullptr && *c != '\0'; ++c) {
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  }
  return name;
}

// The state letter of process `pid` in /proc ('T' stopped), 0 when it cannot be read.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// A stop from outside is met at once in the lock wait, as at every wait: the run stays stopped,
// also when the lock is let go meanwhile, and goes on to append once it is continued.
TEST_F(FaultTest, AStopInTheLockWaitStopsTheRunAtOnce) {
  TempDir dir;
  const std::string buffer = dir.file("PUFFER");
  expect_success(run_redirected(options_for(dir.path(), "puffer", "Eins")));
  const std::string old = read_file(buffer);
  LockHolder holder(buffer);
  ASSERT_TRUE(holder.held());
  // The kernel drops SIGTSTP sent to an orphaned process group, as a group is where no
  // member's parent is in another group of the same session (under ctest started by a
  // script, say). A session of this process's own, with the run in a group of its own inside
  // it, is not orphaned. (Run from an interactive shell, this process leads a group already,
  // setsid fails, and the shell's session is not orphaned either.)
  ::setsid();
  RunOptions options = options_for(dir.path(), "puffer", "Zwei");
  options.own_process_group = true;
  StartedBinary run(options, false);
  ASSERT_TRUE(StartedBinary::wait_for_open_file(run.pid(), buffer, 10s));
  std::this_thread::sleep_for(100ms);
  run.send_signal(SIGTSTP);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (process_state(run.pid()) != 'T' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (process_state(run.pid()) != 'T') {
    holder.kill_now();
    run.finish();
    GTEST_SKIP() << "the kernel drops a stop sent to an orphaned process group";
  }
  holder.kill_now();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(process_state(run.pid()), 'T');
  EXPECT_EQ(read_file(buffer), old);
  run.send_signal(SIGCONT);
  expect_success(run.finish());
  EXPECT_TRUE(holds_records(read_file(buffer), {"Eins", "Zwei"}));
}

// The signal arrives while the run waits for another copy's lock.
class SignalWhileLocked : public FaultTest,
                          public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(SignalWhileLocked, WaitsForTheCloseAndEndsTheRun) {
  const auto [signal_number, released] = GetParam();
  TempDir dir;
  const std::string buffer = dir.file("PUFFER");
  expect_success(run_redirected(options_for(dir.path(), "puffer", "Eins")));
  const std::string old = read_file(buffer);

  LockHolder holder(buffer);
  ASSERT_TRUE(holder.held());
  StartedBinary run(options_for(dir.path(), "puffer", "Zwei"), false);
  ASSERT_TRUE(StartedBinary::wait_for_open_file(run.pid(), buffer, 20s));
  // Past the open the signals are held back.
  std::this_thread::sleep_for(200ms);
  run.send_signal(signal_number);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.running()) << "the signal was not held back";
  if (released) holder.kill_now();
  const RunResult result = run.finish();

  EXPECT_EQ(result.signal, signal_number) << "exit status " << result.exit_status;
  EXPECT_EQ(result.output.find(kConfirmed), std::string::npos);
  if (released) {
    EXPECT_TRUE(holds_records(read_file(buffer), {"Eins", "Zwei"}));
  } else {
    EXPECT_EQ(read_file(buffer), old);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalWhileLocked,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGHUP, SIGQUIT, SIGUSR1),
                                            ::testing::Bool()),
                         [](const auto& row) {
                           return signal_name(std::get<0>(row.param)) +
                                  (std::get<1>(row.param) ? "LockReleased" : "LockKept");
                         });

// strace holds the run in a system call and the signal comes in there: at the entry of the
// record's only write, or, on a full tmpfs without the reservation, where the put-back cuts
// away the part of the record that fitted.
class SignalDuringTheWrite : public FaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SignalDuringTheWrite, LeavesTheRecordWholeOrAbsent) {
  const bool failing = GetParam();
  if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  MountPoint disk(dir.file("disk"));
  std::string directory = dir.path();
  std::string old;
  if (failing) {
    if (const std::string reason = disk.mount_tmpfs("size=64k"); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    directory = disk.path();
    old = old_bytes(OldBytes::end_mark_and_tail, 4096);
    write_file(disk.file("PUFFER"), old);
    ASSERT_EQ(fill_file_system(disk.file("FILL")), ENOSPC);
  }
  const std::string buffer = directory + "/PUFFER";
  // With the end mark, the first cut is the one before the record, the second the put-back's.
  RunOptions options =
      traced(options_for(directory, "puffer", "MyMail"),
             failing ? std::vector<std::string>{"-e", "trace=fallocate,ftruncate", "-e",
                                                "inject=fallocate:error=EOPNOTSUPP", "-e",
                                                "inject=ftruncate:delay_enter=2000000:when=2"}
                     : std::vector<std::string>{"-e", "trace=pwritev2", "-e",
                                                "inject=pwritev2:delay_enter=1000000:when=1"});
  StartedBinary tracer(options, false);
  const std::optional<pid_t> program = tracer.wait_for_child(KALMORIX_BINARY, 10s);
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(
      StartedBinary::wait_for_system_call(*program, failing ? SYS_ftruncate : SYS_pwritev2, 20s));
  if (failing) {
    // The cut before the record passes at once; the put-back's is held for two seconds.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(StartedBinary::wait_for_system_call(*program, SYS_ftruncate, 1s));
  }
  ::kill(*program, SIGTERM);
  const RunResult result = tracer.finish();

  // strace ends by the signal that ended the program it ran.
  EXPECT_EQ(result.signal, SIGTERM) << "exit status " << result.exit_status;
  EXPECT_EQ(result.output.find(kConfirmed), std::string::npos);
  if (failing) {
    EXPECT_TRUE(read_file(buffer) == old) << read_file(buffer).size() << " bytes";
  } else {
    EXPECT_TRUE(holds_records(read_file(buffer), {"MyMail"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalDuringTheWrite, ::testing::Bool(), [](const auto& row) {
  return std::string(row.param ? "FailingWrite" : "RecordWrite");
});

// ---------------------------------------------------------------------------------------------
// A record that a run began and could not finish. On a full tmpfs without the reservation the
// record's write stops at the page boundary; the run is killed while it is held at the
// put-back, which leaves the old bytes and part of the record. The next run removes that part
// and appends a whole record, also where the old bytes do not end in a line end.

class TornRecord : public FaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TornRecord, IsRemovedByTheNextRun) {
  if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  const bool line_end = GetParam();
  TempDir dir;
  MountPoint disk(dir.file("disk"));
  if (const std::string reason = disk.mount_tmpfs("size=64k"); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const std::string buffer = disk.file("PUFFER");
  std::string old;
  while (old.size() < 4096 - 96) old += "Zeile einer alten Nachricht\r\n";
  old.resize(4096 - 96 - 2);
  old += line_end ? "\r\n" : "..";
  write_file(buffer, old);
  ASSERT_EQ(fill_file_system(disk.file("FILL")), ENOSPC);

  RunOptions options =
      traced(options_for(disk.path(), "puffer", "Eins"),
             {"-e", "trace=fallocate,ftruncate", "-e", "inject=fallocate:error=EOPNOTSUPP", "-e",
              "inject=ftruncate:delay_enter=2000000"});
  StartedBinary tracer(options, false);
  const std::optional<pid_t> program = tracer.wait_for_child(KALMORIX_BINARY, 10s);
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(StartedBinary::wait_for_system_call(*program, SYS_ftruncate, 20s));
  ::kill(*program, SIGKILL);
  tracer.finish();
  const std::string torn = read_file(buffer);
  ASSERT_EQ(torn.size(), 4096u) << "the write did not stop at the page boundary";
  ASSERT_EQ(torn.substr(old.size(), 10), "EMP: Eins\r");

  ASSERT_EQ(::unlink(disk.file("FILL").c_str()), 0);
  expect_success(run_redirected(options_for(disk.path(), "puffer", "Zwei")));
  const std::string bytes = read_file(buffer);
  ASSERT_TRUE(bytes.starts_with(old));
  EXPECT_TRUE(holds_records(bytes.substr(old.size()), {"Zwei"})) << bytes.substr(old.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, TornRecord, ::testing::Bool(), [](const auto& row) {
  return std::string(row.param ? "AfterALineEnd" : "AfterALineWithoutItsEnd");
});

// A shell script appends a line without the lock while the run, which has read the buffer's
// end and found a torn record there, is held before it cuts: the cut would take the line.
TEST(ForeignAppendDuringTheRepair, TheTornRecordAndTheLineStay) {
  if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string buffer = std::filesystem::canonical(dir.path()).string() + "/PUFFER";
  const std::string old =
      "Zeile\r\n" + compose_record("Halb", "19940305120000W+1", "1").substr(0, 90);
  write_file(buffer, old);
  // Only the reads of the buffer itself are traced, and the first of them held at its end.
  RunOptions options = traced(
      options_for(dir.path(), "puffer", "Neu"),
      {"-P", buffer, "-e", "trace=pread64", "-e", "inject=pread64:delay_exit=1500000:when=1"});
  StartedBinary tracer(options, false);
  const std::optional<pid_t> program = tracer.wait_for_child(KALMORIX_BINARY, 10s);
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(StartedBinary::wait_for_system_call(*program, SYS_pread64, 20s));
  ASSERT_EQ(run_tool({"/bin/sh", "-c", "printf 'fremde Zeile\\r\\n' >> \"$0\"", buffer}), 0);
  expect_success(tracer.finish());

  const std::string bytes = read_file(buffer);
  const std::string kept = old + "fremde Zeile\r\n";
  ASSERT_TRUE(bytes.starts_with(kept)) << bytes;
  EXPECT_TRUE(holds_records(bytes.substr(kept.size()), {"Neu"})) << bytes.substr(kept.size());
}

// Programs that append to the buffer without its lock while the run is held at its write:
// their lines and the record all stay whole.
TEST_F(FaultTest, ForeignAppendsDuringTheWriteStay) {
  if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string buffer = dir.file("PUFFER");
  RunOptions options =
      traced(options_for(dir.path(), "puffer", "MyMail"),
             {"-e", "trace=pwritev2", "-e", "inject=pwritev2:delay_enter=1000000:when=1"});
  StartedBinary tracer(options, false);
  const std::optional<pid_t> program = tracer.wait_for_child(KALMORIX_BINARY, 10s);
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(StartedBinary::wait_for_system_call(*program, SYS_pwritev2, 20s));
  ASSERT_EQ(
      run_tool({"/bin/sh", "-c",
                "for i in 1 2 3 4 5 6 7 8; do printf 'Zeile %s\\r\\n' $i >> \"$0\"; done", buffer}),
      0);
  expect_success(tracer.finish());

  std::string lines;
  for (int line = 1; line <= 8; ++line) lines += "Zeile " + std::to_string(line) + "\r\n";
  const std::string bytes = read_file(buffer);
  ASSERT_TRUE(bytes.starts_with(lines)) << bytes.substr(0, 200);
  EXPECT_TRUE(holds_records(bytes.substr(lines.size()), {"MyMail"}));
}

// The position's query after the write fails (EIO from lseek): the record is in the buffer
// once, and where the flush after it fails too, the run puts the buffer back, so that a retry
// gives one record, not two.
TEST_F(FaultTest, APositionThatCannotBeToldDoublesNoRecord) {
  if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  for (const bool flush_fails : {false, true}) {
    SCOPED_TRACE(flush_fails ? "the flush fails too" : "only the position fails");
    TempDir dir;
    const std::string buffer = std::filesystem::canonical(dir.path()).string() + "/PUFFER";
    const std::string old = "Zeile\r\n";
    write_file(buffer, old);
    std::vector<std::string> faults = {
        "-P", buffer, "-e", "trace=lseek,fdatasync", "-e", "inject=lseek:error=EIO"};
    if (flush_fails) faults.insert(faults.end(), {"-e", "inject=fdatasync:error=EIO"});
    const RunResult run = run_redirected(traced(options_for(dir.path(), "puffer", "Eins"), faults));
    if (flush_fails) {
      expect_failure(run, "Device I/O error");
      EXPECT_EQ(read_file(buffer), old);
      expect_success(run_redirected(options_for(dir.path(), "puffer", "Zwei")));
    } else {
      expect_success(run);
    }
    const std::string bytes = read_file(buffer);
    ASSERT_TRUE(bytes.starts_with(old));
    EXPECT_TRUE(holds_records(bytes.substr(old.size()), {flush_fails ? "Zwei" : "Eins"}))
        << bytes.substr(old.size());
  }
}

// A kernel that refuses RWF_APPEND: the record goes out with one O_APPEND write instead.
TEST_F(FaultTest, KernelWithoutTheAppendFlagStillAppends) {
  if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string log = dir.file("strace.log");
  expect_success(run_redirected(
      traced(options_for(dir.path(), "puffer", "MyMail"),
             {"-y", "-e", "trace=pwritev2,write", "-e", "inject=pwritev2:error=EOPNOTSUPP"}, log)));
  EXPECT_TRUE(holds_records(read_file(dir.file("PUFFER")), {"MyMail"}));
  const std::string calls = read_file(log);
  EXPECT_NE(calls.find("PUFFER>, \"EMP: MyMail\\r\\n"), std::string::npos) << calls;
}

// Under the file size limit the run writes nothing at all to the buffer, not even a part of
// the record that it would then have to cut away again.
TEST_F(FaultTest, FileSizeLimitIsMetBeforeAnyWrite) {
  if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string log = dir.file("strace.log");
  // A new buffer, so that no warning pause comes first, under a limit of 0 blocks.
  const RunOptions options =
      traced(size_limited(options_for(dir.path(), "puffer", "MyMail"), 0),
             {"-y", "-e", "trace=write,pwrite64,pwritev2,ftruncate,fallocate"}, log);
  expect_failure(run_redirected(options), "Disk full");
  EXPECT_EQ(read_file(dir.file("PUFFER")), "");
  const std::string calls = read_file(log);
  EXPECT_NE(calls.find("write(1"), std::string::npos) << "nothing traced";
  EXPECT_EQ(calls.find("PUFFER>"), std::string::npos) << calls;
}

// A device cannot be put back, and its write can block for good: a FIFO whose buffer nobody
// empties. The signal ends the run there.
class SignalDuringABlockedDeviceWrite : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringABlockedDeviceWrite, EndsTheRun) {
  TempDir dir;
  const std::string fifo = dir.file("PUFFER");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Opened for reading and writing, it needs no other end; filled, a write to it blocks.
  const int filler = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  fill_until_it_blocks(filler);
  StartedBinary run(options_for(dir.path(), "puffer", "MyMail"), false);
  ASSERT_TRUE(StartedBinary::wait_for_open_file(run.pid(), fifo, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.running());
  run.send_signal(GetParam());
  const bool ended = run.wait_for_end(5s);
  EXPECT_TRUE(ended) << "the run went on writing to the device";
  if (!ended) run.send_signal(SIGKILL);
  const RunResult result = run.finish();
  ::close(filler);
  if (ended) {
    EXPECT_EQ(result.signal, GetParam()) << "exit status " << result.exit_status;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalDuringABlockedDeviceWrite,
                         ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& row) { return signal_name(row.param); });

// Standard output a pipe that nobody empties: the dialogue's write blocks, and a signal still
// ends the run there.
class SignalDuringABlockedOutputWrite : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringABlockedOutputWrite, EndsTheRun) {
  TempDir dir;
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  // The smallest pipe, filled, so that the title's write waits.
  ::fcntl(output[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(::fcntl(output[1], F_SETFL, O_NONBLOCK), 0);
  fill_until_it_blocks(output[1]);
  ASSERT_EQ(::fcntl(output[1], F_SETFL, 0), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0) {
      ::_exit(126);
    }
    exec_binary(KALMORIX_BINARY, {"puffer"}, dir.path(), {"LC_ALL=C.UTF-8"});
  }
  ::close(output[1]);
  std::this_thread::sleep_for(300ms);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the run did not wait";
  ::kill(child, GetParam());
  pid_t reaped = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (reaped == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(output[0]);
  EXPECT_EQ(reaped, child) << "the run went on waiting to write";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << "wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalDuringABlockedOutputWrite,
                         ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& row) { return signal_name(row.param); });

// At the prompt nothing is held: the run ends at once and no buffer is made.
class SignalAtThePrompt : public ::testing::TestWithParam<int> {};

TEST_P(SignalAtThePrompt, EndsTheRunWithoutABuffer) {
  TempDir dir;
  RunOptions options = options_for(dir.path(), "puffer", "");
  options.input.clear();
  StartedBinary run(options, true);
  ASSERT_TRUE(run.wait_for_output(kPrompt, 10s));
  run.send_signal(GetParam());
  // Standard input stays open until the run has ended: only the signal can end it.
  EXPECT_TRUE(run.wait_for_end(10s));
  const RunResult result = run.finish();
  EXPECT_EQ(result.signal, GetParam()) << "exit status " << result.exit_status;
  EXPECT_FALSE(std::filesystem::exists(dir.file("PUFFER")));
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalAtThePrompt, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& row) { return signal_name(row.param); });

// A signal ignored when the run starts (nohup, a background job) stays ignored.
// SIGINT is the break request whatever it was at the start.
TEST(SignalIgnoredAtTheStart, SigintStaysTheBreakRequest) {
  TempDir dir;
  RunOptions options = options_for(dir.path(), "puffer", "");
  options.input.clear();
  options.binary = "/bin/sh";
  options.arguments = {"-c", std::string("trap '' INT; exec ") + KALMORIX_BINARY + " puffer"};
  StartedBinary run(options, true);
  ASSERT_TRUE(run.wait_for_output(kPrompt, 10s));
  run.send_signal(SIGINT);
  EXPECT_TRUE(run.wait_for_output("*Break*", 10s));
  const RunResult result = run.finish();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("PUFFER")));
}

TEST(SignalIgnoredAtTheStart, StaysIgnored) {
  TempDir dir;
  RunOptions options = options_for(dir.path(), "puffer", "");
  options.input.clear();
  options.binary = "/bin/sh";
  options.arguments = {"-c", "trap '' HUP USR1 " + std::to_string(SIGRTMIN) + "; exec " +
                                 KALMORIX_BINARY + " puffer"};
  StartedBinary run(options, true);
  ASSERT_TRUE(run.wait_for_output(kPrompt, 10s));
  run.send_signal(SIGHUP);
  run.send_signal(SIGUSR1);
  run.send_signal(SIGRTMIN);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.running()) << "an ignored signal ended the run";
  run.send_signal(SIGTERM);
  const RunResult result = run.finish();
  EXPECT_EQ(result.signal, SIGTERM) << "exit status " << result.exit_status;
}

// ---------------------------------------------------------------------------------------------
// Memory short at every point of start-up, from a limit under which the binary cannot even be
// loaded to one under which the whole run fits.

TEST(MemoryShortage, EveryLimitEndsInAStopNeverASignal) {
#ifdef KALMORIX_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  constexpr std::uint64_t kStep = 16 * 1024;
  constexpr std::uint64_t kHighest = 64 * 1024 * 1024;
  constexpr int kSuccessesToEnd = 8;
  TempDir dir;
  const std::string buffer = dir.file("PUFFER");
  int successes = 0;
  int setup_failures = 0;
  std::uint64_t first_success = 0;
  for (std::uint64_t limit = 1024 * 1024; limit <= kHighest && successes < kSuccessesToEnd;
       limit += kStep) {
    SCOPED_TRACE("limit " + std::to_string(limit / 1024) + " KiB");
    RunOptions options = options_for(dir.path(), "puffer", "MyMail");
    options.address_space_limit = limit;
    const RunResult run = run_redirected(options);
    const std::string bytes = read_file(buffer);
    std::filesystem::remove(buffer);
    ASSERT_EQ(run.signal, 0) << tail_of(run.output);
    if (run.exit_status == 127 && run.output.empty()) continue;  // the loader gave up first
    if (run.exit_status == 255 && run.output == "Out of memory") {
      ++setup_failures;
      continue;
    }
    if (run.exit_status == 255) {
      const bool reported =
          run.output.find("\r\nOut of memory in module KALMORIX") != std::string::npos ||
          run.output.find("\r\nOut of string space in module KALMORIX") != std::string::npos;
      EXPECT_TRUE(reported) << tail_of(run.output);
      EXPECT_TRUE(bytes.empty() || holds_records(bytes, {"MyMail"})) << bytes.size() << " bytes";
      continue;
    }
    ASSERT_EQ(run.exit_status, 0) << tail_of(run.output);
    EXPECT_NE(run.output.find(kConfirmed), std::string::npos) << tail_of(run.output);
    EXPECT_TRUE(holds_records(bytes, {"MyMail"}));
    if (successes++ == 0) first_success = limit;
  }
  EXPECT_EQ(successes, kSuccessesToEnd) << "no limit up to " << kHighest << " bytes was enough";
  EXPECT_GT(first_success, 1024u * 1024u) << "the sweep began above the least the run needs";
  RecordProperty("least_kib_for_a_whole_run", static_cast<int>(first_success / 1024));
  RecordProperty("limits_ending_in_the_setup_failure", setup_failures);
}

// Memory short while the buffer's directory is walked: the run fails with "Out of memory" and
// never goes on by the shaped name, which would create PUFFER beside the buffer puffer. The
// listing keeps no entry, so the kernel's own shortage in it (getdents64 answering ENOMEM) is
// injected; every address-space limit up to the first that suffices must leave no second file
// either.
TEST(MemoryShortage, AFailedListingCreatesNoSecondFile) {
#ifdef KALMORIX_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  constexpr std::uint64_t kStep = 8 * 1024;
  constexpr std::uint64_t kHighest = 64 * 1024 * 1024;
  TempDir dir;
  for (int i = 0; i < 3000; ++i)
    write_file(dir.file("entry-" + std::to_string(i) + "-of-many"), "");
  const std::string buffer = dir.file("puffer");
  const std::string old = "Alter Inhalt\r\n";
  bool succeeded = false;
  for (std::uint64_t limit = 1024 * 1024; limit <= kHighest && !succeeded; limit += kStep) {
    SCOPED_TRACE("limit " + std::to_string(limit / 1024) + " KiB");
    write_file(buffer, old);
    RunOptions options = options_for(dir.path(), "puffer", "MyMail");
    options.address_space_limit = limit;
    const RunResult run = run_redirected(options);
    ASSERT_EQ(run.signal, 0) << tail_of(run.output);
    ASSERT_FALSE(std::filesystem::exists(dir.file("PUFFER"))) << tail_of(run.output);
    const std::string bytes = read_file(buffer);
    if (run.exit_status == 0) {
      succeeded = true;
      EXPECT_TRUE(holds_records(bytes.substr(old.size()), {"MyMail"}));
      continue;
    }
    EXPECT_TRUE(bytes == old || holds_records(bytes.substr(old.size()), {"MyMail"}));
  }
  EXPECT_TRUE(succeeded) << "no limit up to " << kHighest << " bytes was enough";
  if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  write_file(buffer, old);
  const RunResult run =
      run_redirected(traced(options_for(dir.path(), "puffer", "MyMail"),
                            {"-e", "trace=getdents64", "-e", "inject=getdents64:error=ENOMEM"}));
  // At the existence test, which walks and lists the directory.
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_TRUE(run.output.ends_with("\r\nOut of memory in module KALMORIX at address 1F3A:00A4\r\n"))
      << tail_of(run.output);
  EXPECT_FALSE(std::filesystem::exists(dir.file("PUFFER")));
  EXPECT_EQ(read_file(buffer), old);
}

// --- No byte into the buffer through a standard stream ------------------------------------

// `command` run by sh in `directory`, "$0" the binary, with the answer on standard input and
// the shell's standard output a pipe (run.output) to redirect to.
RunResult run_shell(const std::string& directory, const std::string& command) {
  RunOptions options = options_for(directory, "", "MyMail");
  options.binary = "/bin/sh";
  options.arguments = {"-c", command, KALMORIX_BINARY};
  // The leak checker of a sanitizer build refuses to run under a tracer, and fails the run.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.environment.push_back("ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                                ":detect_leaks=0");
  return run_redirected(options);
}

// A walk that fails, or an entry whose object cannot be had, with standard output appended
// to the buffer (standard error the pipe): the run cannot tell whether standard output is the
// buffer, so nothing at all goes there, and the report goes to standard error.
TEST(StandardOutputThatMayBeTheBuffer, GetsNoByteWhenTheWalkFails) {
  if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  const std::string old = "EMP: OLD\r\n";
  const std::string strace = "exec " + strace_path() + " -f -qq -o /dev/null -e ";
  // The place of the first `call` whose line holds `needle` among the run's calls of its kind.
  const auto place_of = [&](const std::string& call, const std::string& needle) {
    TempDir dir;
    write_file(dir.file("PUFFER"), old);
    const std::string log = dir.file("log");
    run_shell(dir.path(), "exec " + strace_path() + " -f -qq -o " + log + " -e trace=" + call +
                              " \"$0\" puffer 2>&1 >>PUFFER");
    std::size_t at = 0;
    std::size_t line_start = 0;
    const std::string lines = read_file(log);
    while (line_start < lines.size()) {
      const std::size_t end = lines.find('\n', line_start);
      const std::string line = lines.substr(line_start, end - line_start);
      if (line.find(call + "(") != std::string::npos) {
        ++at;
        if (line.find(needle) != std::string::npos) return std::to_string(at);
      }
      line_start = end == std::string::npos ? lines.size() : end + 1;
    }
    ADD_FAILURE() << "no " << call << " with " << needle;
    return std::string("0");
  };
  // The walk's open of the working directory, and the lookup of the buffer's own entry.
  const std::string open_of_the_directory = place_of("openat", "O_DIRECTORY");
  const std::string stat_of_the_entry = place_of("newfstatat", "\"PUFFER\"");
  struct Case {
    const char* what;
    std::string command;
    const char* report;
  };
  // clang-format off
  const Case cases[] = {
      {"no descriptor for the directory",
       strace + "trace=openat -e inject=openat:error=EMFILE:when=" + open_of_the_directory +
           " \"$0\" puffer 2>&1 >>PUFFER",
       "Too many files"},
      {"the listing's device", strace + "inject=getdents64:error=EIO \"$0\" puffer 2>&1 >>PUFFER",
       "Device I/O error"},
      {"the listing's memory",
       strace + "inject=getdents64:error=ENOMEM \"$0\" puffer 2>&1 >>PUFFER", "Out of memory"},
      {"the working directory",
       strace + "inject=getcwd:error=ENOENT \"$0\" puffer 2>&1 >>PUFFER", "Device unavailable"},
      {"the entry's lookup",
       strace + "trace=newfstatat -e inject=newfstatat:error=EIO:when=" + stat_of_the_entry +
           " \"$0\" puffer 2>&1 >>PUFFER",
       "Device I/O error"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("PUFFER"), old);
    const RunResult run = run_shell(dir.path(), c.command);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.output,
              "\r\n" + std::string(c.report) + " in module KALMORIX at address 1F3A:00A4\r\n");
    EXPECT_EQ(read_file(dir.file("PUFFER")), old);
  }
}

// Standard error the buffer as well (`&>> PUFFER`, `>> PUFFER 2>&1`): the report goes to
// neither stream; without a terminal (setsid) it goes nowhere, and the status still says 255.
TEST(StandardOutputThatMayBeTheBuffer, StandardErrorThatIsTheBufferGetsNoReport) {
  const std::string old = "EMP: OLD\r\n";
  for (const char* redirection : {">>PUFFER 2>&1", ">>PUFFER 2>>PUFFER"}) {
    SCOPED_TRACE(redirection);
    TempDir dir;
    write_file(dir.file("PUFFER"), old);
    const RunResult run =
        run_shell(dir.path(), "setsid -w \"$0\" puffer " + std::string(redirection) + "; echo $?");
    EXPECT_EQ(run.output, "255\n");
    EXPECT_EQ(read_file(dir.file("PUFFER")), old);
  }
  // Standard error elsewhere still gets it.
  TempDir dir;
  write_file(dir.file("PUFFER"), old);
  const RunResult run = run_shell(dir.path(), "exec \"$0\" puffer >>PUFFER 2>&1 2>ERR");
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(read_file(dir.file("ERR")), report("Permission denied"));
  EXPECT_EQ(read_file(dir.file("PUFFER")), old);
}

// Memory short at start-up, with standard output appended to the buffer: "Out of memory" goes
// to standard error, never into the buffer, at every limit.
TEST(StandardOutputThatMayBeTheBuffer, GetsNoByteWhenMemoryRunsOutAtStartUp) {
#ifdef KALMORIX_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  constexpr std::uint64_t kStep = 8 * 1024;
  constexpr std::uint64_t kHighest = 64 * 1024 * 1024;
  constexpr int kRefusalsToEnd = 8;
  const std::string old = "EMP: OLD\r\n";
  TempDir dir;
  int setup_failures = 0;
  int refusals = 0;
  for (std::uint64_t limit = 1024 * 1024; limit <= kHighest && refusals < kRefusalsToEnd;
       limit += kStep) {
    SCOPED_TRACE("limit " + std::to_string(limit / 1024) + " KiB");
    write_file(dir.file("PUFFER"), old);
    const RunResult run =
        run_shell(dir.path(), "exec 2>&1 >>PUFFER; ulimit -v " + std::to_string(limit / 1024) +
                                  "; exec \"$0\" puffer");
    ASSERT_EQ(run.signal, 0) << tail_of(run.output);
    EXPECT_EQ(read_file(dir.file("PUFFER")), old);
    if (run.exit_status != 255) continue;  // the shell or the loader gave up first
    if (run.output == "Out of memory") ++setup_failures;
    if (run.output == report("Permission denied")) ++refusals;
  }
  EXPECT_EQ(refusals, kRefusalsToEnd) << "no limit up to " << kHighest << " bytes was enough";
  EXPECT_GT(setup_failures, 0) << "no limit ran out of memory at start-up";
}

}  // namespace
}  // namespace kalmorix
