#include "posix_terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace kalmorix {

namespace {

// What restore_terminal puts back. A fault handler reaches no object, so this is the part of the
// terminal's state that stays at namespace level; each field is whole before a fault can read
// it (the row end's length is cleared while its bytes change).
struct PutBack {
  bool modes_saved = false;
  termios modes{};  // as found

  // The bytes that end the echo's row at the end, and the descriptor they go to; none when the
  // length is 0.
  char row_end[64];
  volatile std::sig_atomic_t row_end_length = 0;
  volatile std::sig_atomic_t row_end_fd = -1;

  volatile std::sig_atomic_t cursor_changed = 0;
  int cursor_fd = -1;
  const char* cursor_reset = "";

  volatile std::sig_atomic_t keypad_fd = -1;  // the keypad there is in application mode
};
PutBack g_put_back;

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

}  // namespace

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

void restore_terminal(bool at_end) {
  PutBack& put_back = g_put_back;
  if (at_end && put_back.row_end_length > 0) {
    const auto length = static_cast<std::size_t>(put_back.row_end_length);
    put_back.row_end_length = 0;
    write_all(put_back.row_end_fd, put_back.row_end, length);
  }
  if (put_back.cursor_changed) {
    write_all(put_back.cursor_fd, put_back.cursor_reset, std::strlen(put_back.cursor_reset));
    put_back.cursor_changed = 0;
  }
  if (put_back.keypad_fd >= 0) {
    write_all(put_back.keypad_fd, "\x1b>", 2);
    put_back.keypad_fd = -1;
  }
  if (put_back.modes_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &put_back.modes);
}

void end_by_signal(int signal_number) {
  restore_terminal(true);
  ::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

bool PosixTerminal::set_up() {
  // Settings that cannot be read are no terminal's: redirected input.
  if (::tcgetattr(STDIN_FILENO, &g_put_back.modes) != 0) return true;
  termios modes = g_put_back.modes;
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
  dialogue_modes_ = modes;
  guard_against_faults();
  g_put_back.modes_saved = true;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) {
    g_put_back.modes_saved = false;
    return false;
  }

  out_fd_ = STDIN_FILENO;
  if (const char* name = ::ttyname(STDIN_FILENO)) {
    const int fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) out_fd_ = fd;
  }
  return true;
}

bool PosixTerminal::is_keyboard() const { return g_put_back.modes_saved; }

bool PosixTerminal::enter_was_line_feed() const {
  return is_keyboard() && (g_put_back.modes.c_iflag & ICRNL) != 0;
}

termios PosixTerminal::current_dialogue_modes() const {
  termios modes = dialogue_modes_;
  if (at_prompt_) modes.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  return modes;
}

void PosixTerminal::set_prompt_mode(bool at_prompt) {
  if (!is_keyboard()) return;
  at_prompt_ = at_prompt;
  resized_ = false;
  resumed_ = false;
  const termios modes = current_dialogue_modes();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
}

void PosixTerminal::resized() {
  if (at_prompt_) resized_ = true;
}

void PosixTerminal::resumed() {
  if (!is_keyboard()) return;
  const termios modes = current_dialogue_modes();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  resumed_ = true;
}

ScreenEvent PosixTerminal::take_screen_event() {
  if (resumed_) {
    resumed_ = false;
    resized_ = false;
    return ScreenEvent::resumed;
  }
  if (resized_) {
    resized_ = false;
    return ScreenEvent::resized;
  }
  return ScreenEvent::none;
}

void PosixTerminal::set_row_end(int fd, std::string_view bytes) {
  PutBack& put_back = g_put_back;
  put_back.row_end_length = 0;
  if (fd < 0) return;  // no terminal to end the row on
  guard_against_faults();
  if (bytes.size() > sizeof put_back.row_end) bytes = "\r\n";
  std::memcpy(put_back.row_end, bytes.data(), bytes.size());
  put_back.row_end_fd = fd;
  put_back.row_end_length = static_cast<std::sig_atomic_t>(bytes.size());
}

void PosixTerminal::keypad_changed(int fd, bool application) {
  if (application) guard_against_faults();
  g_put_back.keypad_fd = application ? fd : -1;
}

void PosixTerminal::cursor_changed(int fd, const char* reset) {
  guard_against_faults();
  g_put_back.cursor_reset = reset;
  g_put_back.cursor_fd = fd;
  g_put_back.cursor_changed = 1;
}

void PosixTerminal::restore() {
  restore_terminal(true);
  g_put_back.modes_saved = false;
}

}  // namespace kalmorix
