#include "posix_process.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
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

// The bytes that end the echo's row on the keyboard's terminal at the end; none when the
// length is 0. The length is cleared while the bytes change, so a signal sees whole bytes.
char g_row_end[64];
volatile std::sig_atomic_t g_row_end_length = 0;

volatile std::sig_atomic_t g_cursor_changed = 0;
int g_cursor_fd = -1;
const char* g_cursor_reset = "";

// Async-signal-safe: the terminal's settings and cursor shape as found, and at the end the
// echo's row ended.
void restore_terminal(bool at_end) {
  if (at_end && g_row_end_length > 0) {
    const auto length = static_cast<std::size_t>(g_row_end_length);
    g_row_end_length = 0;
    posix_terminal::write_all(g_keyboard_out, g_row_end, length);
  }
  if (g_cursor_changed) {
    posix_terminal::write_all(g_cursor_fd, g_cursor_reset, std::strlen(g_cursor_reset));
    g_cursor_changed = 0;
  }
  if (g_terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

// Meets `signal_number` with its default action, now: the handler reset, the signal let
// through and raised.
void raise_with_default_action(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
}

[[noreturn]] void end_by_signal(int signal_number) {
  restore_terminal(true);
  raise_with_default_action(signal_number);
  ::_exit(128 + signal_number);
}

// How a signal whose default action ends the process is met.
enum class Ending : std::uint8_t {
  // Sent to the program: the terminal goes back, the write of a record is waited for, then
  // the program ends by the signal.
  held,
  // A fault in the program itself: the terminal goes back at once and the program ends by
  // the signal; waiting would only repeat the fault.
  fault,
};

struct EndingSignal {
  int number;
  Ending ending;
};

// Every signal that ends the process by default and can be caught, apart from SIGINT (the
// break request) and SIGPIPE and SIGXFSZ (ignored: a failed write is met where it fails).
// The real-time signals join them at set-up; glibc keeps those below SIGRTMIN for itself.
constexpr EndingSignal kEndingSignals[] = {
    {SIGHUP, Ending::held},  {SIGQUIT, Ending::held},   {SIGTRAP, Ending::held},
    {SIGABRT, Ending::held}, {SIGUSR1, Ending::held},   {SIGUSR2, Ending::held},
    {SIGALRM, Ending::held}, {SIGTERM, Ending::held},   {SIGSTKFLT, Ending::held},
    {SIGXCPU, Ending::held}, {SIGVTALRM, Ending::held}, {SIGPROF, Ending::held},
    {SIGPOLL, Ending::held}, {SIGPWR, Ending::held},    {SIGSYS, Ending::held},
    {SIGILL, Ending::fault}, {SIGFPE, Ending::fault},   {SIGSEGV, Ending::fault},
    {SIGBUS, Ending::fault},
};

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
  restore_terminal(false);
  raise_with_default_action(SIGTSTP);
  // Continued.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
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

// A signal the program raised itself (abort) or the kernel raised for what the program just
// did is never held: the program could not go on to the end of the hold.
bool raised_by_this_process(const siginfo_t* info) {
  if (info == nullptr) return false;
  if (info->si_code > 0 && info->si_code != SI_KERNEL) return true;
  return (info->si_code == SI_TKILL || info->si_code == SI_USER) && info->si_pid == ::getpid();
}

extern "C" void on_ending_signal(int signal_number, siginfo_t* info, void*) {
  if (g_hold_signals && !raised_by_this_process(info)) {
    g_held_signal = signal_number;
    return;
  }
  end_by_signal(signal_number);
}

extern "C" void on_fault_signal(int signal_number, siginfo_t*, void*) {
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

// A signal that was ignored when the program started (nohup, a background job) stays
// ignored; a fault cannot be ignored. One call per signal sets the handler and reads what it
// replaced, put back when that was SIG_IGN; the caller blocks the signals meanwhile.
void install_ending(int signal_number, Ending ending) {
  struct sigaction action {};
  action.sa_sigaction = ending == Ending::held ? on_ending_signal : on_fault_signal;
  // Every other ending signal waits while one handler puts the terminal back; the faults
  // stay open so that a fault inside a handler still ends the program.
  sigfillset(&action.sa_mask);
  for (const EndingSignal& fault : kEndingSignals) {
    if (fault.ending == Ending::fault) sigdelset(&action.sa_mask, fault.number);
  }
  action.sa_flags = SA_SIGINFO;  // no SA_RESTART: a wait must see the signal
  struct sigaction found {};
  if (::sigaction(signal_number, &action, &found) != 0) return;
  if (ending == Ending::held && found.sa_handler == SIG_IGN) {
    ::sigaction(signal_number, &found, nullptr);
  }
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

void set_row_end(std::string_view bytes) {
  g_row_end_length = 0;
  if (bytes.size() > sizeof g_row_end) bytes = "\r\n";
  std::memcpy(g_row_end, bytes.data(), bytes.size());
  g_row_end_length = static_cast<std::sig_atomic_t>(bytes.size());
}

void cursor_changed(int fd, const char* reset) {
  g_cursor_reset = reset;
  g_cursor_fd = fd;
  g_cursor_changed = 1;
}

}  // namespace posix_terminal

// ---------------------------------------------------------------------------------------------

bool open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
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
  if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  install(SIGINT, on_break_signal);
  // Blocked while the handlers go in: one that arrives meanwhile meets the final disposition.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &before);
  for (const EndingSignal& ending : kEndingSignals) install_ending(ending.number, ending.ending);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) install_ending(number, Ending::held);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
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
  restore_terminal(true);
  g_terminal_saved = false;
}

}  // namespace kalmorix
