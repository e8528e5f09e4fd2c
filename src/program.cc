#include "program.h"

#include <cstddef>
#include <new>
#include <optional>

#include "console.h"
#include "dialogue.h"
#include "failures.h"
#include "memory_reserve.h"
#include "message_stamp.h"
#include "termination.h"

namespace kalmorix {

int stop_on_setup_failure(Process& process, Screen& screen, SetupFailure failure) {
  process.undo_setup();
  // Nothing is known of the buffer yet: a standard output that is a file may be it.
  screen.divert_stdout(StdoutRisk::maybe_buffer);
  screen.write_stdout(failure == SetupFailure::out_of_memory
                          ? "Out of memory"
                          : "Error during run-time initialization");
  return 255;
}

int run_program(Host& host, const TerminalCharset& charset) {
  std::optional<Console> console;
  std::optional<Termination> termination;
  std::optional<RandomGenerator> generator;
  std::optional<MemoryReserve> reserve;
  try {
    console.emplace(host.screen, host.keyboard, host.clock, charset);
    termination.emplace(*console, host.clock, host.process);
    generator.emplace(host.clock.random_seed());
    reserve.emplace();
  } catch (const std::bad_alloc&) {
    return stop_on_setup_failure(host.process, host.screen, SetupFailure::out_of_memory);
  }

  CallSite site = CallSite::print_title;
  try {
    run_dialogue(*console, host, *generator, site);
    return termination->end_program();
  } catch (const Failure& failure) {
    return termination->report_runtime_error(static_cast<std::uint8_t>(failure.number), site);
  } catch (const BreakRequest&) {
    return termination->stop_on_break();
  } catch (const std::bad_alloc&) {
    // The record is in the buffer for good: a report of failure would have it written twice
    // by a retry.
    if (finishing_on_the_memory_reserve()) return termination->end_program();
    return termination->report_runtime_error(
        static_cast<std::uint8_t>(FailureNumber::out_of_string_space), site);
  }
}

}  // namespace kalmorix
