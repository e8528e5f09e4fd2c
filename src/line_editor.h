// The line editor as a pure state machine: keys in, the line, the cursor, the mode and the
// beeps out. It does no input or output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "keys.h"

namespace kalmorix {

inline constexpr std::size_t kMaxLineLength = 255;
inline constexpr std::size_t kMaxGroupLength = 16;

enum class EditMode { overwrite, insert };

enum class EditOutcome {
  editing,  // go on reading keys
  done,     // Enter: the line is finished
  brk,      // Ctrl-C: the break request (the cursor stands at the end of the line)
};

class LineEditor {
 public:
  const std::string& line() const { return line_; }
  std::size_t cursor() const { return cursor_; }
  EditMode mode() const { return mode_; }
  // The beeps so far; the caller sounds each new one.
  int beeps() const { return beeps_; }

  // Enters a group of up to 16 characters at the cursor, in the current mode. A group that
  // would make the line longer than 255 characters is refused whole, with one beep.
  void enter_group(std::string_view characters);
  // Any key other than a character (characters go through enter_group).
  EditOutcome apply(Key key);

 private:
  // The editing operations, one per key; each leaves the mode alone.
  void backspace();
  void delete_under_cursor();
  void move_left();
  void move_right_or_append_blank();
  void move_word_left();
  void move_word_right();
  void move_home();
  void move_end();
  void clear_to_end();
  void clear_line();
  void toggle_insert();
  void tab();
  void refuse();

  std::string line_;
  std::size_t cursor_ = 0;
  EditMode mode_ = EditMode::overwrite;
  int beeps_ = 0;
};

}  // namespace kalmorix
