/*
 * Runs a program on a pseudo-terminal and keeps a libvterm screen of what it draws, so that tests
 * can check its rows, cursor and exit. The central step is pump: it reads the master, records the
 * bytes, feeds the screen and sends back the replies that the emulated terminal makes to queries.
 * Nothing here runs in the background, so the screen and the delayed replies advance only during
 * calls that pump, and the waiting methods therefore pump in a loop. Without vterm.h none of this
 * is compiled.
 */
#include "pty_session.h"

#include "run_binary.h"
#include "utf8.h"

#if __has_include(<vterm.h>)

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kalmorix {

namespace {

std::string trim_right(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------------------------------------------

TerminalScreen::TerminalScreen(int columns, int rows)
    : columns_(columns),
      rows_(rows),
      terminal_(vterm_new(rows, columns)),
      screen_(vterm_obtain_screen(terminal_)) {
  vterm_set_utf8(terminal_, 1);
  // libvterm keeps the pointer to this table, so it has to outlive the screens; one static table
  // serves them all because the object arrives as `user`. It is installed before the reset so that
  // properties announced by the reset are seen.
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c{};
    c.bell = &TerminalScreen::on_bell;
    c.settermprop = [](VTermProp property, VTermValue* value, void* user) {
      return on_property(property, value, user);
    };
    return c;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_reset(screen_, 1);
}

TerminalScreen::~TerminalScreen() { vterm_free(terminal_); }

int TerminalScreen::on_bell(void* user) {
  ++static_cast<TerminalScreen*>(user)->bells_;
  return 1;
}

int TerminalScreen::on_property(int property, const void* value, void* user) {
  // The property decides which member of the VTermValue union is valid, so this check must come
  // before `number` is read.
  if (property != VTERM_PROP_CURSORSHAPE) return 1;
  auto& screen = *static_cast<TerminalScreen*>(user);
  switch (static_cast<const VTermValue*>(value)->number) {
    case VTERM_PROP_CURSORSHAPE_UNDERLINE:
      screen.shape_ = Shape::underline;
      break;
    case VTERM_PROP_CURSORSHAPE_BAR_LEFT:
      screen.shape_ = Shape::bar;
      break;
    default:
      screen.shape_ = Shape::block;
  }
  return 1;
}

void TerminalScreen::resize(int columns) {
  columns_ = columns;
  vterm_set_size(terminal_, rows_, columns);
}

void TerminalScreen::feed(std::string_view bytes) {
  vterm_input_write(terminal_, bytes.data(), bytes.size());
}

std::string TerminalScreen::take_answers() {
  // Sized to what is waiting now, then cut to what was read. Reading drains libvterm's buffer, so
  // a reply is handed out once.
  std::string answers(vterm_output_get_buffer_current(terminal_), '\0');
  answers.resize(vterm_output_read(terminal_, answers.data(), answers.size()));
  return answers;
}

std::string TerminalScreen::keypad_enter() {
  // The session takes the terminal's answers as each feed makes them: the output is empty.
  vterm_keyboard_key(terminal_, VTERM_KEY_KP_ENTER, VTERM_MOD_NONE);
  return take_answers();
}

// Trailing blanks are trimmed, so spaces printed at the end of a row look the same as cells never
// written.
std::string TerminalScreen::row(int index) const {
  std::string text;
  for (int column = 0; column < columns_; ++column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{index, column}, &cell);
    // An empty cell becomes a space to keep the later columns in place.
    if (cell.chars[0] == 0) {
      text += ' ';
      continue;
    }
    // A cell can hold a base character followed by combining marks; a zero ends the list unless
    // the cell is full.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      append_utf8(cell.chars[i], text);
    }
  }
  return trim_right(std::move(text));
}

std::vector<std::string> TerminalScreen::rows() const {
  std::vector<std::string> all;
  for (int index = 0; index < rows_; ++index) all.push_back(row(index));
  return all;
}

CursorPosition TerminalScreen::cursor() const {
  VTermPos position{};
  vterm_state_get_cursorpos(vterm_obtain_state(terminal_), &position);
  return {position.row, position.col};
}

std::string TerminalScreen::dump() const {
  const CursorPosition at = cursor();
  std::ostringstream out;
  out << "screen (cursor at row " << at.row << ", column " << at.column << "):\n";
  for (int index = 0; index < rows_; ++index) {
    out << (index < 10 ? " " : "") << index << " |" << row(index) << "|\n";
  }
  return out.str();
}

// ---------------------------------------------------------------------------------------------

PtySession::PtySession(const PtyOptions& options)
    : screen_(options.columns), answers_(options.answers) {
  // Goes to the screen alone and not through the pseudo-terminal, so pump does not add it to
  // output_.
  screen_.feed(options.screen_before);
  winsize size{};
  size.ws_row = kTerminalRows;
  size.ws_col = static_cast<unsigned short>(options.columns);
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Taken before the child exists, so that nothing it does can come first.
  ::tcgetattr(master_, &settings_before_);
  // Written before the fork, so these keys are already queued when the program starts.
  if (!options.typed_ahead.empty() &&
      ::write(master_, options.typed_ahead.data(), options.typed_ahead.size()) < 0) {
    throw std::runtime_error("typing ahead failed");
  }

  // In the child, a failed setup step ends in _exit, which skips the exit handlers and stream
  // buffers copied from the test process. The parent keeps its own slave open, so that reads on
  // the master find an empty queue rather than a hang-up once the program has ended.
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    ::close(master_);
    // A new session with the slave as its controlling terminal and standard handles.
    if (::login_tty(slave_) != 0) ::_exit(126);
    if (!options.stdout_path.empty()) {
      const int out = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
      ::close(out);
    }
    // Comes after stdout_path, so with both set the reader copies to that file. The reader closes
    // its copy of the write end first; otherwise it would hold the pipe open itself and never see
    // end of file.
    if (options.stdout_through_reader) {
      // A reader that copies the pipe to the terminal, in a process of its own.
      int pipe_ends[2];
      if (::pipe(pipe_ends) != 0) ::_exit(126);
      const pid_t reader = ::fork();
      if (reader < 0) ::_exit(126);
      if (reader == 0) {
        ::close(pipe_ends[1]);
        char bytes[512];
        for (;;) {
          const ssize_t got = ::read(pipe_ends[0], bytes, sizeof bytes);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) ::_exit(0);
          if (options.reader_delay.count() > 0) {
            // One pause per read of at most 512 bytes, so 2048 bytes take at least four. The whole
            // delay goes into the nanoseconds field, 20 ms as 20000000, so it must stay below 1000
            // ms.
            const timespec pause{0, static_cast<long>(options.reader_delay.count()) * 1000000L};
            ::nanosleep(&pause, nullptr);
          }
          for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(STDOUT_FILENO, bytes + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno != EINTR) ::_exit(1);
            if (put > 0) done += put;
          }
        }
      }
      ::close(pipe_ends[0]);
      if (::dup2(pipe_ends[1], STDOUT_FILENO) < 0) ::_exit(126);
      ::close(pipe_ends[1]);
    }
    // Standard input becomes the file, but the slave stays the controlling terminal, so the
    // program can still read keys through /dev/tty.
    if (!options.stdin_path.empty()) {
      const int in = ::open(options.stdin_path.c_str(), O_RDONLY);
      if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(126);
      ::close(in);
    }
    ::setenv("TERM", "xterm-256color", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    // Signals as a shell would hand them on.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    exec_binary(options.binary, options.arguments, options.directory, options.environment);
  }
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession() {
  // A set exit_ means the child has been reaped; its pid may belong to another process by then and
  // must not be signalled.
  if (!exit_ && child_ > 0) {
    ::kill(child_, SIGKILL);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PtySession::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = ::write(master_, bytes.data(), bytes.size());
    if (done > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(done));
    } else if (done < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The master is non-blocking, so a full input queue gives EAGAIN. Pumping, rather than just
      // sleeping, also drains the output: a program blocked on writing would never get round to
      // reading these bytes.
      pump(std::chrono::milliseconds(10));
    } else {
      return;
    }
  }
}

void PtySession::send_signal(int signal_number) { ::kill(child_, signal_number); }

void PtySession::resize(int columns) {
  // Output already waiting was drawn for the old width, so it is read first. The ioctl comes last
  // because it makes the kernel send SIGWINCH, and the redraw that follows must meet a screen of
  // the new width.
  pump();
  screen_.resize(columns);
  winsize size{};
  size.ws_row = kTerminalRows;
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(master_, TIOCSWINSZ, &size);
}

void PtySession::answer() {
  // Taken before the mode is looked at, so that replies which are never sent do not pile up in
  // libvterm and mix with the bytes of keypad_enter.
  const std::string answers = screen_.take_answers();
  if (answers.empty()) return;
  switch (answers_) {
    case Answers::at_once:
      send(answers);
      break;
    case Answers::late:
      // The first reply of a batch sets the time for the rest: replies made at 0 s and 0.4 s both
      // fall due at 1 s and leave with the next pump after that.
      if (late_answers_.empty())
        late_due_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      late_answers_ += answers;
      break;
    case Answers::never:
      break;
    case Answers::attributes_only: {
      // Every cursor position report (ESC [ digits ; digits R) left out.
      std::string sent;
      for (std::size_t i = 0; i < answers.size();) {
        // `end` is the first byte past the digits and semicolons. For ESC [ 5 ; 1 0 R, i is 0 and
        // end is 6, so copying resumes at 7. In ESC [ ? 1 ; 2 c the "?" stops the search at i + 2,
        // so that reply is copied byte by byte.
        const std::size_t end = answers.find_first_not_of("0123456789;", i + 2);
        if (answers.compare(i, 2, "\x1b[") == 0 && end != std::string::npos && end > i + 2 &&
            answers[end] == 'R') {
          i = end + 1;
        } else {
          sent += answers[i++];
        }
      }
      send(sent);
      break;
    }
  }
}

void PtySession::pump(std::chrono::milliseconds wait) {
  if (!late_answers_.empty() && std::chrono::steady_clock::now() >= late_due_) {
    // Emptied before sending, since send may pump again and would otherwise send the same replies
    // twice.
    const std::string due = std::move(late_answers_);
    late_answers_.clear();
    send(due);
  }
  pollfd fd{master_, POLLIN, 0};
  // `wait` bounds the time until the first bytes arrive; after that the loop below reads until the
  // queue is empty.
  if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return;
  char bytes[4096];
  for (;;) {
    const ssize_t got = ::read(master_, bytes, sizeof bytes);
    if (got > 0) {
      const std::string_view chunk(bytes, static_cast<std::size_t>(got));
      output_.append(chunk);
      screen_.feed(chunk);
      // Must follow the recording and drawing of the chunk: answer can send, and send can re-enter
      // pump and read later output.
      answer();
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;  // EAGAIN: nothing more now
  }
}

::testing::AssertionResult PtySession::wait_until(const std::function<bool()>& holds,
                                                  std::string_view what,
                                                  std::chrono::milliseconds limit) {
  // `holds` may run several times in a round, so it should have no side effects that matter. It is
  // tried before the deadline is looked at, so a limit of zero still gets one check.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pump();
    if (holds()) return ::testing::AssertionSuccess();
    // Once the child has ended and its output is read, nothing more can change.
    const bool gone = ended();
    if (gone) pump();
    if (gone && !holds()) break;
    if (Clock::now() >= deadline) break;
    pump(std::chrono::milliseconds(20));
  }
  // Covers a condition that came true with the last pump, in the same round in which the time ran
  // out.
  if (holds()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what
                                       << (exit_ ? " (the program has ended)" : "") << "\n"
                                       << screen_.dump();
}

::testing::AssertionResult PtySession::wait_for_row(int index, std::string_view text) {
  // The row is compared after trimming, so a `text` that ends in a space never matches.
  std::ostringstream what;
  what << "row " << index << " to be \"" << text << "\"";
  return wait_until([&] { return screen_.row(index) == text; }, what.str());
}

::testing::AssertionResult PtySession::wait_for_row_starting(int index, std::string_view text) {
  std::ostringstream what;
  what << "row " << index << " to start with \"" << text << "\"";
  return wait_until([&] { return screen_.row(index).starts_with(text); }, what.str());
}

::testing::AssertionResult PtySession::wait_for_text(std::string_view text, int* found) {
  std::ostringstream what;
  what << "a row holding \"" << text << "\"";
  // Rows are searched one by one from the top, so text wrapped over two rows is not found. `found`
  // is written only on a match.
  return wait_until(
      [&] {
        for (int index = 0; index < kTerminalRows; ++index) {
          if (screen_.row(index).find(text) != std::string::npos) {
            if (found) *found = index;
            return true;
          }
        }
        return false;
      },
      what.str());
}

// Takes a status that waitpid has already returned. Setting exit_ also marks the pid as gone, so
// ended and the destructor stop using it.
void PtySession::reap(int status) {
  ExitResult result;
  result.ended = true;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  exit_ = result;
}

bool PtySession::ended() {
  if (exit_) return true;
  int status = 0;
  const pid_t done = ::waitpid(child_, &status, WNOHANG);
  if (done == child_) reap(status);
  return exit_.has_value();
}

ExitResult PtySession::wait_for_exit(std::chrono::milliseconds limit) {
  // Pumping while waiting matters, since a program blocked on a full terminal queue would never
  // end. When the time runs out the child is left running and the result is a default ExitResult.
  const auto deadline = Clock::now() + limit;
  while (!ended()) {
    if (Clock::now() >= deadline) return ExitResult{};
    pump(std::chrono::milliseconds(20));
  }
  // All the child wrote is in the terminal's queue by the time it has ended.
  pump();
  return *exit_;
}

std::size_t PtySession::keys_waiting() const {
  int count = 0;
  // Asked of the slave, the end the program reads, so it counts the keys not yet taken. In
  // canonical mode Linux counts completed lines only.
  if (::ioctl(slave_, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

// Read through the master, as settings_before_ was, so that same_settings can compare the two.
termios PtySession::terminal_settings() const {
  termios settings{};
  ::tcgetattr(master_, &settings);
  return settings;
}

// ---------------------------------------------------------------------------------------------

::testing::AssertionResult same_settings(const termios& expected, const termios& actual) {
  // Gathers the differences instead of stopping at the first. On Linux, a program that leaves
  // ICANON and ECHO off could show as "c_lflag 8a3b -> 8a31".
  std::ostringstream differences;
  const auto flags = [&](const char* name, tcflag_t a, tcflag_t b) {
    if (a != b) {
      differences << " " << name << " " << std::hex << a << " -> " << b << std::dec;
    }
  };
  flags("c_iflag", expected.c_iflag, actual.c_iflag);
  flags("c_oflag", expected.c_oflag, actual.c_oflag);
  flags("c_cflag", expected.c_cflag, actual.c_cflag);
  flags("c_lflag", expected.c_lflag, actual.c_lflag);
  for (std::size_t i = 0; i < NCCS; ++i) {
    if (expected.c_cc[i] != actual.c_cc[i]) {
      differences << " c_cc[" << i << "] " << int{expected.c_cc[i]} << " -> "
                  << int{actual.c_cc[i]};
    }
  }
  if (::cfgetispeed(&expected) != ::cfgetispeed(&actual) ||
      ::cfgetospeed(&expected) != ::cfgetospeed(&actual)) {
    differences << " speed";
  }
  if (differences.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "terminal settings differ:" << differences.str();
}

// The rows that `text` fills when wrapped at `columns`, counting one column per UTF-8 character. A
// new row begins only when a further character needs it: at 3 columns "abcd" gives "abc" and "d",
// while "abc" gives a single row. Empty text gives one empty row.
std::vector<std::string> rows_of(std::string_view text, int columns) {
  std::vector<std::string> rows(1);
  int column = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {  // a character begins here
      if (column == columns) {
        rows.emplace_back();
        column = 0;
      }
      ++column;
    }
    rows.back() += text[i];
  }
  // Trimmed in the same way as TerminalScreen::row, so that the two can be compared directly.
  for (std::string& row : rows) row = trim_right(std::move(row));
  return rows;
}

}  // namespace kalmorix

#endif  // __has_include(<vterm.h>)
