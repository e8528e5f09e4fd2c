#include "posix_host.h"

#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <string_view>

namespace kalmorix {

namespace {

// Terminals that take DECSCUSR for the cursor shape, by the start of TERM.
constexpr std::string_view kCursorStyleTerms[] = {"xterm", "tmux",    "screen",    "rxvt",
                                                  "vte",   "foot",    "alacritty", "kitty",
                                                  "st-",   "konsole", "gnome"};

// The character set of the locale the environment names, loaded for it.
TerminalCharset charset_of_loaded_locale() {
  // A locale that is not installed leaves the C locale.
  if (std::setlocale(LC_CTYPE, "") == nullptr) return TerminalCharset::ascii();
  TerminalCharset charset = TerminalCharset::ascii();
  const char* codeset = ::nl_langinfo(CODESET);
  if (TerminalCharset::is_utf8_codeset(codeset != nullptr ? codeset : "")) {
    charset = TerminalCharset::utf8();
  } else if (MB_CUR_MAX > 1) {
    charset = TerminalCharset::multibyte();
  } else if (codeset != nullptr && std::string_view(codeset) != "ANSI_X3.4-1968") {
    std::array<char32_t, 128> upper_half{};
    for (std::size_t i = 0; i < upper_half.size(); ++i) {
      const char byte = static_cast<char>(0x80 + i);
      std::mbstate_t state{};
      wchar_t character = 0;
      if (std::mbrtowc(&character, &byte, 1, &state) == 1) {
        upper_half[i] = static_cast<char32_t>(character);
      }
    }
    charset = TerminalCharset::single_byte(upper_half);
  }
  // Everything else goes on in the C locale, as it does on the fast path.
  std::setlocale(LC_CTYPE, "C");
  return charset;
}

}  // namespace

TerminalCharset terminal_charset_from_environment() {
  const char* name = "";
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  // A name that says UTF-8, C or POSIX needs no locale loaded.
  if (TerminalCharset::known_from_locale_name(name)) return TerminalCharset::from_locale_name(name);
  return charset_of_loaded_locale();
}

// ---------------------------------------------------------------------------------------------

namespace {

// Whether a write to `fd` (of status `info`) can wait for a reader: a terminal (its output
// stopped), a pipe or a socket; `terminal` is set to whether it is a terminal.
bool may_block(int fd, const std::optional<struct stat>& info, bool& terminal) {
  terminal = false;
  if (!info) return false;
  terminal = S_ISCHR(info->st_mode) && ::isatty(fd) != 0;
  return terminal || S_ISFIFO(info->st_mode) || S_ISSOCK(info->st_mode);
}

}  // namespace

PosixScreen::PosixScreen(PosixTerminal& terminal, PosixSignals& signals,
                         const std::optional<struct stat>& standard_output)
    : tty_(terminal), signals_(signals), stdout_status_(standard_output) {
  stdout_may_block_ = may_block(STDOUT_FILENO, standard_output, stdout_terminal_);
}

void PosixScreen::write_stdout(std::string_view bytes) {
  if (output_fd_ < 0) return;
  if (!stdout_may_block_) {
    write_all(output_fd_, bytes.data(), bytes.size());
    return;
  }
  // A pipe nobody empties or a terminal whose output is stopped would keep a write waiting
  // with the signals blocked: the write waits at a poll instead. After POLLOUT a pipe takes
  // PIPE_BUF bytes without blocking.
  while (!bytes.empty()) {
    const std::string_view part = bytes.substr(0, PIPE_BUF);
    short ready = 0;
    do {
      ready = signals_.wait(output_fd_, POLLOUT, kNoDeadline);
    } while (ready == 0);  // signals came first
    if (ready < 0) return;
    write_all(output_fd_, part.data(), part.size());
    bytes.remove_prefix(part.size());
  }
}

bool PosixScreen::divert_stdout(StdoutRisk risk) {
  const bool stdout_file = stdout_status_ && S_ISREG(stdout_status_->st_mode);
  if (risk == StdoutRisk::maybe_buffer && !stdout_file) return false;
  const std::optional<struct stat> stderr_status = descriptor_status(STDERR_FILENO);
  const bool stderr_file = stderr_status && S_ISREG(stderr_status->st_mode);
  const bool stderr_is_stdout = stderr_file && stdout_file &&
                                stderr_status->st_dev == stdout_status_->st_dev &&
                                stderr_status->st_ino == stdout_status_->st_ino;
  const bool stderr_safe = risk == StdoutRisk::buffer ? !stderr_is_stdout : !stderr_file;
  // Not allocating: this also runs when memory has run out at start-up.
  output_fd_ = stderr_safe ? STDERR_FILENO
                           : ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);  // -1: none
  bool terminal = false;
  stdout_may_block_ =
      output_fd_ >= 0 && may_block(output_fd_, descriptor_status(output_fd_), terminal);
  return true;
}

void PosixScreen::write_keyboard_terminal(std::string_view bytes) {
  const int fd = tty_.out_fd();
  if (fd >= 0) write_all(fd, bytes.data(), bytes.size());
}

void PosixScreen::set_echo_row_end(std::string_view bytes) {
  tty_.set_row_end(stdout_terminal_ ? STDOUT_FILENO : tty_.out_fd(), bytes);
}

std::string PosixScreen::cursor_shape_sequence(CursorShape shape) {
  const char* term_variable = std::getenv("TERM");
  const std::string_view term = term_variable != nullptr ? term_variable : "";
  const int fd = stdout_terminal_ ? STDOUT_FILENO : tty_.out_fd();
  if (term.starts_with("linux")) {
    // The Linux console's own cursor control: ESC [ ? n c, 2 underline, 6 block, 0 default.
    tty_.cursor_changed(fd, "\x1b[?0c");
    return shape == CursorShape::underline ? "\x1b[?2c" : "\x1b[?6c";
  }
  for (const std::string_view prefix : kCursorStyleTerms) {
    if (!term.starts_with(prefix)) continue;
    // DECSCUSR: ESC [ n SP q, 3 blinking underline, 1 blinking block, 0 the default.
    tty_.cursor_changed(fd, "\x1b[0 q");
    return shape == CursorShape::underline ? "\x1b[3 q" : "\x1b[1 q";
  }
  return "";
}

std::string PosixScreen::keypad_sequence(bool application) {
  const int fd = stdout_terminal_ ? STDOUT_FILENO : tty_.out_fd();
  tty_.keypad_changed(fd, application);
  // DECKPAM and DECKPNM, which every VT100-compatible terminal knows.
  return application ? "\x1b=" : "\x1b>";
}

// ---------------------------------------------------------------------------------------------

PosixKeyboard::PosixKeyboard(PosixTerminal& terminal, PosixSignals& signals)
    : tty_(terminal),
      signals_(signals),
      terminal_(terminal.is_keyboard()),
      seekable_(!terminal_ && ::lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0) {
  if (!terminal_) return;
  // What was typed before now went through the terminal's old input processing: an Enter
  // became LF under ICRNL. Take it now and give it back its CR, so that type-ahead reaches
  // the prompt as it was typed.
  for (;;) {
    char bytes[256];
    if (signals_.wait(STDIN_FILENO, POLLIN, kAtOnce) <= 0) break;
    const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (got <= 0) break;
    queue_.append(bytes, static_cast<std::size_t>(got));
  }
  if (tty_.enter_was_line_feed()) {
    for (char& c : queue_) {
      if (c == '\n') c = '\r';
    }
  }
}

bool PosixKeyboard::fill() {
  // Whatever follows the answer's line end in redirected input stays for the next reader of
  // the same input (`{ kalmorix A; kalmorix B; } < names`), as the shell's own read leaves
  // it: a file is read in blocks and the rest given back, a pipe one byte at a time.
  char bytes[4096];
  const std::size_t size = terminal_ || seekable_ ? sizeof bytes : 1;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, bytes, size);
    if (got > 0) {
      std::size_t kept = static_cast<std::size_t>(got);
      if (seekable_) {
        const std::string_view block(bytes, kept);
        const std::size_t line_end = block.find_first_of("\r\n");
        if (line_end != std::string_view::npos && line_end + 1 < kept &&
            ::lseek(STDIN_FILENO, -static_cast<off_t>(kept - line_end - 1), SEEK_CUR) >= 0) {
          kept = line_end + 1;
        }
      }
      queue_.append(bytes, kept);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    ended_ = true;
    return false;
  }
}

TerminalSize PosixScreen::echo_terminal_size() {
  const int fd = stdout_terminal_ ? STDOUT_FILENO : tty_.out_fd();
  winsize size{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_col, size.ws_row};
}

bool PosixScreen::echo_cursor_control() {
  // A terminal that names no type, or the type without any control (Emacs' shell buffers,
  // some serial consoles), prints what it does not know.
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

PosixKeyboard::Wait PosixKeyboard::wait(Deadline deadline) {
  for (;;) {
    if (ended_) return Wait::end_of_input;
    if (tty_.screen_event_pending()) return Wait::screen_event;
    // Only a key already waiting goes before the break request.
    const short ready =
        signals_.wait(STDIN_FILENO, POLLIN, signals_.break_pending() ? kAtOnce : deadline);
    if (ready < 0) {
      ended_ = true;
      return Wait::end_of_input;
    }
    // What arrived with the input goes before it: redirected input is no keyboard.
    if (tty_.screen_event_pending()) return Wait::screen_event;
    if (!terminal_ && signals_.break_pending()) return Wait::break_request;
    if (ready > 0) return Wait::input;
    if (signals_.break_pending()) return Wait::break_request;
    if (passed(deadline)) return Wait::timed_out;
  }
}

ReadResult PosixKeyboard::take_queued() {
  const auto byte = static_cast<unsigned char>(queue_[head_++]);
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  return {ReadStatus::byte, byte};
}

ReadResult PosixKeyboard::read_byte(std::optional<std::chrono::milliseconds> timeout) {
  for (;;) {
    if (!terminal_ && signals_.break_pending()) return {ReadStatus::break_request};
    switch (terminal_ ? tty_.take_screen_event() : ScreenEvent::none) {
      case ScreenEvent::resized:
        return {ReadStatus::resized};
      case ScreenEvent::resumed:
        return {ReadStatus::resumed};
      case ScreenEvent::none:
        break;
    }
    if (head_ < queue_.size()) return take_queued();
    switch (wait(timeout ? std::chrono::steady_clock::now() + *timeout : kNoDeadline)) {
      case Wait::break_request:
        return {ReadStatus::break_request};
      case Wait::timed_out:
        return {ReadStatus::timed_out};
      case Wait::end_of_input:
        return {ReadStatus::end_of_input};
      case Wait::screen_event:
        continue;
      case Wait::input:
        break;
    }
    fill();
  }
}

bool PosixKeyboard::byte_waiting() {
  if (head_ < queue_.size()) return true;
  if (ended_) return false;
  const short ready = signals_.wait(STDIN_FILENO, POLLIN, kAtOnce);
  return ready > 0 && (ready & POLLIN) != 0;
}

void PosixKeyboard::wait_for_new_input(std::chrono::steady_clock::time_point deadline) {
  // Keys already waiting do not end the pause: take them into the queue first.
  while (terminal_ && !ended_) {
    if (signals_.wait(STDIN_FILENO, POLLIN, kAtOnce) <= 0 || !fill()) break;
  }
  for (;;) {
    if (signals_.break_pending() || passed(deadline)) return;
    const short ready = signals_.wait(terminal_ && !ended_ ? STDIN_FILENO : -1, POLLIN, deadline);
    if (ready < 0) return;
    if (ready > 0) {
      fill();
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

void PosixKeyboard::clear_break() { signals_.clear_break(); }

void PosixKeyboard::set_prompt_mode(bool at_prompt) {
  if (terminal_) tty_.set_prompt_mode(at_prompt);
}

// ---------------------------------------------------------------------------------------------
// The cursor position report and what tells where the echo's terminal has its cursor.

bool PosixScreen::echo_terminal_rewraps() {
  // tmux and GNU screen name their sessions to the programs they run.
  for (const char* variable : {"TMUX", "STY"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

bool PosixScreen::wait_until_stdout_read(std::chrono::milliseconds limit) {
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) != 0 || !S_ISFIFO(info.st_mode)) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int unread = 0;
    if (::ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0 || unread <= 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    signals_.sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<std::size_t> PosixKeyboard::request_cursor_report() {
  const int fd = tty_.out_fd();
  if (!terminal_ || ended_ || fd < 0) return std::nullopt;
  // Whatever has arrived was sent before the request, and cannot be its answer.
  for (;;) {
    if (signals_.wait(STDIN_FILENO, POLLIN, kAtOnce) <= 0 || !fill()) break;
  }
  write_all(fd, "\x1b[6n\x1b[c", 7);
  return queue_.size() - head_;
}

ReadResult PosixKeyboard::read_answer_byte(std::chrono::milliseconds timeout) {
  if (head_ < queue_.size()) return take_queued();
  if (ended_) return {ReadStatus::end_of_input};
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  short ready = 0;
  do {
    ready = signals_.wait(STDIN_FILENO, POLLIN, deadline);
  } while (ready == 0 && !passed(deadline));  // signals came first
  if (ready <= 0) return {ReadStatus::timed_out};
  if (!fill()) return {ReadStatus::end_of_input};
  return take_queued();
}

// ---------------------------------------------------------------------------------------------

std::chrono::steady_clock::time_point PosixClock::now() { return std::chrono::steady_clock::now(); }

void PosixClock::sleep_for(std::chrono::milliseconds length) { signals_.sleep_for(length); }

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
    const auto ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return static_cast<std::uint32_t>(
        (ticks ^ (ticks >> 24) ^ static_cast<std::uint64_t>(::getpid()) * 2654435761u) & 0xFFFFFFu);
  }
  return static_cast<std::uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16));
}

}  // namespace kalmorix
