// The echo of the answer. Turns each change of the line and the cursor into the bytes that
// redraw it, with cursor movement relative to where the answer began; nothing here writes.
//
// The answer's rows are as wide as the terminal, at most the 80 columns of the dialogue's own
// screen: on a wider terminal the answer keeps the rows of that screen. A row is ended by the
// view itself (CR LF), never left to the terminal's wrap; a lead that the terminal wrapped
// itself is drawn again with rows ended by the view before the answer is first shown, so that
// a later resize finds rows that no terminal joins.
//
// Sequences emitted on a terminal with cursor control (ECMA-48): ESC [ n A (up), ESC [ n B
// (down), ESC [ n C (right), ESC [ n D (left), ESC [ n G (to column n of the row), ESC [ J
// (erase below), ESC [ @ and ESC [ P (insert and delete a character in the row, where the
// terminal's rows are the view's), ESC M (up, scrolling down at the top row); BS for one
// column left, CR, and
// CR LF to open a row below the last one the answer has used. A terminal without cursor
// control gets printable characters, BS, CR and LF only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cp437.h"

namespace kalmorix {

inline constexpr int kScreenWidth = 80;

// What the view knows of the terminal it draws on.
struct EchoTerminal {
  int columns = kScreenWidth;  // the terminal's width; 0 when unknown, taken as 80
  int rows = 0;                // its height; 0 when unknown, taken as unlimited
  bool cursor_control = true;  // false: BS and reprinting only, the answer one long row
  bool shifts = true;          // it inserts and deletes characters in a row (ESC [ @, ESC [ P)
};

// What is known of the terminal after a resize, beyond its size.
struct ResizeReport {
  // The cursor's column (1 to the width) as the terminal reports it; nullopt when unknown.
  std::optional<int> cursor_column;
  // Whether the terminal is known to re-wrap its rows; when its report allows both readings,
  // this decides.
  bool rewraps = false;
};

class AnswerView {
 public:
  // `lead`: the code page 437 text before the answer on its first row, written from column 1
  // and shown by the terminal as it stands (the prompt, or "" when the answer begins a row);
  // the terminal's cursor stands after it.
  AnswerView(std::string_view lead, const TerminalCharset& charset, EchoTerminal terminal = {});

  // Appends to `out` the bytes that bring the screen from what it shows to `line` (code page
  // 437) with the cursor before the character at `cursor`.
  void update(std::string_view line, std::size_t cursor, std::string& out);
  // Moves the cursor to the end of the line; a line that ends exactly at the right margin
  // leaves the cursor at the start of the next row.
  void move_to_end(std::string& out);
  // After move_to_end: the bytes of the line end that follows, none when the cursor already
  // stands at the start of a row that the line filled up to.
  void line_end(std::string& out);

  // The terminal's size has changed: the lead and the line drawn again for it, the cursor
  // where it was in the line. A terminal that re-wraps its rows on a resize (tmux, VTE) moves
  // the cursor to where its cell went; one that does not (xterm, the Linux console) leaves it
  // in its row and column. Where the report shows which has happened, the redraw begins at
  // the lead's first row; otherwise only as far up as is certain on both.
  void resize(EchoTerminal terminal, std::string& out, ResizeReport report = {});
  // The lead and the line drawn again from the start of the cursor's row, everything below
  // cleared (after the program was stopped and went on).
  void redraw_on_fresh_row(EchoTerminal terminal, std::string& out);

  // The column of the dialogue's 80-column screen at which the cursor stands (1 to 81; 81
  // after a character in column 80).
  int column() const;

 private:
  struct Position {
    int row;     // rows below the row where the lead began
    int column;  // 1 to the width
  };
  int width() const { return cursor_control_ ? columns_ : kUnlimited; }
  Position position_at(int offset) const;  // offset: characters from the lead's start
  Position position_of(std::size_t index) const {
    return position_at(lead_size() + static_cast<int>(index));
  }
  int lead_size() const { return static_cast<int>(lead_.size()); }
  int content_size() const { return lead_size() + static_cast<int>(shown_.size()); }
  char content_at(int offset) const;
  void set_terminal(EchoTerminal terminal);
  void move_to(Position target, std::string& out);
  void move_within_row(int target_column, std::string& out);
  void open_row_below(std::string& out);
  void scroll_back_one_row(std::string& out);
  void draw_row(int row, std::string& out);
  void draw_all_from_row_start(std::string& out);
  void put(char byte, std::string& out);
  void erase_below(std::string& out);
  // One character inserted into the line, or deleted from it, at `index`, with characters
  // after it: shifted on each row by the terminal, what crosses a row's end written where it
  // goes. False, and nothing done, where not every row it takes is on the screen.
  bool shift(std::string_view line, std::size_t index, bool insert, std::string& out);
  // The rows from the lead's first one that the cursor's row would be below, and its column,
  // after a terminal re-wrapped the rows as they stand to `columns`.
  Position rewrapped_cursor(int old_columns, int columns) const;

  static constexpr int kUnlimited = 1 << 30;

  std::string lead_;
  const TerminalCharset& charset_;
  int columns_ = kScreenWidth;  // 1 to 80
  int terminal_columns_ = 0;    // as the terminal has them; 0 when unknown
  bool shifts_ = true;
  int rows_ = 0;  // 0: unlimited
  bool cursor_control_ = true;
  std::string shown_;       // the line as the screen shows it after the lead
  std::size_t cursor_ = 0;  // the cursor's place in the line
  int row_ = 0;
  int column_ = 1;              // 1 to the width + 1 (after a character in the last column)
  int top_ = 0;                 // the highest row that is on the screen
  int bottom_ = 0;              // the lowest row that the screen holds
  int soft_rows_ = 0;           // rows of the lead that the terminal itself wrapped
  int lost_from_ = kUnlimited;  // rows from here down went off the bottom (scrolled back)
  // Per row from the lead's first: the cells the terminal holds as written, which a terminal
  // that re-wraps carries along (blanks that were written count).
  std::vector<int> used_;
};

}  // namespace kalmorix
