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

AnswerView::AnswerView(std::string_view lead, const TerminalCharset& charset, EchoTerminal terminal)
    : lead_(lead), charset_(charset) {
  set_terminal(terminal);
  // The cursor after the lead as the terminal's own wrap has left it: after a character in
  // the last column it waits there for the next one.
  const int written = lead_size();
  if (written > 0) {
    row_ = (written - 1) / width();
    column_ = (written - 1) % width() + 2;
  }
  bottom_ = row_;
  soft_rows_ = row_;
  if (rows_ > 0) top_ = std::max(0, bottom_ - (rows_ - 1));
  used_.assign(static_cast<std::size_t>(row_) + 1, width());
  used_.back() = column_ - 1;
}

void AnswerView::set_terminal(EchoTerminal terminal) {
  columns_ =
      terminal.columns <= 0 || terminal.columns > kScreenWidth ? kScreenWidth : terminal.columns;
  rows_ = std::max(terminal.rows, 0);
  terminal_columns_ = terminal.columns;
  shifts_ = terminal.shifts;
  cursor_control_ = terminal.cursor_control;
}

AnswerView::Position AnswerView::position_at(int offset) const {
  return {offset / width(), offset % width() + 1};
}

char AnswerView::content_at(int offset) const {
  return offset < lead_size() ? lead_[static_cast<std::size_t>(offset)]
                              : shown_[static_cast<std::size_t>(offset - lead_size())];
}

int AnswerView::column() const {
  if (cursor_control_) return column_;
  // One long row on the terminal; the dialogue's screen counts it in rows of 80.
  const int offset = column_ - 1;
  return offset == 0 ? 1 : (offset - 1) % kScreenWidth + 2;
}

void AnswerView::put(char byte, std::string& out) {
  charset_.encode(cp437_to_unicode(static_cast<std::uint8_t>(byte)), out);
  const auto row = static_cast<std::size_t>(row_);
  if (used_.size() <= row) used_.resize(row + 1, 0);
  used_[row] = std::max(used_[row], column_);
  ++column_;
}

void AnswerView::erase_below(std::string& out) {
  out += "\x1b[J";
  used_.resize(static_cast<std::size_t>(row_) + 1, 0);
  used_.back() = std::min(used_.back(), column_ - 1);
}

void AnswerView::move_within_row(int target_column, std::string& out) {
  if (!cursor_control_) {
    // Back by BS, forward by printing again what stands there.
    for (; column_ > target_column; --column_) out += '\b';
    while (column_ < target_column) {
      const int offset = column_ - 1;
      put(offset < content_size() ? content_at(offset) : ' ', out);
    }
    return;
  }
  if (column_ > columns_) {
    // After a character in the last column the terminal's cursor is either held at that
    // column with a wrap pending or beyond it on a wider screen: place it absolutely.
    if (target_column == 1) {
      out += '\r';
    } else {
      control_sequence(target_column, 'G', out);
    }
  } else if (target_column == 1 && column_ != 1) {
    out += '\r';
  } else if (target_column == column_ - 1) {
    out += '\b';
  } else if (target_column < column_) {
    control_sequence(column_ - target_column, 'D', out);
  } else if (target_column > column_) {
    control_sequence(target_column - column_, 'C', out);
  }
  column_ = target_column;
}

void AnswerView::draw_row(int row, std::string& out) {
  const int begin = row * width();
  const int end = std::min(content_size(), begin + width());
  if (begin >= end) return;
  out += '\r';
  column_ = 1;
  for (int offset = begin; offset < end; ++offset) put(content_at(offset), out);
}

void AnswerView::open_row_below(std::string& out) {
  // A line feed at the bottom scrolls the screen when it must; cursor-down would stop at the
  // last row instead.
  out += "\r\n";
  ++row_;
  column_ = 1;
  bottom_ = row_;
  if (rows_ > 0 && bottom_ - top_ > rows_ - 1) top_ = bottom_ - (rows_ - 1);
  if (row_ >= lost_from_) {
    // The row went off the bottom when the screen scrolled back; it comes back empty.
    if (used_.size() > static_cast<std::size_t>(row_)) used_[static_cast<std::size_t>(row_)] = 0;
    draw_row(row_, out);
    lost_from_ = row_ + 1;
  }
}

void AnswerView::scroll_back_one_row(std::string& out) {
  // At the top row, a reverse line feed scrolls the screen down: the row above comes back
  // empty and the bottom row goes.
  out += "\x1bM";
  --row_;
  top_ = row_;
  if (bottom_ - top_ > rows_ - 1) {
    bottom_ = top_ + rows_ - 1;
    lost_from_ = std::min(lost_from_, bottom_ + 1);
    used_.resize(std::min(used_.size(), static_cast<std::size_t>(bottom_) + 1));
  }
  draw_row(row_, out);
}

void AnswerView::move_to(Position target, std::string& out) {
  if (cursor_control_) {
    if (target.row < top_) {
      // Rows that have scrolled off the top (an answer taller than the screen) come back.
      if (row_ > top_) control_sequence(row_ - top_, 'A', out);
      row_ = top_;
      while (row_ > target.row) scroll_back_one_row(out);
    } else if (target.row > bottom_) {
      if (row_ < bottom_) control_sequence(bottom_ - row_, 'B', out);
      row_ = bottom_;
      while (row_ < target.row) open_row_below(out);
    } else if (target.row == row_ + 1 && target.column == 1) {
      // One row down to its start; a line feed into a row that exists never scrolls.
      out += "\r\n";
      row_ = target.row;
      column_ = 1;
    } else if (target.row > row_) {
      control_sequence(target.row - row_, 'B', out);
      row_ = target.row;
    } else if (target.row < row_) {
      control_sequence(row_ - target.row, 'A', out);
      row_ = target.row;
    }
  }
  move_within_row(target.column, out);
}

void AnswerView::update(std::string_view line, std::size_t cursor, std::string& out) {
  if (soft_rows_ > 0 && cursor_control_) {
    // The terminal wrapped the lead itself; a terminal that re-wraps would join those rows
    // on a resize and one that does not would keep them, so they are drawn again as rows of
    // the view's own first.
    out += '\r';
    control_sequence(row_, 'A', out);
    row_ = 0;
    column_ = 1;
    erase_below(out);
    draw_all_from_row_start(out);
  }
  const std::size_t common = static_cast<std::size_t>(
      std::mismatch(shown_.begin(), shown_.end(), line.begin(), line.end()).first - shown_.begin());
  // On a terminal whose rows are the view's, one character inserted or deleted before others
  // is a shift of each row, not a redraw of the rest.
  const std::string_view before(shown_);
  if (cursor_control_ && shifts_ && terminal_columns_ == columns_ && common < before.size()) {
    const bool inserted =
        line.size() == before.size() + 1 && line.substr(common + 1) == before.substr(common);
    const bool deleted = line.size() + 1 == before.size() && common < line.size() &&
                         line.substr(common) == before.substr(common + 1);
    if ((inserted || deleted) && shift(line, common, inserted, out)) {
      cursor_ = cursor;
      move_to(position_of(cursor), out);
      return;
    }
  }
  std::size_t redraw_end = std::max(shown_.size(), line.size());
  if (line.size() == shown_.size()) {
    // Nothing has moved: what follows the last difference is on the screen already.
    while (redraw_end > common && line[redraw_end - 1] == shown_[redraw_end - 1]) --redraw_end;
  }
  for (std::size_t i = common; i < redraw_end; ++i) {
    const Position at = position_of(i);
    if (i == common || at.column == 1) move_to(at, out);
    const char shown = i < line.size() ? line[i] : ' ';
    put(shown, out);
    // Kept as the screen now shows it, for a row that must come back while this goes on.
    if (i < shown_.size()) {
      shown_[i] = shown;
    } else {
      shown_ += shown;
    }
  }
  shown_.assign(line);
  cursor_ = cursor;
  move_to(position_of(cursor), out);
}

bool AnswerView::shift(std::string_view line, std::size_t index, bool insert, std::string& out) {
  const int width = columns_;
  const int start = lead_size() + static_cast<int>(index);
  const int first_row = start / width;
  const int old_last = (content_size() - 1) / width;
  const int new_size = lead_size() + static_cast<int>(line.size());
  const int new_last = (new_size - 1) / width;
  if (first_row < top_ || old_last >= lost_from_ || (rows_ > 0 && new_last - top_ > rows_ - 1)) {
    return false;
  }
  shown_.assign(line);
  for (int row = first_row; row <= old_last; ++row) {
    const int column = row == first_row ? start % width + 1 : 1;
    move_to({row, column}, out);
    if (used_.size() <= static_cast<std::size_t>(row))
      used_.resize(static_cast<std::size_t>(row) + 1, 0);
    auto& used = used_[static_cast<std::size_t>(row)];
    if (insert) {
      // The row's last character goes off its end; it is the next row's first.
      out += "\x1b[@";
      used = std::min(width, used + 1);
      put(content_at(row * width + column - 1), out);
    } else {
      // The row's last cell comes up empty; the next row's first character goes there.
      out += "\x1b[P";
      used = std::max(column - 1, used - 1);
      const int last = row * width + width - 1;
      if (last < new_size) {
        move_to({row, width}, out);
        put(content_at(last), out);
      }
    }
  }
  if (insert && new_last > old_last) {
    move_to({new_last, 1}, out);
    put(content_at(new_last * width), out);
  }
  return true;
}

void AnswerView::move_to_end(std::string& out) {
  cursor_ = shown_.size();
  move_to(position_of(cursor_), out);
}

void AnswerView::line_end(std::string& out) {
  const bool filled_to_margin =
      cursor_control_ && !shown_.empty() && position_of(shown_.size()).column == 1;
  if (!filled_to_margin) {
    out += "\r\n";
    ++row_;
    bottom_ = std::max(bottom_, row_);
  }
  column_ = 1;
}

void AnswerView::draw_all_from_row_start(std::string& out) {
  row_ = 0;
  column_ = 1;
  top_ = 0;
  bottom_ = 0;
  soft_rows_ = 0;
  lost_from_ = kUnlimited;
  used_.assign(1, 0);
  for (int offset = 0; offset < content_size(); ++offset) {
    const Position at = position_at(offset);
    if (at.column == 1 && offset > 0) move_to(at, out);
    put(content_at(offset), out);
  }
  move_to(position_of(cursor_), out);
}

AnswerView::Position AnswerView::rewrapped_cursor(int old_columns, int columns) const {
  // The rows the terminal wrapped itself and the row after them make one line; every later
  // row is a line of its own, which takes as many rows of the new width as its cells need.
  const auto used = [&](int row) {
    const auto index = static_cast<std::size_t>(row);
    return index < used_.size() ? used_[index] : 0;
  };
  const auto rows_for = [&](int cells) { return cells <= 0 ? 1 : (cells + columns - 1) / columns; };
  if (row_ <= soft_rows_) {
    const int offset = row_ * old_columns + column_ - 1;
    return {offset / columns, offset % columns + 1};
  }
  int rows = rows_for(soft_rows_ * old_columns + used(soft_rows_));
  for (int row = soft_rows_ + 1; row < row_; ++row) rows += rows_for(used(row));
  const int offset = column_ - 1;
  return {rows + offset / columns, offset % columns + 1};
}

void AnswerView::resize(EchoTerminal terminal, std::string& out, ResizeReport report) {
  const int old_columns = columns_;
  const int old_rows = rows_;
  set_terminal(terminal);
  if (!cursor_control_) return;  // one long row whatever the width
  const int used_rows = bottom_ + 1;
  const auto fits = [&](int rows) { return rows == 0 || used_rows <= rows; };
  if (columns_ == old_columns && top_ == 0 && fits(old_rows) && fits(rows_)) return;
  // Where the lead began is no longer certain. A terminal that re-wraps its rows on a resize
  // (tmux, VTE) has moved them; one that does not (xterm, libvterm) has not. Neither joins
  // the rows this view ended itself, so on both the cursor's row is at least row_ - soft_rows_
  // below the lead's first row: going up that far never reaches above the lead. Where
  // re-wrapping into narrower rows has moved the cursor to a lower row, that is known from
  // the cursor's column when it moved within the row too, or from the terminal's kind; then
  // the redraw goes up to where the lead's first row went. From there down everything is
  // erased and drawn anew.
  int up = row_ - soft_rows_;
  if (columns_ != old_columns) {
    const Position rewrapped = rewrapped_cursor(old_columns, columns_);
    // Where a terminal that keeps its rows shows the cursor: after a character in the last
    // column it stood in that column.
    const int kept_column = std::min({column_, old_columns, columns_});
    bool rewraps = report.rewraps;
    if (report.cursor_column) {
      const int reported = *report.cursor_column;
      if (reported != rewrapped.column) {
        rewraps = false;
      } else if (reported != kept_column) {
        rewraps = true;
      }
    }
    if (rewraps) up = rewrapped.row;
  }
  out += '\r';
  if (up > 0) control_sequence(up, 'A', out);
  out += "\x1b[J";
  draw_all_from_row_start(out);
}

void AnswerView::redraw_on_fresh_row(EchoTerminal terminal, std::string& out) {
  set_terminal(terminal);
  // What the screen shows now is not known, but whatever brought the program back (a shell's
  // "fg") has ended its own row: the cursor's row from its start, and nothing under it.
  out += '\r';
  if (cursor_control_) out += "\x1b[J";
  draw_all_from_row_start(out);
}

}  // namespace kalmorix
