#include "posix_process.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "posix_terminal_state.h"

namespace kalmorix {

namespace {

// State shared with the signal handlers; only async-signal-safe calls touch it there.
volatile std::sig_atomic_t g_break_pending = 0;
volatile std::sig_atomic_t g_hold_signals = 0;
volatile std::sig_atomic_t g_held_signal = 0;
int g_wake_pipe[2] = {-1, -1};  // a byte in it wakes a wait when SIGINT arrives

bool g_terminal_saved = false;
termios g_saved_termios{};
termios g_dialogue_termios{};
int g_keyboard_out = -1;  // the keyboard's terminal, for the echo and the cursor shape

std::string g_typed_before_setup;  // taken by set-up, handed to the keyboard once

volatile std::sig_atomic_t g_cursor_changed = 0;
int g_cursor_fd = -1;
const char* g_cursor_reset = "";

// Async-signal-safe: the terminal's settings and cursor shape as found.
void restore_terminal() {
  if (g_cursor_changed) {
    posix_terminal::write_all(g_cursor_fd, g_cursor_reset, std::strlen(g_cursor_reset));
    g_cursor_changed = 0;
  }
  if (g_terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

[[noreturn]] void end_by_signal(int signal_number) {
  restore_terminal();
  ::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

void wake_waiting_read() {
  if (g_wake_pipe[1] >= 0) {
    const char byte = 'b';
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake_pipe[1], &byte, 1);
  }
}

extern "C" void on_break_signal(int) {
  const int saved_errno = errno;
  g_break_pending = 1;
  wake_waiting_read();
  errno = saved_errno;
}

volatile std::sig_atomic_t g_at_prompt = 0;
volatile std::sig_atomic_t g_resized = 0;
volatile std::sig_atomic_t g_resumed = 0;

extern "C" void on_resize_signal(int) {
  const int saved_errno = errno;
  if (g_at_prompt) {
    g_resized = 1;
    wake_waiting_read();
  }
  errno = saved_errno;
}

// The dialogue modes as they stand: without signals from the keyboard at the prompt.
termios current_dialogue_modes() {
  termios modes = g_dialogue_termios;
  if (g_at_prompt) modes.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  return modes;
}

// A stop sent from outside (the suspend key is a key here): the terminal goes back to how it
// was found while the program is stopped, and into the dialogue modes again when it goes on.
extern "C" void on_stop_signal(int) {
  const int saved_errno = errno;
  const bool saved = g_terminal_saved;
  restore_terminal();
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGTSTP);
  // Continued.
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTSTP, &action, nullptr);
  if (saved) {
    const termios modes = current_dialogue_modes();
    ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  }
  errno = saved_errno;
}

// However the program was stopped (a stop it could not catch included), the shell that
// brought it back may have set the terminal as it likes it meanwhile.
extern "C" void on_continue_signal(int) {
  const int saved_errno = errno;
  if (g_terminal_saved) {
    const termios modes = current_dialogue_modes();
    ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  }
  if (g_at_prompt) {
    g_resumed = 1;
    wake_waiting_read();
  }
  errno = saved_errno;
}

extern "C" void on_terminate_signal(int signal_number) {
  if (g_hold_signals) {
    g_held_signal = signal_number;
    return;
  }
  end_by_signal(signal_number);
}

void install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_flags = 0;  // no SA_RESTART: a wait must see the signal
  ::sigaction(signal_number, &action, nullptr);
}

// For the signals that only ask for a redraw: a call under way (a write of the record) goes
// on; the wait at the prompt sees them through the wake-up pipe.
void install_restarting(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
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

bool break_pending() { return g_break_pending != 0; }

void clear_break() { g_break_pending = 0; }

int break_wake_fd() { return g_wake_pipe[0]; }

void drain_break_wake() {
  char bytes[64];
  while (::read(g_wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

int keyboard_out_fd() { return g_keyboard_out; }

std::string take_typed_before_setup() { return std::move(g_typed_before_setup); }

bool screen_event_pending() { return g_resized != 0 || g_resumed != 0; }

ScreenEvent take_screen_event() {
  if (g_resumed) {
    g_resumed = 0;
    g_resized = 0;
    return ScreenEvent::resumed;
  }
  if (g_resized) {
    g_resized = 0;
    return ScreenEvent::resized;
  }
  return ScreenEvent::none;
}

void set_prompt_mode(bool at_prompt) {
  if (!g_terminal_saved) return;
  g_at_prompt = at_prompt ? 1 : 0;
  g_resized = 0;
  g_resumed = 0;
  const termios modes = current_dialogue_modes();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
}

void cursor_changed(int fd, const char* reset) {
  g_cursor_reset = reset;
  g_cursor_fd = fd;
  g_cursor_changed = 1;
}

}  // namespace posix_terminal

// ---------------------------------------------------------------------------------------------

PosixProcess::~PosixProcess() { undo_setup(); }

bool PosixProcess::set_up() {
  if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  install(SIGINT, on_break_signal);
  install(SIGTERM, on_terminate_signal);
  install(SIGHUP, on_terminate_signal);
  install(SIGTSTP, on_stop_signal);
  install_restarting(SIGWINCH, on_resize_signal);
  install_restarting(SIGCONT, on_continue_signal);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);

  if (!::isatty(STDIN_FILENO)) return true;
  if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return false;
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
  g_terminal_saved = true;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) {
    g_terminal_saved = false;
    return false;
  }

  // What was typed before now went through the terminal's old input processing: an Enter
  // became LF under ICRNL. Take it now and give it back its CR, so that type-ahead reaches
  // the prompt as it was typed.
  for (;;) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    char bytes[256];
    if (::poll(&fd, 1, 0) <= 0) break;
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

void PosixProcess::hold_termination_signals() { g_hold_signals = 1; }

void PosixProcess::release_termination_signals() {
  g_hold_signals = 0;
  if (const int held = g_held_signal) end_by_signal(held);
}

void PosixProcess::undo_setup() {
  restore_terminal();
  g_terminal_saved = false;
}

}  // namespace kalmorix
