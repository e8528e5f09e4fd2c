#include "console.h"

#include <utility>

#include "failures.h"
#include "host_text.h"

namespace kalmorix {

namespace {

// How long the rest of an escape sequence may take before a lone Esc is the Esc key.
constexpr std::chrono::milliseconds kEscapeWait{50};

bool is_line_end_byte(std::uint8_t byte) { return byte == 0x0D || byte == 0x0A; }

}  // namespace

// Where the answer is shown while it is edited: on standard output when that is the screen,
// else on the keyboard's terminal, else nowhere.
class Console::Echo {
 public:
  explicit Echo(Console& console)
      : console_(console),
        target_(console.stdout_terminal_  ? Target::standard_output
                : console.stdin_terminal_ ? Target::keyboard_terminal
                                          : Target::none),
        view_(target_ == Target::standard_output ? console.column_ : 1, console.charset_) {}

  // Shows the editor's state: its new beeps, the cursor's shape for its mode, the line.
  void show(const LineEditor& editor) {
    if (target_ == Target::none) return;
    std::string out;
    for (; beeps_ < editor.beeps(); ++beeps_) out += '\a';
    if (!shape_ || *shape_ != editor.mode()) {
      shape_ = editor.mode();
      out += console_.screen_.cursor_shape_sequence(
          editor.mode() == EditMode::insert ? CursorShape::block : CursorShape::underline);
    }
    view_.update(editor.line(), editor.cursor(), out);
    send(out);
  }

  // The cursor to the end of the answer and, when `with_line_end`, the line end after it.
  void finish(bool with_line_end) {
    if (target_ == Target::none) return;
    std::string out;
    view_.move_to_end(out);
    if (with_line_end) view_.line_end(out);
    send(out);
    if (target_ == Target::standard_output) console_.column_ = view_.column();
  }

 private:
  enum class Target { none, standard_output, keyboard_terminal };

  void send(const std::string& out) {
    if (out.empty()) return;
    if (target_ == Target::standard_output) {
      console_.screen_.write_stdout(out);
    } else {
      console_.screen_.write_keyboard_terminal(out);
    }
  }

  Console& console_;
  Target target_;
  AnswerView view_;
  int beeps_ = 0;
  std::optional<EditMode> shape_;
};

Console::Console(Screen& screen, Keyboard& keyboard, Clock& clock, TerminalCharset charset)
    : screen_(screen),
      keyboard_(keyboard),
      clock_(clock),
      charset_(charset),
      stdout_terminal_(screen.stdout_is_terminal()),
      stdin_terminal_(keyboard.is_terminal()),
      decoder_(charset.is_utf8()) {}

void Console::compose(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte == 0x0D) {
      out += c;
      column_ = 1;
    } else if (byte == 0x0A || byte == 0x07) {
      out += c;
    } else if (!stdout_terminal_) {
      out += c;
      ++column_;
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

void Console::write(std::string_view bytes) {
  std::string out;
  compose(bytes, out);
  screen_.write_stdout(out);
}

void Console::fit(std::size_t length, std::string& out) {
  const auto used = static_cast<std::size_t>(column_ - 1);
  if (length > 0 && used > 0 && used + length > static_cast<std::size_t>(kScreenWidth)) {
    compose("\r\n", out);
  }
}

void Console::print_text(std::string_view text) {
  std::string out;
  fit(text.size(), out);
  compose(text, out);
  screen_.write_stdout(out);
}

void Console::print_host_text(std::string_view bytes) {
  if (!stdout_terminal_) {
    print_text(host_text_in_cp437(bytes, charset_));
    return;
  }
  const std::u32string shown = host_text_on_terminal(bytes, charset_);
  std::string out;
  fit(shown.size(), out);
  for (const char32_t character : shown) show_on_screen(character, out);
  screen_.write_stdout(out);
}

void Console::print_line(std::string_view text) {
  std::string out;
  fit(text.size(), out);
  compose(text, out);
  compose("\r\n", out);
  screen_.write_stdout(out);
}

void Console::line_end() { write("\r\n"); }

void Console::beep() { screen_.write_stdout("\a"); }

void Console::pause_for_key(std::chrono::microseconds length) {
  keyboard_.wait_for_new_input(clock_.now() + length);
}

void Console::discard_typeahead() {
  keyboard_.discard_input();
  decoder_.reset();
  decoded_.clear();
}

std::string Console::read_line(std::string_view prompt) {
  write(prompt);
  return stdin_terminal_ ? read_from_terminal() : read_redirected();
}

Key Console::next_key() {
  while (decoded_.empty()) {
    const ReadResult read =
        keyboard_.read_byte(decoder_.pending() ? std::optional(kEscapeWait) : std::nullopt);
    std::vector<Key> keys;
    switch (read.status) {
      case ReadStatus::byte:
        decoder_.feed(read.byte, keys);
        break;
      case ReadStatus::timed_out:
        decoder_.timeout(keys);
        break;
      case ReadStatus::break_request:
        if (decoder_.pending()) {
          decoder_.timeout(keys);
          break;
        }
        // A pending break request acts as the break command: the cursor goes to the end of
        // the answer before "*Break*" is written there.
        keyboard_.clear_break();
        keys.push_back(Key{KeyCode::break_key});
        break;
      case ReadStatus::end_of_input:
        decoder_.timeout(keys);
        if (keys.empty()) raise_failure(FailureNumber::input_past_end_of_file);
        break;
    }
    decoded_.insert(decoded_.end(), keys.begin(), keys.end());
  }
  const Key key = decoded_.front();
  decoded_.pop_front();
  return key;
}

std::optional<Key> Console::waiting_key() {
  while (decoded_.empty() && keyboard_.byte_waiting()) {
    const ReadResult read = keyboard_.read_byte(std::chrono::milliseconds(0));
    if (read.status != ReadStatus::byte) break;
    std::vector<Key> keys;
    decoder_.feed(read.byte, keys);
    decoded_.insert(decoded_.end(), keys.begin(), keys.end());
  }
  if (decoded_.empty()) return std::nullopt;
  return decoded_.front();
}

namespace {

// Ends the prompt mode of the keyboard however the prompt is left.
class PromptMode {
 public:
  explicit PromptMode(Keyboard& keyboard) : keyboard_(keyboard) {
    keyboard_.set_prompt_mode(true);
  }
  ~PromptMode() { keyboard_.set_prompt_mode(false); }
  PromptMode(const PromptMode&) = delete;
  PromptMode& operator=(const PromptMode&) = delete;

 private:
  Keyboard& keyboard_;
};

}  // namespace

std::string Console::read_from_terminal() {
  PromptMode prompt_mode(keyboard_);
  Echo echo(*this);
  LineEditor editor;
  echo.show(editor);
  for (;;) {
    const Key key = next_key();
    EditOutcome outcome = EditOutcome::editing;
    if (key.code == KeyCode::character) {
      // A group: this character and those already waiting behind it.
      std::string group(1, static_cast<char>(key.character));
      while (group.size() < kMaxGroupLength) {
        const std::optional<Key> next = waiting_key();
        if (!next || next->code != KeyCode::character) break;
        group += static_cast<char>(next->character);
        decoded_.pop_front();
      }
      editor.enter_group(group);
    } else {
      outcome = editor.apply(key);
    }
    echo.show(editor);
    if (outcome == EditOutcome::brk) {
      echo.finish(false);
      throw BreakRequest{};
    }
    if (outcome == EditOutcome::done) {
      return finish_answer(echo, editor);
    }
  }
}

std::string Console::read_redirected() {
  Echo echo(*this);
  LineEditor editor;
  Utf8Decoder utf8;
  std::string group;

  const auto enter_group = [&] {
    if (group.empty()) return;
    editor.enter_group(group);
    group.clear();
    echo.show(editor);
  };
  const auto add_character = [&](std::uint8_t byte) {
    group += static_cast<char>(byte);
    if (group.size() == kMaxGroupLength) enter_group();
  };
  // One byte of the answer as it stands: a line end, a control key, or a character.
  const auto take = [&](std::uint8_t byte) -> bool {
    if (is_line_end_byte(byte)) {
      enter_group();
      editor.apply(Key{KeyCode::enter});
      return true;
    }
    const Key key = key_for_byte(byte, false);
    if (key.code == KeyCode::character) {
      add_character(byte);
      return false;
    }
    enter_group();
    const EditOutcome outcome = editor.apply(key);
    echo.show(editor);
    if (outcome == EditOutcome::brk) {
      echo.finish(false);
      throw BreakRequest{};
    }
    return false;
  };

  for (;;) {
    const ReadResult read = keyboard_.read_byte(std::nullopt);
    if (read.status == ReadStatus::break_request) {
      keyboard_.clear_break();
      enter_group();
      echo.finish(false);
      throw BreakRequest{};
    }
    if (read.status != ReadStatus::byte) raise_failure(FailureNumber::input_past_end_of_file);

    bool done = false;
    if (charset_.is_utf8() && (read.byte >= 0x80 || utf8.pending())) {
      const Utf8Decoder::Result decoded = utf8.feed(read.byte);
      if (decoded.kind == Utf8Decoder::Result::Kind::character) {
        // As if typed: its code page 437 byte, or refused with a beep. The byte of a control
        // glyph is a character here, never the editing key of that byte.
        const Key key = key_for_character(decoded.character);
        if (key.code == KeyCode::character) {
          add_character(key.character);
        } else {
          enter_group();
          editor.apply(key);
          echo.show(editor);
        }
      } else if (decoded.kind == Utf8Decoder::Result::Kind::raw) {
        for (const char c : decoded.raw) {
          if (!done) done = take(static_cast<std::uint8_t>(c));
        }
      }
    } else {
      done = take(read.byte);
    }
    if (done) {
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

void Console::wait_for_any_key() {
  for (;;) {
    const ReadResult read = keyboard_.read_byte(std::nullopt);
    if (read.status == ReadStatus::break_request) {
      keyboard_.clear_break();
      continue;
    }
    return;
  }
}

}  // namespace kalmorix
