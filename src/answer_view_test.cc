#include "answer_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kalmorix {
namespace {

// A prompt that puts the answer's first character into `start_column`.
std::string lead(int start_column) {
  return std::string(static_cast<std::size_t>(start_column - 1), '>');
}

// The bytes that show `line` typed one character at a time.
std::string typed(AnswerView& view, const std::string& line) {
  std::string out;
  for (std::size_t i = 1; i <= line.size(); ++i) view.update(line.substr(0, i), i, out);
  return out;
}

TEST(AnswerView, TypingAtTheEndWritesOnlyTheNewCharacter) {
  const TerminalCharset utf8 = TerminalCharset::utf8();
  AnswerView view(lead(34), utf8);
  std::string line;
  for (const char c : std::string("ab\x84"
                                  "c")) {
    line += c;
    std::string out;
    view.update(line, line.size(), out);
    EXPECT_EQ(out, c == '\x84' ? "\xC3\xA4" : std::string(1, c));
  }
  std::string out;
  view.update(line, line.size(), out);
  EXPECT_EQ(out, "") << "nothing changed, nothing written";
}

// One character inserted or deleted at the start of a long answer: each row shifted by the
// terminal, the character that crosses a row's end written where it goes, instead of the rest
// of the answer. Not where the terminal's rows are not the view's (wider, or unknown), nor
// without cursor control; the screens are the same (AnswerViewOnScreen).
TEST(AnswerView, AnInsertOrDeleteShiftsEachRow) {
  const TerminalCharset utf8 = TerminalCharset::utf8();
  std::string line;
  for (int i = 0; i < 254; ++i) line += static_cast<char>('a' + i % 26);
  const struct {
    const char* name;
    EchoTerminal terminal;
    bool shifts;
  } cases[] = {
      {"80 columns", {80, 25, true}, true},
      {"40 columns", {40, 25, true}, true},
      {"without the shifts", {80, 25, true, false}, false},
      {"wider than the view", {120, 25, true}, false},
      {"width unknown", {0, 0, true}, false},
      {"without cursor control", {80, 25, false}, false},
  };
  for (const auto& c : cases) {
    for (const bool insert : {true, false}) {
      AnswerView view(lead(34), utf8, c.terminal);
      typed(view, line);
      std::string out;
      view.update(line, 0, out);
      out.clear();
      const std::string edited = insert ? "x" + line : line.substr(1);
      view.update(edited, insert ? 1 : 0, out);
      const bool shifted =
          out.find("\x1b[@") != std::string::npos || out.find("\x1b[P") != std::string::npos;
      EXPECT_EQ(shifted, c.shifts) << c.name << (insert ? ", insert" : ", delete");
      if (c.shifts && c.terminal.columns == 80) {
        EXPECT_LE(out.size(), 60u) << c.name << (insert ? ", insert" : ", delete");
      }
    }
  }
}

TEST(AnswerView, OverwritingInALongAnswerRedrawsOnlyWhatChanged) {
  const TerminalCharset utf8 = TerminalCharset::utf8();
  AnswerView view(lead(34), utf8);
  std::string line(255, 'x');
  typed(view, line);
  std::string out;
  view.update(line, 0, out);  // Home
  out.clear();
  line[0] = 'A';
  view.update(line, 1, out);
  EXPECT_EQ(out, "A");
  out.clear();
  line[1] = 'B';
  line[2] = 'C';
  view.update(line, 3, out);
  EXPECT_EQ(out, "BC");
}

TEST(AnswerView, TheCursorColumnAndTheLineEndFollowTheRightMargin) {
  // clang-format off
  const struct {
    int start_column;
    std::size_t length;
    int column_at_end;  // where the terminal's cursor stands after the last character
    int rows_opened_by_line_end;
  } cases[] = {
      {1, 0, 1, 1},  {1, 79, 80, 1}, {1, 80, 1, 0},  {1, 81, 2, 1},
      {1, 160, 1, 0}, {34, 46, 80, 1}, {34, 47, 1, 0}, {34, 255, 49, 1},
  };
  // clang-format on
  const TerminalCharset utf8 = TerminalCharset::utf8();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_column << " + " << c.length);
    AnswerView view(lead(c.start_column), utf8);
    typed(view, std::string(c.length, 'x'));
    std::string out;
    view.move_to_end(out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(view.column(), c.column_at_end);
    view.line_end(out);
    EXPECT_EQ(static_cast<int>(std::count(out.begin(), out.end(), '\n')),
              c.rows_opened_by_line_end);
    EXPECT_EQ(view.column(), 1);
  }
}

TEST(AnswerView, ControlBytesInTheAnswerNeverReachTheTerminalRaw) {
  std::string line;
  for (int byte = 0; byte < 0x20; ++byte) line += static_cast<char>(byte);
  line += '\x7F';
  line += std::string(60, 'x');  // past the margin, so that rows are opened and moved over
  const TerminalCharset utf8 = TerminalCharset::utf8();
  AnswerView view(lead(34), utf8);
  std::string out = typed(view, line);
  // Edits at the start move the cursor back over the rows.
  std::string edited = line;
  edited.erase(0, 1);
  view.update(edited, 0, out);
  view.move_to_end(out);
  view.line_end(out);
  // What remains once the view's own cursor movements and shifts are taken out holds no
  // control byte.
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\b') continue;
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
      if (end < out.size() &&
          std::string_view("ABCDG@P").find(out[end]) != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    text += out[i];
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "raw byte " << int{byte};
  }
  // Their glyphs instead, those of the bytes that look like the view's own movements too.
  for (const char* glyph : {"\u263A", "\u25D8", "\u25D9", "\u266A", "\u2190", "\u2302"}) {
    EXPECT_NE(text.find(glyph), std::string::npos) << glyph;
  }
}

// Without cursor control the answer is one long row on the terminal, but the dialogue's
// screen after it (the break's text, the fit rule) counts rows of 80 as with it; only the
// cursor does not go on to the next row at the margin.
TEST(AnswerView, WithoutCursorControlTheDialoguesColumnCountsRowsOfEighty) {
  const struct {
    std::size_t length;
    int column;  // with cursor control
    int column_without_cursor_control;
  } cases[] = {{0, 34, 34}, {46, 80, 80}, {47, 1, 81}, {48, 2, 2}, {127, 1, 81}, {255, 49, 49}};
  const TerminalCharset utf8 = TerminalCharset::utf8();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    for (const bool cursor_control : {true, false}) {
      AnswerView view(lead(34), utf8, {80, 25, cursor_control});
      std::string out = typed(view, std::string(c.length, 'x'));
      view.move_to_end(out);
      EXPECT_EQ(view.column(), cursor_control ? c.column : c.column_without_cursor_control)
          << cursor_control;
    }
  }
}

TEST(AnswerView, WithoutCursorControlNoEscapeSequenceIsSent) {
  const TerminalCharset utf8 = TerminalCharset::utf8();
  AnswerView view(lead(34), utf8, {20, 5, false});
  std::string line(200, 'x');
  std::string out = typed(view, line);
  view.update(line, 0, out);
  line.insert(0, "ab");
  view.update(line, 2, out);
  view.resize({60, 25, false}, out);
  line.erase(100);
  view.update(line, 50, out);
  view.redraw_on_fresh_row({60, 25, false}, out);
  view.move_to_end(out);
  view.line_end(out);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // After the stop: the lead and the line from the row's start, the cursor back in it, then
  // the end.
  const std::string redrawn =
      "\r" + lead(34) + line + std::string(50, '\b') + line.substr(50) + "\r\n";
  EXPECT_TRUE(out.ends_with(redrawn)) << out;
}

TEST(AnswerView, ACharacterTheTerminalLacksIsAQuestionMark) {
  const TerminalCharset ascii = TerminalCharset::ascii();
  AnswerView view(lead(1), ascii);
  EXPECT_EQ(typed(view,
                  "Gr\x81\xE1"
                  "e"),
            "Gr??e");
}

}  // namespace
}  // namespace kalmorix
