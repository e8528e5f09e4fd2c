#include "console.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "answer_view.h"

#include "failures.h"
#include "host_text.h"

namespace kalmorix {

namespace {

// How long the rest of an escape sequence may take before a lone Esc is the Esc key.
constexpr std::chrono::milliseconds kEscapeWait{50};
// How long the terminal may take to report where its cursor is; a terminal answers at once,
// and one that does not answer at all costs this much.
constexpr std::chrono::milliseconds kReportWait{200};
// How long a late answer to a request that timed out is still known for one, and dropped:
// after that, the report's form is a key again.
constexpr std::chrono::milliseconds kLateAnswerWindow{2000};
// How long a program that reads standard output through a pipe may take to read what has
// been written; how often the terminal is asked again while that reader has not yet written
// the prompt, up to kReportWait from the first request.
constexpr std::chrono::milliseconds kPipeReadWait{100};
constexpr std::chrono::milliseconds kPipeWriteWait{10};

}  // namespace

// Where the answer is shown while it is edited: on standard output when that is the screen,
// else on the keyboard's terminal, else nowhere.
class Console::Echo {
 public:
  // `prompt`: what standard output has just shown before the answer.
  Echo(Console& console, std::string_view prompt)
      : console_(console),
        target_(console.stdout_terminal_  ? Target::standard_output
                : console.stdin_terminal_ ? Target::keyboard_terminal
                                          : Target::none),
        view_(initial_lead(console, target_, prompt), console.charset_, terminal()) {}

  // Shows the editor's state: its new beeps, the cursor's shape for its mode, the line.
  void show(const LineEditor& editor) {
    if (target_ == Target::none) return;
    std::string out;
    for (; beeps_ < editor.beeps(); ++beeps_) out += '\a';
    mode_ = editor.mode();
    add_keypad(out);
    add_shape(out);
    view_.update(editor.line(), editor.cursor(), out);
    send(out);
    line_empty_ = editor.line().empty();
    keep_row_end(false);
  }

  // The terminal was resized, or the program goes on after a stop (the terminal's modes and
  // cursor shape as found meanwhile): the answer drawn again.
  void screen_changed(ReadStatus change) {
    if (target_ == Target::none) return;
    std::string out;
    if (change == ReadStatus::resumed) {
      shape_.reset();
      keypad_application_ = false;
      add_keypad(out);
      add_shape(out);
      if (const std::optional<int> column = column_after_stop()) {
        // Nothing wrote to the terminal meanwhile (a stop and a continue sent from elsewhere):
        // the answer stands where it was, drawn again only for a new size.
        ResizeReport report;
        report.rewraps = console_.screen_.echo_terminal_rewraps();
        report.cursor_column = column;
        view_.resize(terminal(), out, report);
      } else {
        view_.redraw_on_fresh_row(terminal(), out);
      }
    } else {
      // A terminal that re-wraps its rows has moved the cursor with them; its report tells
      // where to.
      ResizeReport report;
      report.rewraps = console_.screen_.echo_terminal_rewraps();
      if (console_.stdin_terminal_ && console_.screen_.echo_cursor_control()) {
        if (const auto at = console_.cursor_position(kReportWait)) {
          report.cursor_column = at->column;
        }
      }
      view_.resize(terminal(), out, report);
    }
    send(out);
    keep_row_end(false);
  }

  // The cursor to the end of the answer and, when `with_line_end`, the line end after it.
  void finish(bool with_line_end) {
    if (target_ == Target::none) return;
    std::string out;
    if (keypad_application_) out += console_.screen_.keypad_sequence(false);
    keypad_application_ = false;
    view_.move_to_end(out);
    if (with_line_end) view_.line_end(out);
    send(out);
    if (target_ == Target::standard_output) console_.column_ = view_.column();
    // On standard output the console's own texts follow on the row.
    keep_row_end(with_line_end || target_ == Target::standard_output);
  }

 private:
  enum class Target { none, standard_output, keyboard_terminal };

  // Tells the echo's terminal how to leave the echo for a row of its own if the program ends
  // now: what finishing the answer would write. Nothing when the row holds no echo.
  void keep_row_end(bool line_ended) {
    if (target_ == Target::none) return;
    std::string row_end;
    if (!line_ended && (!line_empty_ || view_.column() != 1)) {
      AnswerView at_end = view_;
      at_end.move_to_end(row_end);
      at_end.line_end(row_end);
    }
    console_.screen_.set_echo_row_end(row_end);
  }

  // The prompt as the row shows it before the answer, from column 1.
  static std::string lead(int column, std::string_view prompt) {
    const auto before = static_cast<std::size_t>(column - 1);
    if (before <= prompt.size()) return std::string(prompt.substr(prompt.size() - before));
    return std::string(before - prompt.size(), ' ') + std::string(prompt);
  }

  // What stands before the answer on the echo's row. On standard output, the prompt. On the
  // keyboard's terminal, where standard output is something else, the terminal tells where
  // its cursor is: when standard output reaches it all the same (through a pipe to a program
  // that writes there) the cursor stands after the prompt, and then the prompt is the lead;
  // anywhere else the answer begins there, after text the view does not know, kept as blanks.
  // Column 1 when the terminal does not tell.
  static std::string initial_lead(Console& console, Target target, std::string_view prompt) {
    std::string shown = lead(console.column_, prompt);
    if (target == Target::standard_output) return shown;
    Screen& screen = console.screen_;
    if (target == Target::none || !screen.echo_cursor_control()) return "";
    const int columns = screen.echo_terminal_size().columns;
    const int width = columns <= 0 ? kScreenWidth : columns;
    // The column after the prompt once the terminal has wrapped it into its rows.
    const int size = static_cast<int>(shown.size());
    const int after_prompt = size == 0 ? 1 : std::min((size - 1) % width + 2, width);
    // The terminal is asked where the prompt left its cursor: the prompt goes out first. (On
    // standard output it goes out with the echo's first drawing instead, so that a signal
    // met in that write finds the row end already known.)
    console.flush();
    const bool pipe = screen.wait_until_stdout_read(kPipeReadWait);
    const auto asked = console.clock_.now();
    std::optional<TerminalPosition> at = console.cursor_position(kReportWait);
    // The reader may have taken the prompt and not yet written it.
    while (pipe && at && at->column != after_prompt &&
           console.clock_.now() + kPipeWriteWait < asked + kReportWait) {
      console.clock_.sleep_for(kPipeWriteWait);
      at = console.cursor_position(std::chrono::duration_cast<std::chrono::milliseconds>(
          asked + kReportWait - console.clock_.now()));
    }
    if (!at || at->column <= 1) return "";
    if (pipe && at->column == after_prompt) return shown;
    const int before = std::min(at->column, std::min(width, kScreenWidth)) - 1;
    return std::string(static_cast<std::size_t>(before), ' ');
  }

  EchoTerminal terminal() const {
    const TerminalSize size = console_.screen_.echo_terminal_size();
    return {size.columns, size.rows, console_.screen_.echo_cursor_control()};
  }

  // After a stop: the cursor's column when the terminal reports it where the echo left it, so
  // that nothing can have written there meanwhile. Whatever a shell writes (its "fg" line) ends
  // with a line end; a cursor left in column 1 cannot tell.
  std::optional<int> column_after_stop() {
    if (!console_.stdin_terminal_ || !console_.screen_.echo_cursor_control()) return std::nullopt;
    const EchoTerminal now = terminal();
    const int left_at = std::min(view_.column(), now.columns > 0 ? now.columns : kScreenWidth);
    if (left_at == 1) return std::nullopt;
    const std::optional<TerminalPosition> at = console_.cursor_position(kReportWait);
    if (!at || at->column != left_at) return std::nullopt;
    return at->column;
  }

  // The keypad in application mode while the prompt lasts: its Enter is then ESC O M, where
  // some terminals (tmux) send LF, the key that does nothing.
  void add_keypad(std::string& out) {
    if (keypad_application_ || !console_.stdin_terminal_) return;
    if (!console_.screen_.echo_cursor_control()) return;
    keypad_application_ = true;
    out += console_.screen_.keypad_sequence(true);
  }

  void add_shape(std::string& out) {
    if (!mode_ || (shape_ && *shape_ == *mode_)) return;
    shape_ = mode_;
    // A terminal without cursor control takes no sequence for the shape either.
    if (!console_.screen_.echo_cursor_control()) return;
    out += console_.screen_.cursor_shape_sequence(
        *mode_ == EditMode::insert ? CursorShape::block : CursorShape::underline);
  }

  // At a terminal the echo of each key goes out at once.
  void send(const std::string& out) {
    if (out.empty()) return;
    if (target_ == Target::standard_output) {
      console_.output_ += out;
      console_.flush();
    } else {
      console_.screen_.write_keyboard_terminal(out);
    }
  }

  Console& console_;
  Target target_;
  AnswerView view_;
  int beeps_ = 0;
  std::optional<EditMode> mode_;   // the editor's mode as last shown
  std::optional<EditMode> shape_;  // the cursor's shape as last sent
  bool keypad_application_ = false;
  bool line_empty_ = true;
};

Console::Console(Screen& screen, Keyboard& keyboard, Clock& clock, TerminalCharset charset)
    : screen_(screen),
      keyboard_(keyboard),
      clock_(clock),
      charset_(charset),
      stdout_terminal_(screen.stdout_is_terminal()),
      stdin_terminal_(keyboard.is_terminal()),
      decoder_(charset, stdin_terminal_ ? KeyInput::terminal : KeyInput::redirected) {}

void Console::compose(std::string_view bytes, std::string& out) {
  if (!stdout_terminal_) {
    // Redirected, the bytes go as they are; only the column is kept, counted from the last CR.
    out += bytes;
    const std::size_t row_start = bytes.rfind('\r');
    if (row_start != std::string_view::npos) {
      column_ = 1;
      bytes.remove_prefix(row_start + 1);
    }
    const auto controls =
        std::count(bytes.begin(), bytes.end(), '\n') + std::count(bytes.begin(), bytes.end(), '\a');
    column_ += static_cast<int>(static_cast<std::ptrdiff_t>(bytes.size()) - controls);
    return;
  }
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte == 0x0D) {
      out += c;
      column_ = 1;
    } else if (byte == 0x0A || byte == 0x07) {
      out += c;
    } else {
      show_on_screen(cp437_to_unicode(byte), out);
    }
  }
}

void Console::show_on_screen(char32_t character, std::string& out) {
  // The 80-column screen: a character due past the right margin starts the next row.
  if (column_ > kScreenWidth) {
    out += "\r\n";
    column_ = 1;
  }
  charset_.encode(character, out);
  ++column_;
}

void Console::write(std::string_view bytes) { compose(bytes, output_); }

void Console::flush() {
  if (output_.empty()) return;
  screen_.write_stdout(output_);
  output_.clear();
}

void Console::fit(std::size_t length, std::string& out) {
  const auto used = static_cast<std::size_t>(column_ - 1);
  if (length > 0 && used > 0 && used + length > static_cast<std::size_t>(kScreenWidth)) {
    compose("\r\n", out);
  }
}

void Console::print_text(std::string_view text) {
  fit(text.size(), output_);
  compose(text, output_);
}

void Console::print_host_text(std::string_view bytes) {
  if (!stdout_terminal_) {
    print_text(host_text_in_cp437(bytes, charset_));
    return;
  }
  const std::u32string shown = host_text_on_terminal(bytes, charset_);
  fit(shown.size(), output_);
  for (const char32_t character : shown) show_on_screen(character, output_);
}

void Console::print_line(std::string_view text) {
  fit(text.size(), output_);
  compose(text, output_);
  compose("\r\n", output_);
}

void Console::line_end() { write("\r\n"); }

void Console::beep() { output_ += '\a'; }

void Console::pause_for_key(std::chrono::microseconds length) {
  flush();
  if (!stdin_terminal_ && !stdout_terminal_) return;
  keyboard_.wait_for_new_input(clock_.now() + length);
}

void Console::discard_typeahead() {
  keyboard_.discard_input();
  decoder_.reset();
  decoded_.clear();
  front_is_break_request_ = false;
}

void Console::drop_key() {
  decoded_.pop_front();
  front_is_break_request_ = false;
}

std::optional<TerminalPosition> Console::cursor_position(std::chrono::milliseconds timeout) {
  const std::optional<std::size_t> waiting = keyboard_.request_cursor_report();
  if (!waiting) return std::nullopt;
  std::vector<Key> keys;
  // What came before the request is keys, whatever it looks like.
  for (std::size_t i = 0; i < *waiting; ++i) {
    const ReadResult read = keyboard_.read_answer_byte(std::chrono::milliseconds(0));
    if (read.status != ReadStatus::byte) break;
    feed(read.byte, keys);
  }
  // The answers of earlier requests that timed out come first: one device attributes' answer
  // each, a report before it or not.
  int earlier = decoder_.reports_due();
  decoder_.expect_report();
  const auto deadline = clock_.now() + timeout;
  std::optional<TerminalPosition> position;
  bool settled = false;
  while (!settled) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.now());
    if (left.count() <= 0) break;
    const bool sequence_pending = decoder_.pending();
    const ReadResult read =
        keyboard_.read_answer_byte(sequence_pending ? std::min(left, kEscapeWait) : left);
    if (read.status == ReadStatus::byte) {
      decoder_.feed(read.byte, keys);
    } else if (read.status == ReadStatus::timed_out && sequence_pending) {
      decoder_.timeout(keys);
    } else {
      break;
    }
    for (const TerminalAnswer& answer : decoder_.take_answers()) {
      if (settled) break;  // the rest are answers that came late to later requests: none
      if (earlier > 0) {
        if (answer.kind == TerminalAnswer::Kind::device_attributes) --earlier;
        continue;
      }
      // The attributes' answer first: the terminal does not report its cursor.
      settled = true;
      if (answer.kind == TerminalAnswer::Kind::cursor_position) {
        position = TerminalPosition{answer.row, answer.column};
      }
    }
  }
  decoded_.insert(decoded_.end(), keys.begin(), keys.end());
  if (decoder_.reports_due() > 0) forget_reports_at_ = clock_.now() + kLateAnswerWindow;
  return position;
}

void Console::feed(std::uint8_t byte, std::vector<Key>& keys) {
  if (decoder_.reports_due() > 0 && forget_reports_at_ && clock_.now() >= *forget_reports_at_) {
    decoder_.forget_reports();
    forget_reports_at_.reset();
  }
  decoder_.feed(byte, keys);
  // An answer that came after its request's wait is no key.
  decoder_.take_answers();
}

ReadStatus Console::read_keys(std::vector<Key>& keys) {
  // What was printed is shown before the keyboard is waited for.
  flush();
  // Only a terminal's Esc waits for the rest of a sequence.
  const bool sequence_pending = stdin_terminal_ && decoder_.pending();
  const ReadResult read =
      keyboard_.read_byte(sequence_pending ? std::optional(kEscapeWait) : std::nullopt);
  switch (read.status) {
    case ReadStatus::byte:
      feed(read.byte, keys);
      break;
    case ReadStatus::timed_out:
      decoder_.timeout(keys);
      break;
    case ReadStatus::break_request:
      if (sequence_pending) {
        decoder_.timeout(keys);
        return ReadStatus::timed_out;
      }
      break;
    case ReadStatus::end_of_input:
    case ReadStatus::resized:
    case ReadStatus::resumed:
      break;
  }
  return read.status;
}

const Key& Console::peek_key() {
  while (decoded_.empty()) {
    std::vector<Key> keys;
    const ReadStatus status = read_keys(keys);
    switch (status) {
      case ReadStatus::byte:
      case ReadStatus::timed_out:
        break;
      case ReadStatus::break_request:
        // A pending break request acts as the break command: the cursor goes to the end of
        // the answer before "*Break*" is written there.
        keyboard_.clear_break();
        keys.push_back(Key{KeyCode::break_key});
        front_is_break_request_ = true;
        break;
      case ReadStatus::end_of_input:
        // Redirected input that ends before its line end is a failure, whatever is held.
        if (stdin_terminal_) decoder_.timeout(keys);
        if (keys.empty()) raise_failure(FailureNumber::input_past_end_of_file);
        break;
      case ReadStatus::resized:
      case ReadStatus::resumed:
        // A sequence under way goes on: its wait begins again.
        if (echo_ != nullptr) echo_->screen_changed(status);
        break;
    }
    decoded_.insert(decoded_.end(), keys.begin(), keys.end());
  }
  return decoded_.front();
}

std::optional<Key> Console::waiting_key() {
  // Redirected input gives its keys as they come, and the answer takes none past its line
  // end.
  if (!stdin_terminal_) return peek_key();
  while (decoded_.empty() && keyboard_.byte_waiting()) {
    const ReadResult read = keyboard_.read_byte(std::chrono::milliseconds(0));
    if (read.status == ReadStatus::resized || read.status == ReadStatus::resumed) {
      if (echo_ != nullptr) echo_->screen_changed(read.status);
      continue;
    }
    if (read.status != ReadStatus::byte) break;
    std::vector<Key> keys;
    feed(read.byte, keys);
    decoded_.insert(decoded_.end(), keys.begin(), keys.end());
  }
  if (decoded_.empty()) return std::nullopt;
  return decoded_.front();
}

namespace {

// Ends the prompt mode of the keyboard however the prompt is left.
class PromptMode {
 public:
  explicit PromptMode(Keyboard& keyboard) : keyboard_(keyboard) { keyboard_.set_prompt_mode(true); }
  ~PromptMode() { keyboard_.set_prompt_mode(false); }
  PromptMode(const PromptMode&) = delete;
  PromptMode& operator=(const PromptMode&) = delete;

 private:
  Keyboard& keyboard_;
};

}  // namespace

std::string Console::read_line(std::string_view prompt) {
  write(prompt);
  std::optional<PromptMode> prompt_mode;
  if (stdin_terminal_) prompt_mode.emplace(keyboard_);
  Echo echo(*this, prompt);
  // Resizes and resumptions go to this echo while the prompt lasts.
  struct CurrentEcho {
    Echo*& current;
    ~CurrentEcho() { current = nullptr; }
  } const current_echo{echo_};
  echo_ = &echo;
  LineEditor editor;
  // Redirected input shows nothing before its first key. Enter and a break request show
  // nothing of their own: finishing the answer moves the cursor to its end.
  if (stdin_terminal_) echo.show(editor);
  for (;;) {
    const Key key = peek_key();
    const bool break_request = front_is_break_request_;
    drop_key();
    EditOutcome outcome = EditOutcome::editing;
    if (key.code == KeyCode::character) {
      // A group: this character and those waiting behind it.
      std::string group(1, static_cast<char>(key.character));
      while (group.size() < kMaxGroupLength) {
        const std::optional<Key> next = waiting_key();
        if (!next || next->code != KeyCode::character) break;
        group += static_cast<char>(next->character);
        drop_key();
      }
      editor.enter_group(group);
    } else {
      outcome = editor.apply(key);
    }
    if (outcome == EditOutcome::editing || (outcome == EditOutcome::brk && !break_request)) {
      echo.show(editor);
    }
    if (outcome == EditOutcome::brk) {
      echo.finish(false);
      throw BreakRequest{};
    }
    if (outcome == EditOutcome::done) {
      return finish_answer(echo, editor);
    }
  }
}

std::string Console::finish_answer(Echo& echo, const LineEditor& editor) {
  echo.finish(true);
  // Redirected standard output gets the finished answer after its prompt.
  if (!stdout_terminal_) {
    write(editor.line());
    line_end();
  }
  return editor.line();
}

void Console::wait_for_any_key(std::string_view shown) {
  // Keys are decoded whole: a terminal may send Ctrl-C as a character code with a modifier,
  // and that is no key that ends the wait either.
  for (;;) {
    std::vector<Key> keys;
    const ReadStatus status = read_keys(keys);
    if (status == ReadStatus::end_of_input) return;
    if (status == ReadStatus::break_request) keyboard_.clear_break();
    // The shell that brought the program back has ended its own row.
    if (status == ReadStatus::resumed && !shown.empty()) {
      write("\r");
      write(shown);
    }
    for (const Key& key : keys) {
      if (key.code != KeyCode::break_key) return;
    }
  }
}

}  // namespace kalmorix
