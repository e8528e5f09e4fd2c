// The signals the program meets and the one wait that meets them: blocked from set-up on, read
// from a signal descriptor beside whatever a wait waits for, and acted on there.
#pragma once

#include <signal.h>

#include <chrono>

#include "posix_terminal.h"

namespace kalmorix {

// The moment a wait ends. kNoDeadline: never; kAtOnce: it only looks, without waiting.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
inline constexpr Deadline kAtOnce = Deadline::min();
bool passed(Deadline deadline);

class PosixSignals {
 public:
  explicit PosixSignals(PosixTerminal& terminal) : terminal_(terminal) {}
  PosixSignals(const PosixSignals&) = delete;
  PosixSignals& operator=(const PosixSignals&) = delete;

  // Blocks the signals the program meets (the ending ones, SIGINT, SIGTSTP, SIGCONT, SIGWINCH)
  // and SIGPIPE and SIGXFSZ for the rest of the run. False when they cannot be blocked or read.
  bool set_up();

  // The one wait of the program: until `fd` (-1: none) reports one of `events`, `deadline`
  // passes or signals have been received (the caller looks at what they changed). Returns the
  // revents of `fd`; 0 when it is not ready; -1 when the poll fails. Before set-up it meets no
  // signal.
  short wait(int fd, short events, Deadline deadline);
  // As wait, until `fd` is ready or `deadline` passes, whatever signals arrive meanwhile.
  short wait_until_ready(int fd, short events, Deadline deadline);
  // Waits for `length` on the monotonic clock, receiving the signals meanwhile.
  void sleep_for(std::chrono::milliseconds length);
  // Acts on every pending one: an ending signal ends the process here (the terminal restored
  // first), SIGINT makes the break request, SIGTSTP stops the program until it is continued,
  // SIGCONT and SIGWINCH are screen events for the terminal. Never waits.
  void receive();

  // While held, the ending signals are left pending, by every wait; the others are met as
  // always. What arrived meanwhile is met at the first wait or receive after the release.
  void hold() { holding_ = true; }
  void release() { holding_ = false; }

  // The break request: made by SIGINT (the interrupt key outside the prompt).
  bool break_pending() const { return break_pending_; }
  void clear_break() { break_pending_ = false; }

 private:
  // The descriptor the signals are met at now; -1 where none is.
  int descriptor();
  // A stop sent from outside (the suspend key is a key here).
  void stop_now();

  PosixTerminal& terminal_;
  sigset_t received_{};  // the ending signals, SIGINT, SIGTSTP, SIGCONT and SIGWINCH
  sigset_t ending_{};    // those of them whose default action ends the process
  int all_fd_ = -1;      // readable while one of received_ is pending
  int hold_fd_ = -1;     // the same for all of them but the ending ones
  bool holding_ = false;
  bool break_pending_ = false;
};

// The signals of a process that has set none up (the file system's and the benches' own runs):
// its waits meet no signal.
PosixSignals& no_process_signals();

}  // namespace kalmorix
