// Runs the real kalmorix binary with both standard handles redirected, for end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Defined in a build under AddressSanitizer: its runtime needs address space that a run's
// memory limits do not give, and its allocator keeps freed memory.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KALMORIX_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KALMORIX_ADDRESS_SANITIZER 1
#endif

namespace kalmorix {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunOptions {
  std::vector<std::string> arguments;
  std::string input;      // standard input, from a pipe that closes after these bytes
  std::string directory;  // the working directory; the caller's when empty
  std::vector<std::string> environment;  // NAME=VALUE pairs added to (or replacing) ours
  std::string binary = KALMORIX_BINARY;
  // Run as this user id (its group id the same), switched to by a root parent; as ourselves
  // when unset. That user runs a copy of `binary` in a directory every user can reach.
  std::optional<unsigned> user;
  // The address-space limit (RLIMIT_AS) in bytes that the binary starts under.
  std::optional<std::uint64_t> address_space_limit;
  // Traced to its exit for its peak resident set size (the kernel's VmHWM, exact where the
  // wait's own figure is not). Its standard output must then fit in a pipe (64 KiB).
  bool measure_peak = false;
  // In a process group of its own (StartedBinary only), so that a stop signal reaches it
  // where the caller's group would be orphaned.
  bool own_process_group = false;
};

struct RunResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string output;  // everything written to standard output
  long peak_kib = -1;  // with measure_peak: -1 where tracing is refused
};

RunResult run_redirected(const RunOptions& options);

// A copy of `binary` that every user may execute, in a directory every user may enter: made
// once per test process.
std::string binary_for_every_user(const std::string& binary);

// Writes a run's standard input into the pipe that feeds it; the answer is short, so the pipe
// takes it whole before the child reads a byte. A run that never reads it is no failure here.
void write_input(int fd, const std::string& input);

// For a child after fork: enters `directory` (when not empty), adds the NAME=VALUE
// `environment`, and executes `binary` with `arguments`, under `address_space_limit` when
// given (set last, so that nothing here has to allocate under it). Exits 126 or 127 when it
// cannot.
[[noreturn]] void exec_binary(const std::string& binary, const std::vector<std::string>& arguments,
                              const std::string& directory,
                              const std::vector<std::string>& environment,
                              std::optional<std::uint64_t> address_space_limit = std::nullopt);

// Compiles the system's locale `source` ("de_DE") in `charmap` ("ISO-8859-1") with localedef
// into `directory`, for LOCPATH=directory and LC_ALL=source.charmap; false when localedef or
// its sources are missing.
bool make_locale(const std::string& directory, const std::string& source,
                 const std::string& charmap);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// The record that the binary writes for a board name, its message number left out: the
// bytes before and after the number.
struct RecordShape {
  std::string before_number;
  std::string after_number;
};
RecordShape record_shape(const std::string& board_name, const std::string& stamp);
// Whether `bytes` are exactly a sequence of well-formed records for `boards`, in order.
bool holds_records(const std::string& bytes, const std::vector<std::string>& boards);

}  // namespace kalmorix
