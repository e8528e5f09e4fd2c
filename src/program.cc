#include "program.h"

#include <new>
#include <optional>
#include <string_view>

#include "console.h"
#include "dialogue.h"
#include "failures.h"
#include "message_stamp.h"
#include "termination.h"

namespace kalmorix {

std::string_view setup_failure_text(SetupFailure failure) {
  return failure == SetupFailure::out_of_memory ? "Out of memory"
                                                : "Error during run-time initialization";
}

int run_program(Host& host, const TerminalCharset& charset) {
  std::optional<Console> console;
  std::optional<Termination> termination;
  std::optional<RandomGenerator> generator;
  try {
    console.emplace(host.screen, host.keyboard, host.clock, charset);
    termination.emplace(*console, host.clock, host.process);
    generator.emplace(host.clock.random_seed());
  } catch (const std::bad_alloc&) {
    host.process.undo_setup();
    host.screen.write_stdout(setup_failure_text(SetupFailure::out_of_memory));
    return kSetupFailureStatus;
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
    return termination->report_runtime_error(
        static_cast<std::uint8_t>(FailureNumber::out_of_string_space), site);
  }
}

}  // namespace kalmorix
