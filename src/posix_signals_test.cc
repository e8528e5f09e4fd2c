#include "posix_signals.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "posix_host.h"
#include "posix_process.h"

namespace kalmorix {
namespace {

using namespace std::chrono_literals;

struct Hosts {
  PosixTerminal& terminal;
  PosixSignals& signals;
};

// Each wait of the host, run once in the hold.
struct WaitCase {
  const char* name;
  std::function<void(Hosts)> wait;
};

// In the hold a SIGTERM stays pending at every wait while a SIGINT is met there; the release
// lets the SIGTERM end the process at the next look. Run in a child of its own: the signals
// are blocked for the rest of it.
TEST(PosixSignalsDeathTest, EveryWaitInTheHoldLeavesTheEndingSignalsPending) {
  const WaitCase cases[] = {
      {"sleep", [](Hosts hosts) { hosts.signals.sleep_for(10ms); }},
      {"keyboard read",
       [](Hosts hosts) {
         PosixKeyboard keyboard(hosts.terminal, hosts.signals);
         keyboard.read_byte(10ms);
       }},
      {"keyboard look",
       [](Hosts hosts) {
         PosixKeyboard keyboard(hosts.terminal, hosts.signals);
         keyboard.byte_waiting();
       }},
      {"keyboard pause",
       [](Hosts hosts) {
         PosixKeyboard keyboard(hosts.terminal, hosts.signals);
         keyboard.wait_for_new_input(std::chrono::steady_clock::now() + 10ms);
       }},
      {"screen write",
       [](Hosts hosts) {
         PosixScreen screen(hosts.terminal, hosts.signals, descriptor_status(STDOUT_FILENO));
         screen.write_stdout("x");
       }},
      {"file system's wait",
       [](Hosts hosts) {
         hosts.signals.wait_until_ready(STDOUT_FILENO, POLLOUT,
                                        std::chrono::steady_clock::now() + 10ms);
       }},
  };
  for (const WaitCase& c : cases) {
    const auto child = [&c] {
      // Standard input a pipe that nothing is written to, standard output one that is read by
      // nobody and has room.
      int input[2];
      int output[2];
      if (::pipe(input) != 0 || ::pipe(output) != 0 || ::dup2(input[0], STDIN_FILENO) < 0 ||
          ::dup2(output[1], STDOUT_FILENO) < 0) {
        ::_exit(1);
      }
      PosixProcess process;
      if (!process.set_up()) ::_exit(1);
      process.hold_termination_signals();
      ::raise(SIGTERM);
      ::raise(SIGINT);
      c.wait({process.terminal(), process.signals()});
      process.act_on_pending_signals();
      std::fprintf(stderr, "held%s\n", process.signals().break_pending() ? ", break" : "");
      process.release_termination_signals();
      process.act_on_pending_signals();
      ::_exit(0);
    };
    EXPECT_EXIT(child(), testing::KilledBySignal(SIGTERM), "held, break") << c.name;
  }
}

}  // namespace
}  // namespace kalmorix
