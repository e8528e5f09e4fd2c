#include "program.h"

#include <cstddef>
#include <new>
#include <optional>

#include "console.h"
#include "dialogue.h"
#include "failures.h"
#include "message_stamp.h"
#include "termination.h"

namespace kalmorix {

namespace {

// Memory set aside when the main routine begins, given back when an allocation fails, so that
// the failure can still be raised and reported in what it frees. Once the run has succeeded
// the allocation that failed is tried again in what the reserve frees, and only a second
// shortage raises.
constexpr std::size_t kReserveSize = 32 * 1024;
char* g_reserve = nullptr;
bool g_succeeded = false;

void give_back_reserve() {
  const bool try_again = g_succeeded && g_reserve != nullptr;
  delete[] g_reserve;
  g_reserve = nullptr;
  if (!try_again) throw std::bad_alloc();
}

// The reserve and its new-handler for as long as the main routine runs; the handler that was
// in place before comes back after.
class MemoryReserve {
 public:
  // Left untouched, so that only its address space is taken until it is needed. Failing to
  // set it aside is still a failure of set-up.
  MemoryReserve() : previous_(std::get_new_handler()) {
    g_reserve = new char[kReserveSize];
    g_succeeded = false;
    std::set_new_handler(give_back_reserve);
  }
  ~MemoryReserve() {
    std::set_new_handler(previous_);
    delete[] g_reserve;
    g_reserve = nullptr;
  }
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

 private:
  std::new_handler previous_;
};

}  // namespace

void finish_on_the_memory_reserve() { g_succeeded = true; }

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
    if (g_succeeded) return termination->end_program();
    return termination->report_runtime_error(
        static_cast<std::uint8_t>(FailureNumber::out_of_string_space), site);
  }
}

}  // namespace kalmorix
