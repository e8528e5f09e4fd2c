#include "posix_host.h"


#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <utility>

#include "posix_file_system.h"
#include "program.h"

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

// Keys typed before the terminal left its canonical mode, as the dialogue modes would have
// delivered them.
std::string g_typed_before_setup;

volatile std::sig_atomic_t g_cursor_changed = 0;
int g_cursor_fd = -1;
const char* g_cursor_reset = "";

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

// Async-signal-safe: the terminal's settings and cursor shape as found.
void restore_terminal() {
  if (g_cursor_changed) {
    write_all(g_cursor_fd, g_cursor_reset, std::strlen(g_cursor_reset));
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

extern "C" void on_break_signal(int) {
  const int saved_errno = errno;
  g_break_pending = 1;
  if (g_wake_pipe[1] >= 0) {
    const char byte = 'b';
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

volatile std::sig_atomic_t g_at_prompt = 0;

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

extern "C" void on_terminate_signal(int signal_number) {
  if (g_hold_signals) {
    g_held_signal = signal_number;
    return;
  }
  end_by_signal(signal_number);
}

void drain_wake_pipe() {
  char bytes[64];
  while (::read(g_wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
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

bool term_is(const char* prefix) {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strncmp(term, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PosixProcess::PosixProcess(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {}

PosixProcess::~PosixProcess() { undo_setup(); }

bool PosixProcess::set_up() {
  if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  install(SIGINT, on_break_signal);
  install(SIGTERM, on_terminate_signal);
  install(SIGHUP, on_terminate_signal);
  install(SIGTSTP, on_stop_signal);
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

// ---------------------------------------------------------------------------------------------

PosixScreen::PosixScreen() : stdout_terminal_(::isatty(STDOUT_FILENO) != 0) {}

void PosixScreen::write_stdout(std::string_view bytes) {
  write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

void PosixScreen::write_keyboard_terminal(std::string_view bytes) {
  if (g_keyboard_out >= 0) write_all(g_keyboard_out, bytes.data(), bytes.size());
}

std::string PosixScreen::cursor_shape_sequence(CursorShape shape) {
  std::string sequence;
  if (term_is("linux")) {
    // The Linux console's own cursor control: ESC [ ? n c, 2 underline, 6 block, 0 default.
    sequence = shape == CursorShape::underline ? "\x1b[?2c" : "\x1b[?6c";
    g_cursor_reset = "\x1b[?0c";
  } else if (term_is("xterm") || term_is("tmux") || term_is("screen") || term_is("rxvt") ||
             term_is("vte") || term_is("foot") || term_is("alacritty") || term_is("kitty") ||
             term_is("st-") || term_is("konsole") || term_is("gnome")) {
    // DECSCUSR: ESC [ n SP q, 3 blinking underline, 1 blinking block, 0 the default.
    sequence = shape == CursorShape::underline ? "\x1b[3 q" : "\x1b[1 q";
    g_cursor_reset = "\x1b[0 q";
  } else {
    return sequence;
  }
  g_cursor_fd = stdout_terminal_ ? STDOUT_FILENO : g_keyboard_out;
  g_cursor_changed = 1;
  return sequence;
}

// ---------------------------------------------------------------------------------------------

PosixKeyboard::PosixKeyboard()
    : terminal_(::isatty(STDIN_FILENO) != 0), queue_(std::move(g_typed_before_setup)) {}

bool PosixKeyboard::fill_from_terminal() {
  char bytes[256];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (got > 0) {
      queue_.append(bytes, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    ended_ = true;
    return false;
  }
}

PosixKeyboard::Wait PosixKeyboard::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (ended_) return Wait::end_of_input;
    int wait_ms = -1;
    if (g_break_pending) {
      wait_ms = 0;  // only a key already waiting goes before the break request
    } else if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
    const int ready = ::poll(fds, g_wake_pipe[0] >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
      ended_ = true;
      return Wait::end_of_input;
    }
    if (ready > 0 && fds[1].revents != 0) drain_wake_pipe();
    if (ready > 0 && fds[0].revents != 0) return Wait::input;
    if (g_break_pending) return Wait::break_request;
    if (ready == 0 && timeout_ms >= 0) return Wait::timed_out;
  }
}

ReadResult PosixKeyboard::read_byte(std::optional<std::chrono::milliseconds> timeout) {
  for (;;) {
    if (head_ < queue_.size()) {
      const auto byte = static_cast<unsigned char>(queue_[head_++]);
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
      return {ReadStatus::byte, byte};
    }
    switch (wait(timeout ? static_cast<int>(timeout->count()) : -1)) {
      case Wait::break_request:
        return {ReadStatus::break_request};
      case Wait::timed_out:
        return {ReadStatus::timed_out};
      case Wait::end_of_input:
        return {ReadStatus::end_of_input};
      case Wait::input:
        break;
    }
    if (terminal_) {
      fill_from_terminal();
      continue;
    }
    // Redirected input is taken one byte at a time, so that whatever follows the answer
    // stays for the next reader of the same file.
    unsigned char byte = 0;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got == 1) return {ReadStatus::byte, byte};
    if (got < 0 && errno == EINTR) continue;
    ended_ = true;
  }
}

bool PosixKeyboard::byte_waiting() {
  if (head_ < queue_.size()) return true;
  if (ended_) return false;
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

void PosixKeyboard::wait_for_new_input(std::chrono::steady_clock::time_point deadline) {
  // Keys already waiting do not end the pause: take them into the queue first.
  while (terminal_ && !ended_) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || !fill_from_terminal()) break;
  }
  for (;;) {
    if (g_break_pending) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{terminal_ && !ended_ ? STDIN_FILENO : -1, POLLIN, 0},
                     {g_wake_pipe[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) drain_wake_pipe();
    if (fds[0].revents != 0) {
      fill_from_terminal();
      return;
    }
  }
}

void PosixKeyboard::discard_input() {
  if (!terminal_) return;
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  queue_.clear();
  head_ = 0;
}

bool PosixKeyboard::break_pending() { return g_break_pending != 0; }

void PosixKeyboard::clear_break() { g_break_pending = 0; }

void PosixKeyboard::set_prompt_mode(bool at_prompt) {
  if (!terminal_ || !g_terminal_saved) return;
  g_at_prompt = at_prompt ? 1 : 0;
  const termios modes = current_dialogue_modes();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
}

// ---------------------------------------------------------------------------------------------

std::chrono::steady_clock::time_point PosixClock::now() { return std::chrono::steady_clock::now(); }

void PosixClock::sleep_for(std::chrono::milliseconds length) { std::this_thread::sleep_for(length); }

Date PosixClock::local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::uint32_t PosixClock::random_seed() {
  unsigned char bytes[3] = {};
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (have < sizeof bytes) {
    // Without the kernel's generator: the clock and the process id still differ per run.
    const auto ticks = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    return static_cast<std::uint32_t>((ticks ^ (ticks >> 24) ^
                                       static_cast<std::uint64_t>(::getpid()) * 2654435761u) &
                                      0xFFFFFFu);
  }
  return static_cast<std::uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16));
}

int run_on_host(int argc, char** argv) {
  try {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    PosixProcess process(std::move(arguments));
    PosixScreen screen;
    if (!process.set_up()) {
      process.undo_setup();
      screen.write_stdout(setup_failure_text(SetupFailure::initialization));
      return kSetupFailureStatus;
    }
    PosixKeyboard keyboard;
    PosixClock clock;
    PosixFileSystem files;
    Host host{files, screen, keyboard, clock, process};
    return run_program(host, TerminalCharset::from_environment());
  } catch (const std::bad_alloc&) {
    // Before the main routine: not even the command tail fits.
    restore_terminal();
    const std::string_view text = setup_failure_text(SetupFailure::out_of_memory);
    write_all(STDOUT_FILENO, text.data(), text.size());
    return kSetupFailureStatus;
  }
}

}  // namespace kalmorix
