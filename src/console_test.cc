#include "console.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failures.h"
#include "fake_host.h"

namespace kalmorix {
namespace {

using std::chrono::milliseconds;

// Bytes that arrive at a virtual time, or a break request (no bytes).
struct Arrival {
  int at_ms;
  std::optional<std::string> bytes;
};

Arrival at(int ms, std::string bytes) { return {ms, std::move(bytes)}; }
Arrival break_at(int ms) { return {ms, std::nullopt}; }

enum class Input { terminal, redirected };
enum class Output { terminal, redirected };

constexpr const char* kBreak = "<break>";
constexpr const char* kEndOfInput = "<end of input>";

struct Case {
  const char* name;
  Input input;
  Output output;
  std::vector<Arrival> arrivals;
  // What the prompt "P:" leads to: standard output, the keyboard's terminal, and the answer
  // (or kBreak, kEndOfInput). A missing expectation is not compared.
  std::optional<std::string> stdout_bytes;
  std::optional<std::string> keyboard_terminal_bytes;
  std::string answer;
};

struct Outcome {
  std::string stdout_bytes;
  std::string keyboard_terminal_bytes;
  std::string answer;
};

// Each byte string typed, and each break request made, at its virtual time.
void deliver(const std::vector<Arrival>& arrivals, FakeKeyboard& keyboard) {
  for (const Arrival& arrival : arrivals) {
    if (arrival.bytes) {
      keyboard.type_at(milliseconds(arrival.at_ms), *arrival.bytes);
    } else {
      keyboard.break_at(milliseconds(arrival.at_ms));
    }
  }
}

Outcome read_answer(const Case& c) {
  FakeClock clock;
  FakeScreen screen;
  FakeKeyboard keyboard(clock);
  screen.stdout_terminal = c.output == Output::terminal;
  keyboard.terminal = c.input == Input::terminal;
  deliver(c.arrivals, keyboard);
  Console console(screen, keyboard, clock, TerminalCharset::utf8());
  Outcome outcome;
  try {
    outcome.answer = console.read_line("P:");
  } catch (const BreakRequest&) {
    outcome.answer = kBreak;
  } catch (const Failure& failure) {
    outcome.answer =
        failure.number == FailureNumber::input_past_end_of_file ? kEndOfInput : "<failure>";
  }
  // What the console still holds goes out at the end.
  console.flush();
  outcome.stdout_bytes = screen.stdout_bytes;
  outcome.keyboard_terminal_bytes = screen.keyboard_terminal_bytes;
  return outcome;
}

void expect_reads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Outcome outcome = read_answer(c);
    EXPECT_EQ(outcome.answer, c.answer) << c.name;
    if (c.stdout_bytes) {
      EXPECT_EQ(outcome.stdout_bytes, *c.stdout_bytes) << c.name;
    }
    if (c.keyboard_terminal_bytes) {
      EXPECT_EQ(outcome.keyboard_terminal_bytes, *c.keyboard_terminal_bytes) << c.name;
    }
  }
}

const std::string k240(240, 'a');

std::string sample_text(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}
const std::string k254(254, 'a');

// Characters already waiting go into the line as one group of up to 16, refused whole when
// the group does not fit into the 255 places; one arriving later is a group of its own.
TEST(Console, GroupsTheCharactersWaitingAtATerminal) {
  using enum Input;
  // clang-format off
  expect_reads({
      {"all waiting: the last group fits", terminal, Output::redirected,
       {at(0, k254 + "x"), at(100, "y"), at(200, "z\r")}, "P:" + k254 + "x\r\n", std::nullopt,
       k254 + "x"},
      {"groups of 16", terminal, Output::redirected,
       {at(0, k240 + "bcdefghijklmnopqrs\r")}, "P:" + k240 + "rs\r\n", std::nullopt,
       k240 + "rs"},
      {"one at a time", terminal, Output::terminal, {at(0, "a"), at(10, "b"), at(20, "\r")},
       "P:<U>ab\r\n", "", "ab"},
  });
  // clang-format on
}

// The 50 ms after an Esc tell a key's escape sequence from the Esc key and what follows it.
TEST(Console, WaitsForTheRestOfAnEscapeSequence) {
  using enum Input;
  // clang-format off
  expect_reads({
      {"Left within the wait", terminal, Output::terminal,
       {at(0, "ab\033"), at(40, "[D"), at(100, "x\r")}, "P:<U>ab\bx\r\n", "", "ax"},
      {"Esc, then characters after the wait", terminal, Output::terminal,
       {at(0, "ab\033"), at(60, "[D"), at(100, "\r")}, "P:<U>ab\033[2D  \033[2D[D\r\n", "",
       "[D"},
      {"Esc at the end of the input", terminal, Output::terminal, {at(0, "ab\033")},
       "P:<U>ab\033[2D  \033[2D", "", kEndOfInput},
      {"break after Esc: the Esc key first", terminal, Output::terminal,
       {at(0, "ab\033"), break_at(10)}, "P:<U>ab\033[2D  \033[2D", "", kBreak},
      {"break inside a sequence: its beep first", terminal, Output::terminal,
       {at(0, "ab\033["), break_at(10)}, "P:<U>ab\a", "", kBreak},
      {"break request: the cursor to the end", terminal, Output::terminal,
       {at(0, "ab\002"), break_at(10)}, "P:<U>ab\033[2D\033[2C", "", kBreak},
      {"Ctrl-C", terminal, Output::terminal, {at(0, "ab\002\003")}, "P:<U>ab\033[2D\033[2C", "",
       kBreak},
      {"end of input", terminal, Output::terminal, {at(0, "ab")}, "P:<U>ab", "", kEndOfInput},
  });
  // clang-format on
}

TEST(Console, EchoesWhereTheScreenIs) {
  using enum Input;
  // clang-format off
  expect_reads({
      {"standard output a terminal", terminal, Output::terminal, {at(0, "ab\r")},
       "P:<U>ab\r\n", "", "ab"},
      {"only the keyboard a terminal", terminal, Output::redirected, {at(0, "ab\r")},
       "P:ab\r\n", "<U>ab\r\n", "ab"},
      {"both redirected", redirected, Output::redirected, {at(0, "ab\r")}, "P:ab\r\n", "",
       "ab"},
      {"redirected input, standard output a terminal", redirected, Output::terminal,
       {at(0, "ab\r")}, "P:<U>ab\r\n", "", "ab"},
      {"nothing shown before the first key", redirected, Output::terminal, {at(0, "\r")},
       "P:\r\n", "", ""},
  });
  // clang-format on
}

// Redirected input is text: CR or LF ends the answer, UTF-8 is typed, other bytes are taken
// as they are, and characters group as they are read.
TEST(Console, ReadsRedirectedInput) {
  using enum Input;
  const Output out = Output::redirected;
  // clang-format off
  expect_reads({
      {"CR", redirected, out, {at(0, "ab\rcd\r")}, "P:ab\r\n", "", "ab"},
      {"LF", redirected, out, {at(0, "ab\ncd\n")}, "P:ab\r\n", "", "ab"},
      {"empty line", redirected, out, {at(0, "\n")}, "P:\r\n", "", ""},
      {"UTF-8 as typed", redirected, out, {at(0, "\xC3\xA4x\r")}, std::nullopt, "", "\x84x"},
      {"a character the code page lacks", redirected, out, {at(0, "\xE2\x82\xACx\r")},
       std::nullopt, "", "x"},
      {"invalid UTF-8 as it is", redirected, out, {at(0, "\x84\xC3\r")}, std::nullopt, "",
       "\x84\xC3"},
      {"DEL a character, Esc clears", redirected, out, {at(0, "ab\033c\x7F\r")}, std::nullopt,
       "", "c\x7F"},
      {"no Esc wait", redirected, out, {at(0, "ab\033[D\r")}, std::nullopt, "", "[D"},
      {"groups as read, across time", redirected, out,
       {at(0, k254 + "x"), at(100, "y"), at(200, "z\r")}, "P:" + k240 + "z\r\n", "",
       k240 + "z"},
      {"end of input", redirected, out, {at(0, "ab")}, "P:", "", kEndOfInput},
      {"end of input inside UTF-8", redirected, out, {at(0, "ab\xC3")}, "P:", "", kEndOfInput},
      {"break request", redirected, Output::terminal, {at(0, "ab"), break_at(10)}, "P:<U>ab", "",
       kBreak},
      {"Ctrl-C", redirected, Output::terminal, {at(0, "ab\003")}, "P:<U>ab", "", kBreak},
      {"break request before any key", redirected, Output::terminal, {break_at(10)}, "P:", "",
       kBreak},
      // Redirected input is no keyboard: no keystroke waits before the break request.
      {"break request before the prompt, an answer waiting", redirected, Output::terminal,
       {break_at(0), at(0, "ab\r")}, "P:", "", kBreak},
      {"break request between bytes", redirected, out, {at(0, "ab"), break_at(0), at(0, "c\r")},
       "P:", "", kBreak},
  });
  // clang-format on
}

// The terminal the echo goes to and what happens to it while the prompt waits.
struct ScreenCase {
  const char* name;
  bool cursor_control;
  Output output;
  std::vector<Arrival> arrivals;
  std::vector<std::pair<int, TerminalSize>> resizes;  // at a virtual time, to a size
  std::vector<int> resumptions;                       // at a virtual time
  std::string echo;                                   // the bytes on the echo's terminal
  std::string answer;
};

void expect_echoes(const std::vector<ScreenCase>& cases) {
  for (const ScreenCase& c : cases) {
    FakeClock clock;
    FakeScreen screen;
    FakeKeyboard keyboard(clock);
    screen.stdout_terminal = c.output == Output::terminal;
    screen.cursor_control = c.cursor_control;
    keyboard.terminal = true;
    for (const Arrival& arrival : c.arrivals) {
      keyboard.type_at(milliseconds(arrival.at_ms), *arrival.bytes);
    }
    for (const auto& [at_ms, size] : c.resizes) {
      keyboard.resize_at(milliseconds(at_ms), screen, size);
    }
    for (const int at_ms : c.resumptions) keyboard.resume_at(milliseconds(at_ms));
    Console console(screen, keyboard, clock, TerminalCharset::utf8());
    std::string answer;
    try {
      answer = console.read_line("P:");
    } catch (const BreakRequest&) {
      answer = kBreak;
    }
    EXPECT_EQ(answer, c.answer) << c.name;
    const std::string& echo =
        c.output == Output::terminal ? screen.stdout_bytes : screen.keyboard_terminal_bytes;
    EXPECT_EQ(echo, c.echo) << c.name;
  }
}

// With standard output elsewhere, the echo on the keyboard's terminal begins where the terminal
// reports its cursor: after the prompt that a pipe's reader has written there (the prompt is
// then the echo's own), at another column after text of its own, in column 1 without a report.
// The terminal is 10 columns wide: "P:" and 8 characters fill the first row.
TEST(Console, OnTheKeyboardsTerminalTheEchoBeginsWhereTheCursorIsReported) {
  const struct {
    const char* name;
    bool stdout_pipe;
    // One per report asked for, the last one for every later report.
    std::vector<std::optional<int>> reported_columns;
    std::string echo;
    int reports_asked;
    int waited_ms;  // for reports that never came
  } cases[] = {
      {"a pipe, after the prompt", true, {3}, "<U>abcdefgh\r\ni\r\n", 1, 0},
      {"a pipe whose reader was late", true, {1, 3}, "<U>abcdefgh\r\ni\r\n", 2, 10},
      {"a pipe whose reader writes 30 ms late", true, {1, 1, 1, 3}, "<U>abcdefgh\r\ni\r\n", 4, 30},
      // Asked again every 10 ms up to the report's wait.
      {"a pipe, the prompt elsewhere", true, {1}, "<U>abcdefghi\r\n", 20, 190},
      {"a file, the cursor in column 5", false, {5}, "<U>abcdef\r\nghi\r\n", 1, 0},
      {"a file, a column past the width", false, {40}, "<U>a\r\nbcdefghi\r\n", 1, 0},
      {"no report", true, {std::nullopt}, "<U>abcdefghi\r\n", 1, 200},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    FakeScreen screen;
    FakeKeyboard keyboard(clock);
    screen.size = {10, 25};
    screen.stdout_pipe = c.stdout_pipe;
    keyboard.terminal = true;
    std::size_t next = 0;
    keyboard.report = [&]() -> std::optional<TerminalPosition> {
      const std::optional<int> column =
          c.reported_columns.at(std::min(next++, c.reported_columns.size() - 1));
      if (!column) return std::nullopt;
      return TerminalPosition{7, *column};
    };
    keyboard.type("abcdefghi\r");
    Console console(screen, keyboard, clock, TerminalCharset::utf8());
    EXPECT_EQ(console.read_line("P:"), "abcdefghi") << c.name;
    EXPECT_EQ(screen.keyboard_terminal_bytes, c.echo) << c.name;
    EXPECT_EQ(keyboard.reports_asked, c.reports_asked) << c.name;
    EXPECT_GE(clock.elapsed(), milliseconds(c.waited_ms)) << c.name;
    EXPECT_LT(clock.elapsed(), milliseconds(c.waited_ms + 50)) << c.name;
  }
  // A terminal that answers the device attributes and not the report: no wait.
  {
    FakeClock clock;
    FakeScreen screen;
    FakeKeyboard keyboard(clock);
    keyboard.terminal = true;
    keyboard.report = nullptr;
    keyboard.attributes_without_report = true;
    keyboard.type("ab\r");
    Console console(screen, keyboard, clock, TerminalCharset::utf8());
    EXPECT_EQ(console.read_line("P:"), "ab");
    EXPECT_EQ(screen.keyboard_terminal_bytes, "<U>ab\r\n");
    EXPECT_EQ(clock.elapsed(), milliseconds(0));
  }
  // Standard output on the terminal: the column is known, nothing is asked.
  FakeClock clock;
  FakeScreen screen;
  FakeKeyboard keyboard(clock);
  screen.stdout_terminal = true;
  keyboard.terminal = true;
  keyboard.type("ab\r");
  Console console(screen, keyboard, clock, TerminalCharset::utf8());
  EXPECT_EQ(console.read_line("P:"), "ab");
  EXPECT_EQ(keyboard.reports_asked, 0);
}

// A report that comes after its wait is dropped, never a key, and so are the device
// attributes after it; after those, or a while after a request that got no answer at all, the
// report's form is a key again (xterm's Ctrl-F3, which beeps).
TEST(Console, ALateReportIsDroppedUntilTheRequestIsSettledOrGivenUp) {
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;
    std::string echo;
  } cases[] = {
      {"the answer late",
       {at(600, "a\x1b[15;34R\x1b[?62;22cb"), at(1000, "\x1b[1;5Rc\r")},
       "<U>ab\ac\r\n"},
      {"no answer",
       {at(600, "ab"), at(1000, "\x1b[1;5Rc"), at(2500, "\x1b[1;5Rd\r")},
       "<U>abc\ad\r\n"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    FakeScreen screen;
    FakeKeyboard keyboard(clock);
    keyboard.terminal = true;
    keyboard.report = nullptr;
    for (const Arrival& arrival : c.arrivals) {
      keyboard.type_at(milliseconds(arrival.at_ms), *arrival.bytes);
    }
    Console console(screen, keyboard, clock, TerminalCharset::utf8());
    EXPECT_EQ(console.read_line("P:"), c.arrivals.size() == 2 ? "abc" : "abcd") << c.name;
    EXPECT_EQ(screen.keyboard_terminal_bytes, c.echo) << c.name;
  }
}

// Without cursor control the answer is one long row: BS goes left, printing what stands there
// goes right, blanks cover what was deleted. No escape sequence, no cursor shape.
TEST(Console, WithoutCursorControlOnlyBackspaceAndCharactersMoveTheCursor) {
  const Output out = Output::terminal;
  // clang-format off
  expect_echoes({
      {"typed", false, out, {at(0, "ab\r")}, {}, {}, "P:ab\r\n", "ab"},
      {"Home, overwrite, Enter", false, out, {at(0, "abc\x0bX\r")}, {}, {},
       "P:abc\b\b\bXbc\r\n", "Xbc"},
      {"insert at the start", false, out, {at(0, "abc\x0b\x12X\r")}, {}, {},
       "P:abc\b\b\bXabc\b\b\babc\r\n", "Xabc"},
      {"Backspace at the end", false, out, {at(0, "abc\x7f\r")}, {}, {}, "P:abc\b \b\r\n",
       "ab"},
      {"Del under the cursor", false, out, {at(0, "abcd\x1d\x1d\033[3~\r")}, {}, {},
       "P:abcd\b\bd \b\bd\r\n", "abd"},
      {"Esc clears", false, out, {at(0, "abc\x15x\r")}, {}, {}, "P:abc\b\b\b   \b\b\bx\r\n", "x"},
      {"Right at the end enters a blank", false, out, {at(0, "a\x1c\r")}, {}, {}, "P:a \r\n",
       "a "},
      {"Home in a long answer", false, out, {at(0, sample_text(100) + "\x0b\x03")}, {}, {},
       "P:" + sample_text(100) + std::string(100, '\b') + sample_text(100), kBreak},
      {"a resize changes nothing", false, out, {at(0, "ab"), at(20, "c\r")}, {{10, {40, 25}}},
       {}, "P:abc\r\n", "abc"},
      {"after a stop: from the row's start", false, out, {at(0, "abc\x1d"), at(20, "\r")}, {},
       {10}, "P:abc\b\rP:abc\bc\r\n", "abc"},
  });
  // clang-format on
}

// Going on after a stop that nothing wrote after (the terminal reports the cursor where the
// echo left it) leaves the answer where it stands: only the modes are sent again.
TEST(Console, AStopThatNothingWroteAfterLeavesTheAnswerInPlace) {
  for (const Output output : {Output::terminal, Output::redirected}) {
    FakeClock clock;
    FakeScreen screen;
    FakeKeyboard keyboard(clock);
    screen.stdout_terminal = output == Output::terminal;
    keyboard.terminal = true;
    // "P:ab": the cursor in column 5; on the keyboard's terminal the echo begins in column 5
    // and stands in column 7 after "ab".
    int asked = 0;
    keyboard.report = [&] {
      const bool after_ab = output == Output::redirected && asked++ > 0;
      return std::optional(TerminalPosition{3, after_ab ? 7 : 5});
    };
    keyboard.type_at(milliseconds(0), "ab");
    keyboard.resume_at(milliseconds(10));
    keyboard.type_at(milliseconds(20), "c\r");
    Console console(screen, keyboard, clock, TerminalCharset::utf8());
    EXPECT_EQ(console.read_line("P:"), "abc");
    if (output == Output::terminal) {
      EXPECT_EQ(screen.stdout_bytes, "P:<U>ab<U>c\r\n");
    } else {
      EXPECT_EQ(screen.keyboard_terminal_bytes, "<U>ab<U>c\r\n");
      EXPECT_EQ(asked, 2);
    }
  }
}

// A resize draws the prompt and the answer again from the row the cursor was on; going on
// after a stop draws them from the start of the cursor's row (the shell that brought the
// program back ended its own), never after an empty row, with the cursor's shape sent again.
TEST(Console, ResizesAndStopsRedrawTheAnswer) {
  const Output out = Output::terminal;
  // clang-format off
  expect_echoes({
      {"narrower", true, out, {at(0, "ab"), at(20, "c\r")}, {{10, {40, 25}}}, {},
       "P:<U>ab\r\033[JP:abc\r\n", "abc"},
      {"two rows, the cursor in the second", true, out, {at(0, std::string(100, 'a')),
       at(20, "\r")}, {{10, {60, 25}}}, {},
       "P:<U>" + std::string(78, 'a') + "\r\n" + std::string(22, 'a') + "\r\033[A\033[JP:" +
           std::string(58, 'a') + "\r\n" + std::string(42, 'a') + "\r\n",
       std::string(100, 'a')},
      {"wider than 80: the same rows", true, out, {at(0, "ab"), at(20, "\r")}, {{10, {120, 25}}},
       {}, "P:<U>ab\r\n", "ab"},
      {"during an escape sequence", true, out, {at(0, "ab\033"), at(20, "[D\r")},
       {{10, {40, 25}}}, {}, "P:<U>ab\r\033[JP:ab\b\033[C\r\n", "ab"},
      {"after a stop, insert mode", true, out, {at(0, "ab\x12"), at(20, "c\r")}, {}, {10},
       "P:<U>ab<B><B>\r\033[JP:abc\r\n", "abc"},
      {"after a stop, the cursor inside", true, out, {at(0, "abc\x0b"), at(20, "\r")}, {}, {10},
       "P:<U>abc\033[3D<U>\r\033[JP:abc\033[3D\033[3C\r\n", "abc"},
      {"on the keyboard's terminal", true, Output::redirected, {at(0, "ab"), at(20, "\r")},
       {{5, {40, 25}}}, {10}, "<U>ab\r\033[Jab<U>\r\033[Jab\r\n", "ab"},
  });
  // clang-format on
}

// The wait for a key before the exit: Ctrl-C does not end it, in any form the terminal sends
// it; any other key does, once the whole of its sequence has come.
TEST(Console, WaitsForAnyKeyButCtrlC) {
  struct WaitCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::size_t bytes_taken;  // when the wait ends
    int ended_at_ms;
  };
  const std::vector<WaitCase> cases = {
      {"a character", {at(0, "x")}, 1, 0},
      {"the interrupt key", {break_at(0), at(100, "x")}, 1, 100},
      {"Ctrl-C as CSI u", {at(0, "\033[99;5u"), at(100, "x")}, 8, 100},
      {"Ctrl-C as modifyOtherKeys", {at(0, "\033[27;5;99~"), at(100, "x")}, 11, 100},
      {"Up, the whole sequence", {at(0, "\033[A"), at(100, "x")}, 3, 0},
      {"Esc alone", {at(0, "\033"), at(100, "x")}, 1, 50},
  };
  for (const WaitCase& c : cases) {
    FakeClock clock;
    FakeScreen screen;
    FakeKeyboard keyboard(clock);
    screen.stdout_terminal = true;
    keyboard.terminal = true;
    deliver(c.arrivals, keyboard);
    Console console(screen, keyboard, clock, TerminalCharset::utf8());
    console.wait_for_any_key();
    EXPECT_EQ(keyboard.bytes_read, c.bytes_taken) << c.name;
    EXPECT_EQ(clock.elapsed(), milliseconds(c.ended_at_ms)) << c.name;
  }
}

// What follows the answer stays in the file for whoever reads it next.
TEST(Console, ReadsRedirectedInputOnlyToTheLineEnd) {
  FakeClock clock;
  FakeScreen screen;
  FakeKeyboard keyboard(clock);
  keyboard.type("ab\xC3\xA4\rnext\r");
  Console console(screen, keyboard, clock, TerminalCharset::utf8());
  EXPECT_EQ(console.read_line("P:"), "ab\x84");
  EXPECT_EQ(keyboard.bytes_read, 5u);
}

}  // namespace
}  // namespace kalmorix
