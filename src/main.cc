#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "posix_file_system.h"
#include "posix_host.h"
#include "posix_process.h"
#include "program.h"

int main(int argc, char** argv) {
  using namespace kalmorix;
  // First of all: a pipe or file opened later must never become standard input or output.
  const bool standard_descriptors = open_closed_standard_descriptors();
  PosixScreen screen;
  PosixProcess process;
  if (!standard_descriptors) {
    return stop_on_setup_failure(process, screen, SetupFailure::initialization);
  }
  try {
    process.set_arguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!process.set_up()) {
      return stop_on_setup_failure(process, screen, SetupFailure::initialization);
    }
    PosixKeyboard keyboard;
    PosixClock clock;
    PosixFileSystem files;
    Host host{files, screen, keyboard, clock, process};
    return run_program(host, terminal_charset_from_environment());
  } catch (const std::bad_alloc&) {
    // Before the main routine: not even the command tail fits.
    return stop_on_setup_failure(process, screen, SetupFailure::out_of_memory);
  }
}
