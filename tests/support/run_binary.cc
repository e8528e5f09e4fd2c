/*
 * Starts programs as child processes for the tests and checks the bytes they leave behind.
 * run_redirected joins a child to two pipes, feeds it all its input, then drains its output and
 * turns the wait status into a RunResult. After the fork the child goes through exec_binary, which
 * either becomes the program or ends with _exit, so it never returns into the test. The remaining
 * helpers prepare what a run needs (a directory, a copy of the binary, a locale) or compare a file
 * with the records expected in it.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "buffer_record.h"
#include "build_settings.h"

namespace kalmorix {

// mkdtemp replaces the six X in place, so the pattern must be a writable string. An empty TMPDIR
// counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kalmorix-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_input(int fd, const std::string& input) {
  // A run that stops before it reads (a bad name) closes the pipe with the input unread: that
  // is the run's business, not a reason for the test to die of SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Ends on EPIPE too, which the ignored SIGPIPE turns into a plain write error.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

void exec_binary(const std::string& binary, const std::vector<std::string>& arguments,
                 const std::string& directory, const std::vector<std::string>& environment,
                 std::optional<std::uint64_t> address_space_limit) {
  // _exit skips the atexit handlers inherited from the test process; one of them would delete the
  // shared directory of binary copies.
  if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
  ::signal(SIGPIPE, SIG_DFL);  // as a shell hands it on
  for (const std::string& setting : environment) {
    // Split at the first '=' only: "A=b=c" sets A to "b=c", and "TERM=" sets an empty value.
    const auto equals = setting.find('=');
    ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
  }
  // The pointers borrow from `binary` and `arguments`, which outlive the execv.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  if (address_space_limit) {
    const rlimit limit{*address_space_limit, *address_space_limit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
  }
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

std::string binary_for_every_user(const std::string& binary) {
  // One copy per binary for the whole test process, in a directory of its own that every user
  // may enter, removed with it at the end.
  static std::map<std::string, std::string> copies;
  static TempDir* directory = nullptr;
  if (const auto found = copies.find(binary); found != copies.end()) return found->second;
  if (directory == nullptr) {
    // mkdtemp makes the directory with mode 0700, hence the chmod before another user can enter
    // it.
    directory = new TempDir();
    std::atexit([] { delete directory; });
    if (::chmod(directory->path().c_str(), 0755) != 0) {
      throw std::runtime_error("chmod failed: " + directory->path());
    }
  }
  // The count in front keeps apart binaries of the same file name from different directories:
  // "0-kalmorix", then "1-kalmorix".
  const std::string copy = directory->file(std::to_string(copies.size()) + "-" +
                                           std::filesystem::path(binary).filename().string());
  std::filesystem::copy_file(binary, copy);
  if (::chmod(copy.c_str(), 0755) != 0) throw std::runtime_error("chmod failed: " + copy);
  copies.emplace(binary, copy);
  return copy;
}

RunResult run_redirected(const RunOptions& options) {
  // Another user may not reach the build tree (a clone in a 0700 home directory).
  const std::string binary = options.user ? binary_for_every_user(options.binary) : options.binary;
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec drops the original pipe ends at the exec, while the dup2 copies on 0 and 1 stay
  // open. Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    // The child stops after its exec, before the loader has run; refused, it runs untraced.
    if (options.measure_peak) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    if (options.user) {
      const auto id = static_cast<uid_t>(*options.user);
      // The order matters: after setuid the process no longer has the privilege to change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(126);
    }
    exec_binary(binary, options.arguments, options.directory, options.environment,
                options.address_space_limit);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // All input is written before any output is read, so a child that fills its output pipe while
  // input is still unread would block both sides.
  write_input(in_pipe[1], options.input);
  ::close(in_pipe[1]);

  RunResult result;
  int status = 0;
  if (options.measure_peak) {
    // A traced child stops at its exit with its memory still there; its output waits in the
    // pipe meanwhile.
    bool traced = false;
    // Each stop is handled and the child continued; the loop ends once waitpid reports the real
    // end, which leaves the final `status` for the code below.
    for (;;) {
      const pid_t waited = ::waitpid(child, &status, 0);
      if (waited < 0 && errno == EINTR) continue;
      if (waited != child || !WIFSTOPPED(status)) break;
      int deliver = 0;
      // The first SIGTRAP is the stop after the exec. It belongs to the tracing, so `deliver`
      // stays 0 and the child never sees it.
      if (!traced && WSTOPSIG(status) == SIGTRAP) {
        traced = ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                          reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)) == 0;
      } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        std::ifstream proc_status("/proc/" + std::to_string(child) + "/status");
        for (std::string line; std::getline(proc_status, line);) {
          // Skips the 6 characters of "VmHWM:"; stol passes over the blanks and stops before the
          // unit.
          if (line.starts_with("VmHWM:")) result.peak_kib = std::stol(line.substr(6));
        }
      } else {
        // Any other signal was meant for the child and would be lost if not passed on here.
        deliver = WSTOPSIG(status);
      }
      ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(out_pipe[0]);
  // A measured child was already reaped in the loop above.
  while (!options.measure_peak && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

bool make_locale(const std::string& directory, const std::string& source,
                 const std::string& charmap) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // The slash in the path makes localedef write a directory there instead of adding to the
    // system's locale archive.
    const std::string target = directory + "/" + source + "." + charmap;
    ::execlp("localedef", "localedef", "-i", source.c_str(), "-f", charmap.c_str(), target.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

RecordShape record_shape(const std::string& board_name, const std::string& stamp) {
  // With an empty number the MID line ends where the number goes.
  const std::string record = compose_record(board_name, stamp, "");
  const std::string mid = std::string("\r\nMID: ") + SENDER_NODE + " ";
  // The last match is taken, and `at` lands just after the blank, so the number fits exactly
  // between the two parts.
  const std::size_t at = record.rfind(mid) + mid.size();
  return {record.substr(0, at), record.substr(at)};
}

bool holds_records(const std::string& bytes, const std::vector<std::string>& boards) {
  std::size_t at = 0;
  for (const std::string& board : boards) {
    // The stamp is the date of the run: take it from the record and check its form.
    const std::string head = "EMP: " + board + "\r\n";
    // `at` never passes the end, since it advances only over matched bytes; a missing record
    // compares as empty and fails.
    if (bytes.compare(at, head.size(), head) != 0) return false;
    const std::size_t eda = bytes.find("EDA: ", at);
    if (eda == std::string::npos) return false;
    // Eight characters of date, whose content is not checked, then the nine of the fixed time and
    // zone.
    const std::string stamp = bytes.substr(eda + 5, 17);
    if (stamp.size() != 17 || stamp.substr(8) != "120000W+1") return false;
    const RecordShape shape = record_shape(board, stamp);
    if (bytes.compare(at, shape.before_number.size(), shape.before_number) != 0) return false;
    at += shape.before_number.size();
    std::size_t digits = 0;
    while (at + digits < bytes.size() &&
           std::isxdigit(static_cast<unsigned char>(bytes[at + digits])) &&
           !std::islower(static_cast<unsigned char>(bytes[at + digits]))) {
      ++digits;
    }
    // One to eight upper-case hexadecimal digits without a leading zero: "1A2F" passes, "01A" and
    // "1a2f" do not.
    if (digits == 0 || digits > 8 || bytes[at] == '0') return false;
    at += digits;
    if (bytes.compare(at, shape.after_number.size(), shape.after_number) != 0) return false;
    at += shape.after_number.size();
  }
  // Bytes after the last record fail; with no boards, only empty `bytes` pass.
  return at == bytes.size();
}

}  // namespace kalmorix
