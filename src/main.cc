#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line.h"
#include "file_names.h"
#include "host.h"
#include "posix_file_system.h"
#include "posix_host.h"
#include "posix_process.h"
#include "program.h"

namespace {

kalmorix::PosixScreen* g_screen = nullptr;
kalmorix::PosixProcess* g_process = nullptr;

// Memory has run out where the run cannot report it otherwise: the set-up failure, made
// without allocating.
[[noreturn]] void stop_for_memory() {
  if (g_screen != nullptr && g_process != nullptr) {
    std::_Exit(kalmorix::stop_on_setup_failure(*g_process, *g_screen,
                                               kalmorix::SetupFailure::out_of_memory));
  }
  std::_Exit(255);
}

// With no exception in flight, the runtime could not make the one being thrown: memory has
// run out. Any other cause is a fault of the program: reported on standard error, and the
// terminal goes back before the abort, which meets no handler.
[[noreturn]] void on_terminate() {
  if (abi::__cxa_current_exception_type() == nullptr) stop_for_memory();
  const char* what = "(of an unknown type)";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    stop_for_memory();
  } catch (const std::exception& exception) {
    what = exception.what();
  } catch (...) {
  }
  if (g_process != nullptr) g_process->undo_setup();
  const std::string_view parts[] = {"kalmorix: uncaught exception: ", what, "\n"};
  for (const std::string_view part : parts) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, part.data(), part.size());
  }
  std::abort();
}

// The version on standard output; false when it could not be written whole (a full disk),
// which is not the success that status 0 would claim.
bool print_version() {
  const std::string text = kalmorix::version_text();
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The runtime's default handler of an uncaught exception names its type with a demangler as
// large as the rest of the program, and every page of it counts in each run's memory (the
// kernel maps a binary's pages around each one touched). With the runtime linked in, this
// definition keeps it out; on_terminate replaces it from the start all the same.
namespace __gnu_cxx {
void __verbose_terminate_handler() { on_terminate(); }
}  // namespace __gnu_cxx

int main(int argc, char** argv) {
  using namespace kalmorix;
  // First of all: a pipe or file opened later must never become standard input or output.
  const bool standard_descriptors = open_closed_standard_descriptors();
  // Before anything allocates: until the main routine begins, a failed allocation ends the
  // run at once (the main routine then hands its failures to the failure stop).
  std::set_new_handler(stop_for_memory);
  std::set_terminate(on_terminate);
  // Read once for the screen and the file system: descriptor 1 keeps its file for the run.
  const std::optional<struct stat> standard_output = descriptor_status(STDOUT_FILENO);
  PosixProcess process;
  PosixScreen screen(process.terminal(), process.signals(), standard_output);
  g_screen = &screen;
  g_process = &process;
  if (!standard_descriptors) {
    return stop_on_setup_failure(process, screen, SetupFailure::initialization);
  }
  try {
    CommandLine line =
        read_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (line.request == CommandLine::Request::version) {
      return print_version() ? 0 : 255;
    }
    process.set_arguments(std::move(line.arguments));
    if (!process.set_up()) {
      return stop_on_setup_failure(process, screen, SetupFailure::initialization);
    }
    PosixKeyboard keyboard(process.terminal(), process.signals());
    PosixClock clock(process.signals());
    PosixFileSystem files(standard_output, process.signals());
    Host host{files, screen, keyboard, clock, process};
    const TerminalCharset charset = terminal_charset_from_environment();
    if (charset.is_utf8()) set_name_characters(NameCharacters::utf8);
    return run_program(host, charset);
  } catch (const std::bad_alloc&) {
    // Before the main routine: not even the command tail fits.
    return stop_on_setup_failure(process, screen, SetupFailure::out_of_memory);
  }
}
