#include "answer_view.h"

#include <algorithm>

#include "number_text.h"

namespace kalmorix {

namespace {

// ESC [ n <final>, with n left out when it is 1.
void control_sequence(int n, char final_byte, std::string& out) {
  out += "\x1b[";
  if (n != 1) append_number(out, static_cast<std::uint64_t>(n));
  out += final_byte;
}

}  // namespace

AnswerView::AnswerView(int start_column, const TerminalCharset& charset)
    : start_offset_(start_column - 1), charset_(charset), column_(start_column) {}

AnswerView::Position AnswerView::position_of(std::size_t index) const {
  const int offset = start_offset_ + static_cast<int>(index);
  return {offset / kScreenWidth, offset % kScreenWidth + 1};
}

void AnswerView::move_to(Position target, std::string& out) {
  if (target.row == row_ + 1 && target.column == 1) {
    // One row down to its start; a line feed into a row that exists never scrolls.
    out += "\r\n";
    row_ = target.row;
    rows_opened_ = std::max(rows_opened_, row_);
    column_ = 1;
    return;
  }
  if (target.row > row_) {
    const int existing = std::min(target.row, rows_opened_) - row_;
    if (existing > 0) control_sequence(existing, 'B', out);
    row_ += std::max(existing, 0);
    // A row below the lowest one used is opened by a line feed at the bottom, which scrolls
    // the screen when it must; cursor-down would stop at the last row instead.
    while (row_ < target.row) {
      out += "\r\n";
      ++row_;
      column_ = 1;
    }
    rows_opened_ = std::max(rows_opened_, row_);
  } else if (target.row < row_) {
    control_sequence(row_ - target.row, 'A', out);
    row_ = target.row;
  }

  if (column_ > kScreenWidth) {
    // After a character in the last column the terminal's cursor is either held at that
    // column with a wrap pending or beyond it on a wider screen: place it absolutely.
    if (target.column == 1) {
      out += '\r';
    } else {
      control_sequence(target.column, 'G', out);
    }
  } else if (target.column == 1 && column_ != 1) {
    out += '\r';
  } else if (target.column == column_ - 1) {
    out += '\b';
  } else if (target.column < column_) {
    control_sequence(column_ - target.column, 'D', out);
  } else if (target.column > column_) {
    control_sequence(target.column - column_, 'C', out);
  }
  column_ = target.column;
}

void AnswerView::put(char byte, std::string& out) {
  charset_.encode(cp437_to_unicode(static_cast<std::uint8_t>(byte)), out);
  ++column_;
}

void AnswerView::update(std::string_view line, std::size_t cursor, std::string& out) {
  const std::size_t common =
      static_cast<std::size_t>(std::mismatch(shown_.begin(), shown_.end(), line.begin(),
                                             line.end())
                                   .first -
                               shown_.begin());
  std::size_t redraw_end = std::max(shown_.size(), line.size());
  if (line.size() == shown_.size()) {
    // Nothing has moved: what follows the last difference is on the screen already.
    while (redraw_end > common && line[redraw_end - 1] == shown_[redraw_end - 1]) --redraw_end;
  }
  for (std::size_t i = common; i < redraw_end; ++i) {
    const Position at = position_of(i);
    if (i == common || at.column == 1) move_to(at, out);
    put(i < line.size() ? line[i] : ' ', out);
  }
  shown_.assign(line);
  move_to(position_of(cursor), out);
}

void AnswerView::move_to_end(std::string& out) { move_to(position_of(shown_.size()), out); }

void AnswerView::line_end(std::string& out) {
  const bool filled_to_margin =
      !shown_.empty() && position_of(shown_.size()).column == 1;
  if (!filled_to_margin) {
    out += "\r\n";
    ++row_;
    rows_opened_ = std::max(rows_opened_, row_);
  }
  column_ = 1;
}

}  // namespace kalmorix
