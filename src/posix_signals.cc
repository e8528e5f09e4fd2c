#include "posix_signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace kalmorix {

namespace {

// Every signal whose default action ends the process and that the program meets at its waits,
// apart from SIGINT (the break request), SIGPIPE and SIGXFSZ (blocked and never received: a
// failed write is met where it fails) and the faults. The real-time signals join them at set-up;
// glibc keeps those below SIGRTMIN for itself.
constexpr int kEndingSignals[] = {SIGHUP,    SIGQUIT, SIGTRAP, SIGABRT,   SIGUSR1,
                                  SIGUSR2,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                  SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,    SIGSYS};

// A signal ignored when the program started (nohup, a background job) stays ignored. The
// program never changes the action of an ending signal, so what it is when one arrives is
// what it was at the start; blocked, an ignored signal is queued like any other.
bool ignored(int signal_number) {
  struct sigaction found {};
  return ::sigaction(signal_number, nullptr, &found) == 0 && found.sa_handler == SIG_IGN;
}

}  // namespace

bool passed(Deadline deadline) {
  return deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline;
}

bool PosixSignals::set_up() {
  // One mask for the whole run: a signal that ends the program, asks for a break or a redraw,
  // or stops it waits for the next wait, and a record being written is never cut off.
  sigemptyset(&ending_);
  for (const int number : kEndingSignals) sigaddset(&ending_, number);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&ending_, number);
  received_ = ending_;
  for (const int number : {SIGINT, SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&received_, number);
  // A write to a pipe nobody reads, or past the file size limit, fails with EPIPE or EFBIG
  // all the same; blocked, its signal only stays pending, as the descriptor never reads it.
  sigset_t blocked = received_;
  sigaddset(&blocked, SIGPIPE);
  sigaddset(&blocked, SIGXFSZ);
  if (::sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) return false;
  all_fd_ = ::signalfd(-1, &received_, SFD_NONBLOCK | SFD_CLOEXEC);
  return all_fd_ >= 0;
}

// In the hold, the descriptor is one that leaves the ending signals pending: a wait in the hold
// (the lock's) still meets a stop, a break request, a resize. It is made at the first such
// wait, as only a buffer that another program has locked, or a stream that is full, waits
// there; -1 while it cannot be made, and the hold then meets no signal until its release.
int PosixSignals::descriptor() {
  if (!holding_) return all_fd_;
  if (hold_fd_ < 0 && all_fd_ >= 0) {
    sigset_t others = received_;
    for (int number = 1; number < NSIG; ++number) {
      if (sigismember(&ending_, number) == 1) sigdelset(&others, number);
    }
    hold_fd_ = ::signalfd(-1, &others, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  return hold_fd_;
}

short PosixSignals::wait(int fd, short events, Deadline deadline) {
  const int signals = descriptor();
  for (;;) {
    // Rounded up to whole milliseconds, so that a wait never ends before its deadline.
    int timeout_ms = -1;
    if (deadline == kAtOnce) {
      timeout_ms = 0;
    } else if (deadline != kNoDeadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd fds[2] = {{signals, POLLIN, 0}, {fd, events, 0}};
    if (::poll(fds, 2, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[0].revents != 0) receive();
    return fds[1].revents;
  }
}

void PosixSignals::sleep_for(std::chrono::milliseconds length) {
  const Deadline deadline = std::chrono::steady_clock::now() + length;
  // The signals alone: -1 is no descriptor to poll.
  while (!passed(deadline)) wait(-1, 0, deadline);
}

void PosixSignals::receive() {
  const int signals = descriptor();
  if (signals < 0) return;
  for (;;) {
    signalfd_siginfo info[8];
    const ssize_t got = ::read(signals, info, sizeof info);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    const auto count = static_cast<std::size_t>(got) / sizeof info[0];
    for (std::size_t i = 0; i < count; ++i) {
      const int number = static_cast<int>(info[i].ssi_signo);
      if (sigismember(&ending_, number) == 1) {
        if (!ignored(number)) end_by_signal(number);
        continue;
      }
      if (number == SIGINT) {
        break_pending_ = true;
      } else if (number == SIGWINCH) {
        terminal_.resized();
      } else if (number == SIGTSTP) {
        stop_now();
        terminal_.resumed();
      } else if (number == SIGCONT) {
        terminal_.resumed();
      }
    }
    if (count < sizeof info / sizeof info[0]) return;
  }
}

// The terminal goes back to how it was found while the program is stopped, and into the
// dialogue modes again when it goes on.
void PosixSignals::stop_now() {
  restore_terminal(false);
  ::raise(SIGTSTP);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  // Stopped here until SIGCONT; it then stays blocked as before.
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

short PosixSignals::wait_until_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    const short ready = wait(fd, events, deadline);
    if (ready != 0 || passed(deadline)) return ready;
  }
}

PosixSignals& no_process_signals() {
  static PosixTerminal no_terminal;
  static PosixSignals no_signals(no_terminal);
  return no_signals;
}

}  // namespace kalmorix
