#include "line_editor.h"

#include <algorithm>

namespace kalmorix {
namespace {

constexpr std::size_t kTabWidth = 8;

// The keys that put the editor back into overwrite mode. The cursor movements and the
// deletions to the end do; the single-character deletions, Tab, Ins, the keys that give
// nothing to the line and entered characters keep the mode.
bool switches_to_overwrite(KeyCode code) {
  switch (code) {
    case KeyCode::left:
    case KeyCode::right:
    case KeyCode::word_left:
    case KeyCode::word_right:
    case KeyCode::home:
    case KeyCode::end:
    case KeyCode::clear_to_end:
    case KeyCode::clear_line:
    case KeyCode::nothing:  // Ctrl-J
      return true;
    case KeyCode::character:
    case KeyCode::enter:
    case KeyCode::backspace:
    case KeyCode::del:
    case KeyCode::toggle_insert:
    case KeyCode::tab:
    case KeyCode::no_character:
    case KeyCode::break_key:
    case KeyCode::beep:
      return false;
  }
  return false;
}

// Words are runs of ASCII letters and digits; umlauts and every other byte separate them.
bool is_word_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

void LineEditor::enter_group(std::string_view characters) {
  if (characters.empty()) return;
  const std::size_t length = mode_ == EditMode::insert
                                 ? line_.size() + characters.size()
                                 : std::max(line_.size(), cursor_ + characters.size());
  if (length > kMaxLineLength) {
    refuse();
    return;
  }
  if (mode_ == EditMode::insert) {
    line_.insert(cursor_, characters);
  } else {
    line_.replace(cursor_, std::min(characters.size(), line_.size() - cursor_), characters);
  }
  cursor_ += characters.size();
}

EditOutcome LineEditor::apply(Key key) {
  switch (key.code) {
    case KeyCode::character: {
      const char c = static_cast<char>(key.character);
      enter_group(std::string_view(&c, 1));
      break;
    }
    case KeyCode::enter:
      move_end();
      return EditOutcome::done;
    case KeyCode::break_key:
      move_end();
      return EditOutcome::brk;
    case KeyCode::backspace:
      backspace();
      break;
    case KeyCode::del:
      delete_under_cursor();
      break;
    case KeyCode::left:
      move_left();
      break;
    case KeyCode::right:
      move_right_or_append_blank();
      break;
    case KeyCode::word_left:
      move_word_left();
      break;
    case KeyCode::word_right:
      move_word_right();
      break;
    case KeyCode::home:
      move_home();
      break;
    case KeyCode::end:
      move_end();
      break;
    case KeyCode::clear_to_end:
      clear_to_end();
      break;
    case KeyCode::clear_line:
      clear_line();
      break;
    case KeyCode::toggle_insert:
      toggle_insert();
      break;
    case KeyCode::tab:
      tab();
      break;
    case KeyCode::nothing:
    case KeyCode::no_character:
      break;
    case KeyCode::beep:
      refuse();
      break;
  }
  if (switches_to_overwrite(key.code)) mode_ = EditMode::overwrite;
  return EditOutcome::editing;
}

// At the start of the line Backspace takes the character under the cursor; on an empty line
// there is nothing to take and it does nothing, without a beep.
void LineEditor::backspace() {
  if (cursor_ > 0) {
    --cursor_;
    line_.erase(cursor_, 1);
  } else if (!line_.empty()) {
    line_.erase(0, 1);
  }
}

void LineEditor::delete_under_cursor() {
  if (cursor_ < line_.size()) line_.erase(cursor_, 1);
}

void LineEditor::move_left() {
  if (cursor_ > 0) --cursor_;
}

// At the end of the line Right enters a blank, a group of one like a typed character.
void LineEditor::move_right_or_append_blank() {
  if (cursor_ < line_.size()) {
    ++cursor_;
  } else {
    enter_group(" ");
  }
}

void LineEditor::move_word_left() {
  while (cursor_ > 0 && !is_word_byte(line_[cursor_ - 1])) --cursor_;
  while (cursor_ > 0 && is_word_byte(line_[cursor_ - 1])) --cursor_;
}

void LineEditor::move_word_right() {
  while (cursor_ < line_.size() && is_word_byte(line_[cursor_])) ++cursor_;
  while (cursor_ < line_.size() && !is_word_byte(line_[cursor_])) ++cursor_;
}

void LineEditor::move_home() { cursor_ = 0; }

void LineEditor::move_end() { cursor_ = line_.size(); }

void LineEditor::clear_to_end() { line_.resize(cursor_); }

void LineEditor::clear_line() {
  line_.clear();
  cursor_ = 0;
}

void LineEditor::toggle_insert() {
  mode_ = mode_ == EditMode::insert ? EditMode::overwrite : EditMode::insert;
}

// Blanks up to the next multiple of 8 (from 0 to 8, from 8 to 16), entered as one group.
void LineEditor::tab() {
  const std::size_t next_stop = (cursor_ / kTabWidth + 1) * kTabWidth;
  enter_group(std::string(next_stop - cursor_, ' '));
}

void LineEditor::refuse() { ++beeps_; }

}  // namespace kalmorix
