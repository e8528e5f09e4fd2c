// The echo of the answer on the 80-column screen. Turns each change of the line and the
// cursor into the bytes that redraw it, with cursor movement relative to where the answer
// began; nothing here writes.
//
// Sequences emitted (ECMA-48): ESC [ n A (up), ESC [ n B (down), ESC [ n C (right),
// ESC [ n D (left), ESC [ n G (to column n of the row); BS for one column left, CR, and CR LF
// to open a row below the last one the answer has used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cp437.h"

namespace kalmorix {

inline constexpr int kScreenWidth = 80;

class AnswerView {
 public:
  // `start_column`: the column (1 to 81) at which the answer's first character goes, the
  // terminal's cursor standing there.
  AnswerView(int start_column, const TerminalCharset& charset);

  // Appends to `out` the bytes that bring the screen from what it shows to `line` (code page
  // 437) with the cursor before the character at `cursor`.
  void update(std::string_view line, std::size_t cursor, std::string& out);
  // Moves the cursor to the end of the line; a line that ends exactly at the right margin
  // leaves the cursor at the start of the next row.
  void move_to_end(std::string& out);
  // After move_to_end: the bytes of the line end that follows, none when the cursor already
  // stands at the start of a row that the line filled up to.
  void line_end(std::string& out);

  // The terminal cursor's column (1 to 81; 81 after a character in column 80).
  int column() const { return column_; }

 private:
  struct Position {
    int row;     // rows below the row where the answer began
    int column;  // 1 to 80
  };
  Position position_of(std::size_t index) const;
  void move_to(Position target, std::string& out);
  void put(char byte, std::string& out);

  int start_offset_;  // start_column - 1
  const TerminalCharset& charset_;
  std::string shown_;
  int row_ = 0;
  int column_;
  int rows_opened_ = 0;  // the lowest row the answer has reached so far
};

}  // namespace kalmorix
