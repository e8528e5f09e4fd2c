/*
 * Sets up real Linux conditions for tests: mounts, full file systems, inode flags, locks held by
 * another process, and a started program that can be watched and signalled. Mounting functions
 * return an empty string on success and otherwise the reason, while fill_file_system and
 * change_inode_flags return an errno. LockHolder and StartedBinary each own a forked child, which
 * their destructors kill and reap unless that is already done. Entering the private mount
 * namespace before mounting keeps the mounts out of the rest of the system.
 */
#include "fault_tools.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kalmorix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{10};

// Calls `done` every kPollInterval until it holds or `limit` has passed.
template <typename Done>
bool poll_until(std::chrono::milliseconds limit, Done done) {
  // The condition is tested before the deadline, so even a limit of 0 gets one check.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// A file that cannot be opened, such as that of a process that has ended, gives an empty string,
// which the pollers below take as no match yet.
std::string read_proc_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

// The directories of PATH are tried first, in order, then the fixed ones. An empty string means
// the tool was not found.
std::string find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Root's tools may lie outside an ordinary user's PATH.
  std::string directories = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream list(directories);
  for (std::string directory; std::getline(list, directory, ':');) {
    if (directory.empty()) continue;
    const std::string candidate = directory + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Returns the tool's exit status, 127 when it could not be executed, and -1 when the fork failed
// or a signal ended the tool. The first argument is the program, so the list must not be empty.
int run_tool(const std::vector<std::string>& arguments) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      // execvp wants pointers to non-const characters but does not change them.
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  reap(child, status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The static makes this happen once per process: later calls get the first answer, a failure
// included.
bool enter_private_mount_namespace() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Mounts made here must not propagate back to the namespace we came from.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return entered;
}

MountPoint::MountPoint(std::string directory) : path_(std::move(directory)) {
  std::filesystem::create_directories(path_);
}

MountPoint::~MountPoint() {
  if (!mounted_) return;
  // A process that still holds a file there keeps a lazy unmount alive until it lets go.
  if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
}

std::string MountPoint::mount_tmpfs(const std::string& options) {
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return "mounting a tmpfs failed: " + std::string(std::strerror(errno));
  }
  mounted_ = true;
  return "";
}

std::string MountPoint::bind_read_only(const std::string& source) {
  if (::mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "a bind mount failed: " + std::string(std::strerror(errno));
  }
  // Set before the remount, so that the destructor removes the bind mount even when making it
  // read-only fails.
  mounted_ = true;
  // Linux ignores MS_RDONLY in the call that creates a bind mount, so a second call has to apply
  // it.
  if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return "remounting the bind mount read-only failed: " + std::string(std::strerror(errno));
  }
  return "";
}

std::string MountPoint::mount_ext2_image(const std::string& image, unsigned kibibytes) {
  const std::string mkfs = find_tool("mkfs.ext2");
  const std::string mount = find_tool("mount");
  if (mkfs.empty() || mount.empty()) return "mkfs.ext2 or mount is not installed";
  // truncate() needs an existing file, so an empty one is made first and then extended with zeros;
  // 512 kibibytes give 524288 bytes, or 512 blocks of 1024.
  std::ofstream(image, std::ios::binary | std::ios::trunc).close();
  if (::truncate(image.c_str(), static_cast<off_t>(kibibytes) * 1024) != 0) {
    return "cannot make the image file";
  }
  // -F lets mkfs work on a regular file instead of a device, and -m 0 sets no blocks aside for
  // root, so that root runs out of space no later than anyone else.
  if (run_tool({mkfs, "-q", "-F", "-b", "1024", "-m", "0", image}) != 0) {
    return "mkfs.ext2 failed";
  }
  if (run_tool({mount, "-o", "loop", image, path_}) != 0) {
    return "mounting an image through a loop device failed (no loop devices here?)";
  }
  mounted_ = true;
  return "";
}

// Writes zeros to `path` until the file system refuses them and leaves the file there to hold the
// space. ENOSPC is thus the result of a successful fill; another errno means that it stopped
// early.
int fill_file_system(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  static const std::vector<char> zeros(64 * 1024, '\0');
  std::size_t chunk = zeros.size();
  int error = 0;
  for (;;) {
    const ssize_t written = ::write(fd, zeros.data(), chunk);
    if (written > 0) continue;
    if (written < 0 && errno == EINTR) continue;
    error = written < 0 ? errno : ENOSPC;
    // Smaller pieces take up what a whole chunk no longer fits into.
    if (error != ENOSPC || chunk == 1) break;
    // The size halves from 65536 down to 1 and never grows again, so the loop ends only when not
    // even a single byte fits.
    chunk /= 2;
  }
  ::close(fd);
  return error;
}

std::uint64_t block_size_of(const std::string& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) throw std::runtime_error("statvfs failed");
  return status.f_bsize;
}

int change_inode_flags(const std::string& path, int flags, bool set) {
  // Read access is enough to change the flags, and a file that is already immutable could not be
  // opened for writing. O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  int current = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &current) != 0) {
    error = errno;
  } else {
    // The current flags are read first so that the others survive: clearing binary 0001 from 0101
    // leaves 0100.
    current = set ? (current | flags) : (current & ~flags);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &current) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

// The lock is taken in a child process, which reports success or failure as one byte. The
// constructor blocks on that byte, so the outcome is settled when it returns; if someone else has
// the lock, it waits for them.
LockHolder::LockHolder(const std::string& path, LockKind kind) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only the report pipe stays open: no pipe of the test may be kept alive by this child.
    ::close(ready[0]);
    // With the report pipe at 5, this closes 3 and 4 and the next call closes 6 and up. At 3 there
    // is nothing below to close, and close_range rejects a range whose end lies before its start.
    if (ready[1] > 3) ::close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(ready[1]) + 1, ~0u, 0);
    char result = '0';
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && kind == LockKind::ofd) {
      // A length of 0 locks to the end of the file however far it grows. The zeroed l_pid matters
      // too, as the kernel refuses these lock calls otherwise.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 0;
      lock.l_len = 0;
      if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0) result = '1';
    } else if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
      result = '1';
    }
    [[maybe_unused]] const ssize_t ignored = ::write(ready[1], &result, 1);
    // The lock lasts only as long as the child's descriptor, so the child stays here until it is
    // killed and never runs on into the test's code.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Stays '0' when the child dies before reporting: the parent has closed its own write end, so
  // the read then meets the end of the pipe.
  char result = '0';
  while (::read(ready[0], &result, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  held_ = result == '1';
}

LockHolder::~LockHolder() { kill_now(); }

void LockHolder::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The child's descriptors are closed by the time it can be reaped, so the lock is free when this
  // returns. The reset pid_ turns later calls, the destructor's included, into no-ops.
  reap(pid_, status);
  pid_ = -1;
  held_ = false;
}

StartedBinary::StartedBinary(const RunOptions& options, bool keep_input_open) {
  int in_pipe[2];
  int out_pipe[2];
  // The copies made by dup2 do not inherit O_CLOEXEC, so just these outlive the exec. If the
  // program kept the write end of its own input, it would never see that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (options.own_process_group) ::setpgid(0, 0);
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    exec_binary(options.binary, options.arguments, options.directory, options.environment);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  input_ = in_pipe[1];
  output_ = out_pipe[0];
  write_input(input_, options.input);
  if (!keep_input_open) {
    ::close(input_);
    input_ = -1;
  }
}

StartedBinary::~StartedBinary() {
  if (finished_) return;
  ::kill(pid_, SIGKILL);
  finish();
}

void StartedBinary::send_signal(int signal_number) const { ::kill(pid_, signal_number); }

// Searches everything read so far, not just new output: text that came earlier matches at once,
// and a match split between two reads is still found.
bool StartedBinary::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (output_text_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{output_, POLLIN, 0};
    const int count = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the output has ended
    output_text_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool StartedBinary::wait_for_open_file(pid_t pid, const std::string& path,
                                       std::chrono::milliseconds limit) {
  std::error_code error;
  // The links in /proc show resolved absolute paths, so the wanted one is resolved as well; the
  // weak form accepts a file that does not exist yet.
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, error);
  const std::string fd_directory = "/proc/" + std::to_string(pid) + "/fd";
  return poll_until(limit, [&] {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fd_directory, ignored)) {
      if (std::filesystem::read_symlink(entry.path(), ignored) == wanted) return true;
    }
    return false;
  });
}

bool StartedBinary::wait_for_system_call(pid_t pid, long number, std::chrono::milliseconds limit) {
  const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
  // The file begins with the number of the call the process is blocked in. The trailing space
  // keeps 7 from matching 73, and a process that is running shows a word there instead.
  const std::string wanted = std::to_string(number) + " ";
  return poll_until(limit, [&] { return read_proc_text(file).starts_with(wanted); });
}

std::optional<pid_t> StartedBinary::wait_for_child(const std::string& program,
                                                   std::chrono::milliseconds limit) const {
  std::error_code error;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(program, error);
  const std::string file =
      "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
  std::optional<pid_t> found;
  poll_until(limit, [&] {
    std::istringstream children(read_proc_text(file));
    for (pid_t child = 0; children >> child;) {
      std::error_code ignored;
      const std::string exe = "/proc/" + std::to_string(child) + "/exe";
      // Between fork and exec a child still shows its parent's program, so a match means that the
      // exec has happened. If several children match, the last one listed is returned.
      if (std::filesystem::read_symlink(exe, ignored) == wanted) found = child;
    }
    return found.has_value();
  });
  return found;
}

bool StartedBinary::running() const {
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so that finish() can still collect its status. With
  // WNOHANG, si_pid stays 0 while the child runs.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

bool StartedBinary::wait_for_end(std::chrono::milliseconds limit) const {
  return poll_until(limit, [&] { return !running(); });
}

// Gives the result once; a further call returns a default RunResult.
RunResult StartedBinary::finish() {
  RunResult result;
  if (finished_) return result;
  finished_ = true;
  // A program that reads its input to the end would otherwise never finish, and the loop below
  // would wait for it forever.
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  char buffer[4096];
  // The output is drained before the child is reaped, since a program blocked on a full pipe could
  // not exit. The end comes only when every process holding the write end has closed it, children
  // of the program included.
  for (;;) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n > 0) {
      output_text_.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(output_);
  output_ = -1;
  int status = 0;
  reap(pid_, status);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Includes what wait_for_output() had already read.
  result.output = output_text_;
  return result;
}

}  // namespace kalmorix
