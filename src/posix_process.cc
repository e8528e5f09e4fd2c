#include "posix_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

#include "posix_terminal_state.h"

namespace kalmorix {

namespace {

// The signals the program meets at its waits. They stay blocked for the whole run, so that
// nothing is ever cut off by a handler; each wait polls the signal descriptor beside what it
// waits for, and what arrived is acted on there (receive_signals).
sigset_t g_received;     // the ending signals, SIGINT, SIGTSTP, SIGCONT and SIGWINCH
sigset_t g_ending;       // those of them whose default action ends the process
int g_signal_fd = -1;    // readable while one of g_received is pending
int g_hold_fd = -1;      // the same for all of them but the ending ones
bool g_holding = false;  // the ending signals wait (the record is written)
bool g_break_pending = false;
bool g_at_prompt = false;
bool g_resized = false;
bool g_resumed = false;

bool g_terminal_saved = false;
termios g_saved_termios{};
termios g_dialogue_termios{};
int g_keyboard_out = -1;  // the keyboard's terminal, for the echo and the cursor shape

std::string g_typed_before_setup;  // taken by set-up, handed to the keyboard once

// The bytes that end the echo's row at the end, and the descriptor they go to; none when the
// length is 0. The length is cleared while the bytes change, so a fault sees whole bytes.
char g_row_end[64];
volatile std::sig_atomic_t g_row_end_length = 0;
volatile std::sig_atomic_t g_row_end_fd = -1;

volatile std::sig_atomic_t g_cursor_changed = 0;
int g_cursor_fd = -1;
const char* g_cursor_reset = "";

volatile std::sig_atomic_t g_keypad_fd = -1;  // the keypad there is in application mode

// Async-signal-safe, for the fault handlers too: the terminal's settings and cursor shape as
// found, and at the end the echo's row ended.
void restore_terminal(bool at_end) {
  if (at_end && g_row_end_length > 0) {
    const auto length = static_cast<std::size_t>(g_row_end_length);
    g_row_end_length = 0;
    posix_terminal::write_all(g_row_end_fd, g_row_end, length);
  }
  if (g_cursor_changed) {
    posix_terminal::write_all(g_cursor_fd, g_cursor_reset, std::strlen(g_cursor_reset));
    g_cursor_changed = 0;
  }
  if (g_keypad_fd >= 0) {
    posix_terminal::write_all(g_keypad_fd, "\x1b>", 2);
    g_keypad_fd = -1;
  }
  if (g_terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

// Ends the process by `signal_number` with its default action: the terminal as found, then
// the signal let through alone and raised.
[[noreturn]] void end_by_signal(int signal_number) {
  restore_terminal(true);
  ::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

// A fault in the program itself: waiting would only repeat it, so the terminal goes back at
// once and the program ends by the signal. Until the terminal has been changed there is
// nothing to put back, and the default action does the same.
constexpr int kFaultSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS};

extern "C" void on_fault_signal(int signal_number) { end_by_signal(signal_number); }

// Called before each change of the terminal that restore_terminal undoes.
void guard_against_faults() {
  static bool guarded = false;
  if (guarded) return;
  guarded = true;
  struct sigaction fault {};
  fault.sa_handler = on_fault_signal;
  // Every other signal waits while the handler puts the terminal back.
  sigfillset(&fault.sa_mask);
  for (const int number : kFaultSignals) sigdelset(&fault.sa_mask, number);
  for (const int number : kFaultSignals) ::sigaction(number, &fault, nullptr);
}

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

// The dialogue modes as they stand: without signals from the keyboard at the prompt.
termios current_dialogue_modes() {
  termios modes = g_dialogue_termios;
  if (g_at_prompt) modes.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  return modes;
}

// A stop sent from outside (the suspend key is a key here): the terminal goes back to how it
// was found while the program is stopped, and into the dialogue modes again when it goes on.
void stop_now() {
  restore_terminal(false);
  ::raise(SIGTSTP);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  // Stopped here until SIGCONT; it then stays blocked as before.
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// However the program was stopped (a stop it could not catch included), the shell that
// brought it back may have set the terminal as it likes it meanwhile.
void resume() {
  if (!g_terminal_saved) return;
  const termios modes = current_dialogue_modes();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  g_resumed = true;
}

// The descriptor the signals are met at: in the hold, the one that leaves the ending signals
// pending. A wait in the hold (the lock's) still meets a stop, a break request, a resize. That
// descriptor is made at the first of them (a run whose buffer is free never waits there); -1
// while it cannot be made, and the hold then meets no signal until its release.
int signal_descriptor() {
  if (!g_holding) return g_signal_fd;
  if (g_hold_fd < 0 && g_signal_fd >= 0) {
    sigset_t others = g_received;
    for (int number = 1; number < NSIG; ++number) {
      if (sigismember(&g_ending, number) == 1) sigdelset(&others, number);
    }
    g_hold_fd = ::signalfd(-1, &others, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  return g_hold_fd;
}

}  // namespace

namespace posix_terminal {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write to the screen is never reported
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
}

std::optional<struct stat> descriptor_status(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status;
}

void receive_signals() {
  const int signals = signal_descriptor();
  if (signals < 0) return;
  for (;;) {
    signalfd_siginfo info[8];
    const ssize_t got = ::read(signals, info, sizeof info);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    const auto count = static_cast<std::size_t>(got) / sizeof info[0];
    for (std::size_t i = 0; i < count; ++i) {
      const int number = static_cast<int>(info[i].ssi_signo);
      if (sigismember(&g_ending, number) == 1) {
        if (!ignored(number)) end_by_signal(number);
        continue;
      }
      if (number == SIGINT) {
        g_break_pending = true;
      } else if (number == SIGWINCH) {
        if (g_at_prompt) g_resized = true;
      } else if (number == SIGTSTP) {
        stop_now();
        resume();
      } else if (number == SIGCONT) {
        resume();
      }
    }
    if (count < sizeof info / sizeof info[0]) return;
  }
}

bool passed(Deadline deadline) {
  return deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline;
}

short wait(int fd, short events, Deadline deadline) {
  const int signals = signal_descriptor();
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
    if (fds[0].revents != 0) receive_signals();
    return fds[1].revents;
  }
}

short wait_until_ready(int fd, short events, int timeout_ms) {
  const Deadline deadline =
      timeout_ms < 0 ? kNoDeadline
                     : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const short ready = wait(fd, events, deadline);
    if (ready != 0 || passed(deadline)) return ready;
  }
}

void sleep_for(std::chrono::milliseconds length) {
  const Deadline deadline = std::chrono::steady_clock::now() + length;
  // The signals alone: -1 is no descriptor to poll.
  while (!passed(deadline)) wait(-1, 0, deadline);
}

bool break_pending() { return g_break_pending; }

void clear_break() { g_break_pending = false; }

bool keyboard_is_terminal() { return g_terminal_saved; }

int keyboard_out_fd() { return g_keyboard_out; }

std::string take_typed_before_setup() { return std::move(g_typed_before_setup); }

bool screen_event_pending() { return g_resized || g_resumed; }

ScreenEvent take_screen_event() {
  if (g_resumed) {
    g_resumed = false;
    g_resized = false;
    return ScreenEvent::resumed;
  }
  if (g_resized) {
    g_resized = false;
    return ScreenEvent::resized;
  }
  return ScreenEvent::none;
}

void set_prompt_mode(bool at_prompt) {
  if (!g_terminal_saved) return;
  g_at_prompt = at_prompt;
  g_resized = false;
  g_resumed = false;
  const termios modes = current_dialogue_modes();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
}

void set_row_end(int fd, std::string_view bytes) {
  g_row_end_length = 0;
  if (fd < 0) return;  // no terminal to end the row on
  guard_against_faults();
  if (bytes.size() > sizeof g_row_end) bytes = "\r\n";
  std::memcpy(g_row_end, bytes.data(), bytes.size());
  g_row_end_fd = fd;
  g_row_end_length = static_cast<std::sig_atomic_t>(bytes.size());
}

void keypad_changed(int fd, bool application) {
  if (application) guard_against_faults();
  g_keypad_fd = application ? fd : -1;
}

void cursor_changed(int fd, const char* reset) {
  guard_against_faults();
  g_cursor_reset = reset;
  g_cursor_fd = fd;
  g_cursor_changed = 1;
}

}  // namespace posix_terminal

// ---------------------------------------------------------------------------------------------

bool open_closed_standard_descriptors() {
  // One poll asks after all three: a closed descriptor comes back as POLLNVAL.
  pollfd standard[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  while (::poll(standard, 3, 0) < 0) {
    if (errno != EINTR && errno != EAGAIN) return false;
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if ((standard[fd].revents & POLLNVAL) == 0) continue;
    // The lowest free number: this one, as those below it are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

PosixProcess::~PosixProcess() { undo_setup(); }

bool PosixProcess::set_up() {
  // One mask for the whole run: a signal that ends the program, asks for a break or a redraw,
  // or stops it waits for the next wait, and a record being written is never cut off.
  sigemptyset(&g_ending);
  for (const int number : kEndingSignals) sigaddset(&g_ending, number);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&g_ending, number);
  g_received = g_ending;
  for (const int number : {SIGINT, SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&g_received, number);
  // A write to a pipe nobody reads, or past the file size limit, fails with EPIPE or EFBIG
  // all the same; blocked, its signal only stays pending, as the descriptor never reads it.
  sigset_t blocked = g_received;
  sigaddset(&blocked, SIGPIPE);
  sigaddset(&blocked, SIGXFSZ);
  if (::sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) return false;
  g_signal_fd = ::signalfd(-1, &g_received, SFD_NONBLOCK | SFD_CLOEXEC);
  if (g_signal_fd < 0) return false;

  // Settings that cannot be read are no terminal's: redirected input.
  if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return true;
  termios modes = g_saved_termios;
  // Keys one at a time as they are typed, nothing echoed by the terminal.
  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  // Ctrl-V, Ctrl-O and the like are keys.
  modes.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
  // The interrupt key alone raises a signal; quit and suspend are keys.
  modes.c_lflag |= ISIG;
  modes.c_cc[VQUIT] = _POSIX_VDISABLE;
  modes.c_cc[VSUSP] = _POSIX_VDISABLE;
  // Ctrl-S and Ctrl-Q are keys; Enter arrives as CR; bytes arrive as typed.
  modes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  g_dialogue_termios = modes;
  guard_against_faults();
  g_terminal_saved = true;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) {
    g_terminal_saved = false;
    return false;
  }

  // What was typed before now went through the terminal's old input processing: an Enter
  // became LF under ICRNL. Take it now and give it back its CR, so that type-ahead reaches
  // the prompt as it was typed.
  for (;;) {
    char bytes[256];
    if (posix_terminal::wait(STDIN_FILENO, POLLIN, posix_terminal::kAtOnce) <= 0) break;
    const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (got <= 0) break;
    g_typed_before_setup.append(bytes, static_cast<std::size_t>(got));
  }
  if ((g_saved_termios.c_iflag & ICRNL) != 0) {
    for (char& c : g_typed_before_setup) {
      if (c == '\n') c = '\r';
    }
  }

  g_keyboard_out = STDIN_FILENO;
  if (const char* name = ::ttyname(STDIN_FILENO)) {
    const int fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) g_keyboard_out = fd;
  }
  return true;
}

void PosixProcess::act_on_pending_signals() { posix_terminal::receive_signals(); }

// The signals are blocked throughout, so the hold is only which descriptor the waits read: an
// ending signal that arrives during it (a lock wait included) stays pending until it ends.
void PosixProcess::hold_termination_signals() { g_holding = true; }

// What arrived meanwhile is met at the next wait, or at the stop before its last output.
void PosixProcess::release_termination_signals() { g_holding = false; }

void PosixProcess::undo_setup() {
  if (undone_) return;
  undone_ = true;
  restore_terminal(true);
  g_terminal_saved = false;
}

}  // namespace kalmorix
