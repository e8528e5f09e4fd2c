// The real binary at a terminal: a pseudo-terminal of 80x25 rendered by libvterm. The rows,
// the cursor, the bells and the terminal's settings are what a user would see and keep.
#if KALMORIX_HAVE_VTERM

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_view.h"
#include "cp437.h"
#include "line_editor.h"
#include "pty_session.h"
#include "run_binary.h"

namespace kalmorix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kPrompt = "Name des zu erstellenden Brettes:";
const int kPromptLength = 33;
// The prompt's row on a fresh screen: the title, an empty row, twelve instruction rows.
const int kPromptRow = 14;
// With the warning's four rows before the instructions.
const int kPromptRowAfterWarning = 18;
const std::string kExitHint = "Hit any key to return to system";

// Keys as an xterm sends them.
const std::string kHome = "\x1b[H";
const std::string kEnd = "\x1b[F";
const std::string kInsert = "\x1b[2~";
const std::string kDelete = "\x1b[3~";
const std::string kLeft = "\x1b[D";
const std::string kRight = "\x1b[C";
const std::string kUp = "\x1b[A";
const std::string kCtrlLeft = "\x1b[1;5D";
const std::string kCtrlRight = "\x1b[1;5C";
const std::string kCtrlEnd = "\x1b[1;5F";
const std::string kF1 = "\x1bOP";

// Characters that show a shift by one position wherever it happens.
std::string sample(std::size_t length) {
  static constexpr std::string_view kCycle =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += kCycle[i % kCycle.size()];
  return text;
}

PtyOptions options_for(const TempDir& dir, std::vector<std::string> arguments) {
  PtyOptions options;
  options.arguments = std::move(arguments);
  options.directory = dir.path();
  return options;
}

// An interactive job-control shell, as a user has it: it reports a stop, takes a command, and
// puts a program back into the foreground.
PtyOptions job_control_shell(const TempDir& dir) {
  PtyOptions options = options_for(dir, {"--norc", "--noprofile", "-i"});
  options.binary = "/bin/bash";
  options.environment = {"PS1=$ "};
  return options;
}

// The exit pause empties the keyboard after a short wait, so a key may be dropped: press
// again only when the key has left the queue and the program still runs. (A key more after
// the end would be echoed by the terminal, whose settings are back then.)
ExitResult press_key_until_exit(PtySession& session, std::string_view key = "x") {
  const auto deadline = Clock::now() + PtySession::kWaitLimit;
  while (!session.ended() && Clock::now() < deadline) {
    session.send(key);
    const bool taken = session.wait_until(
        [&] { return session.ended() || session.keys_waiting() == 0; }, "the key to be taken");
    if (!taken) break;
    session.wait_until([&] { return session.ended(); }, "the end", milliseconds(500));
  }
  return session.wait_for_exit(milliseconds(0));
}

::testing::AssertionResult holds_only(const TempDir& dir, const std::string& board) {
  const std::string bytes = read_file(dir.file("PUFFER"));
  if (holds_records(bytes, {board})) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "PUFFER holds: " << ::testing::PrintToString(bytes);
}

// The answer's rows from the prompt's row on and the cursor before its character `cursor`.
::testing::AssertionResult shows_answer(PtySession& session, int prompt_row,
                                        const std::string& answer, std::size_t cursor) {
  const std::vector<std::string> expected = rows_of(kPrompt + answer);
  // `answer` is UTF-8 here; the cursor counts characters.
  const int offset = kPromptLength + static_cast<int>(cursor);
  const CursorPosition expected_cursor{prompt_row + offset / kTerminalColumns,
                                       offset % kTerminalColumns};
  std::ostringstream what;
  what << "the answer \"" << answer << "\" with the cursor at row " << expected_cursor.row
       << ", column " << expected_cursor.column;
  return session.wait_until(
      [&] {
        for (std::size_t i = 0; i < expected.size(); ++i) {
          if (session.row(prompt_row + static_cast<int>(i)) != expected[i]) return false;
        }
        return session.row(prompt_row + static_cast<int>(expected.size())).empty() &&
               session.cursor() == expected_cursor;
      },
      what.str());
}

// The last cursor-shape sequence (DECSCUSR, ESC [ n SP q) in the output; "" when there is none.
std::string last_cursor_shape(const std::string& output) {
  std::string last;
  for (std::size_t at = output.find("\x1b["); at != std::string::npos;
       at = output.find("\x1b[", at + 1)) {
    const std::string candidate = output.substr(at, 5);
    if (candidate.size() == 5 && std::isdigit(static_cast<unsigned char>(candidate[2])) &&
        candidate.ends_with(" q")) {
      last = candidate;
    }
  }
  return last;
}

// "SIGQUIT", "SIGRTMIN+0".
std::string signal_name(int number) {
  if (number >= SIGRTMIN) return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
  const char* abbreviation = sigabbrev_np(number);
  return std::string("SIG") + (abbreviation != nullptr ? abbreviation : "?");
}

// "SSSS:OOOO" with four upper-case hexadecimal digits on each side.
bool is_location(std::string_view text) {
  if (text.size() != 9 || text[4] != ':') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && !std::isdigit(static_cast<unsigned char>(text[i])) &&
        !(text[i] >= 'A' && text[i] <= 'F')) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The screen's rows.

TEST(TerminalScreenRows, InstructionLinesOfEightyCharactersTakeOneRowEach) {
  TempDir dir;
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  const std::vector<std::string> expected = {
      "Kalmorix 1.1 - legt interne Bretter für XP über einen Puffer an",
      "",
      "Nun geben Sie bitte den Namen des zu erstellenden Brettes an. Beachten Sie da-",
      "bei bitte, daß über diese Methode nur sog. interne Bretter angelegt werden, d.h.",
      "solche Bretter, die in XP in der Brettübersicht durch ein '»' gekennzeichnet",
      "sind - das ist z.B. bei alles CrossSecretary Brettern der Fall, die kein $B oder",
      "$E-Makro enthalten.",
      "Sie brauchen nur den eigentlichen Namen des Brettes anzugeben, die Sonderzeichen",
      "werden automatisch ergänzt (aus 'MyMail' wird automatisch '/»MyMail').",
      "'Normale' Bretter können ganz normal in XP angelegt werden (in den Spezial-",
      "modus gehen und dann (h)inzufügen anwählen.",
      "",
      "Um das Programm hier zu verlassen, geben Sie einfach nur <RETURN> ein.",
      "",
      kPrompt,
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(session.row(static_cast<int>(i)), expected[i]) << "row " << i;
  }
  EXPECT_EQ(session.cursor(), (CursorPosition{kPromptRow, kPromptLength}));
}

TEST(TerminalScreenRows, UmlautsSharpSAndGuillemetsAppearAsThoseCharacters) {
  TempDir dir;
  write_file(dir.file("PUFFER"), "");
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(4, "an den bereits bestehenden Puffer angehangen."));
  EXPECT_EQ(session.row(2),
            "Dieser Puffer existiert bereits. Wenn Sie einen neuen Puffer erstellen");
  EXPECT_EQ(session.row(3),
            "möchten, löschen Sie zunächst bitte den alten. Ansonsten wird die Nachricht");
  EXPECT_EQ(session.screen().bells(), 1);  // the BEL before the warning
  session.send("k");
  ASSERT_TRUE(session.wait_for_row(kPromptRowAfterWarning, kPrompt));
  const std::string screen = [&] {
    std::string all;
    for (const std::string& row : session.screen().rows()) all += row + "\n";
    return all;
  }();
  for (const char* text : {"für XP über", "daß über", "'»'", "ergänzt", "können", "anwählen"}) {
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << session.screen().dump();
  }
  EXPECT_EQ(screen.find('?'), std::string::npos) << session.screen().dump();
}

TEST(TerminalScreenRows, AConfirmationLongerThanARowWrapsAtColumnEighty) {
  TempDir dir;
  // A 100-character name opens the 8.3 file AAAAAAAA.AAA; the confirmation shows it whole.
  PtySession session(options_for(dir, {std::string(100, 'a')}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send("MyMail\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  const std::vector<std::string> expected = {
      kPrompt + "MyMail",
      "",
      "Der Puffer",
      std::string(80, 'A'),
      std::string(20, 'A') + " wurde erstellt. Bitte XP starten und den Puffer über",
      "/XPoint/Import/Puffer einlesen.",
      "",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(session.row(kPromptRow + static_cast<int>(i)), expected[i])
        << session.screen().dump();
  }
  EXPECT_EQ(session.cursor(), (CursorPosition{kPromptRow + 7, 0}));
}

// The name is host bytes: the confirmation shows it as the host spells it, "?" for a byte
// that is not UTF-8.
TEST(TerminalScreenRows, ANameOutsideAsciiIsConfirmedAsTheHostSpellsIt) {
  const std::string end = " wurde erstellt. Bitte XP starten und den Puffer über";
  // clang-format off
  const struct {
    const char* what;
    std::string argument;
    std::string row;
  } cases[] = {
      {"an umlaut", "pufferä", "Der Puffer PUFFERä" + end},
      // 16 characters in 17 bytes: one row.
      {"16 characters", "abcdefghijklmnoä", "Der Puffer ABCDEFGHIJKLMNOä" + end},
      {"a euro sign", "puf€", "Der Puffer PUF€" + end},
      {"not UTF-8", "puffer\xE4", "Der Puffer PUFFER?" + end},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    PtySession session(options_for(dir, {c.argument}));
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    session.send("B\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_EQ(session.row(kPromptRow + 2), c.row) << session.screen().dump();
    EXPECT_EQ(session.row(kPromptRow + 3), "/XPoint/Import/Puffer einlesen.");
  }
}

// ---------------------------------------------------------------------------------------------
// The answer at the prompt.

TEST(TerminalAnswer, TypedUtf8ReachesTheRecordAsCodePage437Bytes) {
  TempDir dir;
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send("Grüße»");
  ASSERT_TRUE(shows_answer(session, kPromptRow, "Grüße»", 6));
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(dir,
                         "Gr\x81\xE1"
                         "e\xAF"));
}

// Output with its control sequences (ESC [ ... final byte, and the keypad's ESC = and ESC >)
// left out.
std::string without_csi(const std::string& output) {
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output.compare(i, 2, "\x1b=") == 0 || output.compare(i, 2, "\x1b>") == 0) {
      ++i;
      continue;
    }
    if (output.compare(i, 2, "\x1b[") != 0) {
      text += output[i];
      continue;
    }
    i += 2;
    while (i < output.size() && !(output[i] >= 0x40 && output[i] <= 0x7E)) ++i;
  }
  return text;
}

// Outside a UTF-8 locale the screen gets the locale's bytes and typed bytes are read in its
// set. libvterm renders UTF-8 only, so the bytes are looked at as they were written.
TEST(TerminalAnswer, OtherLocalesShowAndTakeCharactersInTheirSet) {
  TempDir locales;
  const bool latin1 = make_locale(locales.path(), "de_DE", "ISO-8859-1");
  // clang-format off
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string typed;
    std::string title;  // the title's "für" and "über" as the terminal gets them
    std::string echo;   // the echo of `typed` as the terminal gets it
    std::string record;
  } cases[] = {
      // Terminals send UTF-8 whatever the locale says; the screen is ASCII.
      {"C", {"LC_ALL=C"}, "Gr\xC3\xBC\xC3\x9F" "e\x01", "f?r XP ?ber", "Gr??e?",
       "Gr\x81\xE1" "e\x01"},
      {"C, a byte that is no UTF-8", {"LC_ALL=C"}, "a\xE4" "b", "f?r XP ?ber", "a\ab", "ab"},
      {"ISO-8859-1",
       {"LOCPATH=" + locales.path(), "LC_ALL=de_DE.ISO-8859-1"},
       "Gr\xFC\xDF" "e\xBB\x01",
       "f\xFCr XP \xFC" "ber",
       "Gr\xFC\xDF" "e\xBB?",
       "Gr\x81\xE1" "e\xAF\x01"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!latin1 && c.environment[0].starts_with("LOCPATH")) {
      ADD_FAILURE() << "localedef cannot make de_DE.ISO-8859-1 (package locales)";
      continue;
    }
    TempDir dir;
    PtyOptions options = options_for(dir, {"puffer"});
    options.environment = c.environment;
    PtySession session(options);
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    session.send(c.typed);
    ASSERT_TRUE(session.wait_until(
        [&] { return without_csi(session.output()).ends_with(kPrompt + c.echo); }, "the echo"));
    session.send("\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_NE(session.output().find(c.title), std::string::npos)
        << ::testing::PrintToString(session.output().substr(0, 120));
    EXPECT_TRUE(holds_only(dir, c.record));
  }
}

struct KeyCase {
  const char* name;
  std::string keys;    // sent in one write, without the Enter
  std::string screen;  // the answer as the screen shows it (UTF-8)
  std::size_t cursor;  // the cursor's position in the answer
  std::string record;  // the answer's code page 437 bytes in the record
  int bells;
};

TEST(TerminalAnswer, EditingKeysChangeTheScreenAndTheRecord) {
  // clang-format off
  const KeyCase cases[] = {
      {"overwrite at the start", "abcdef" + kHome + "XY", "XYcdef", 2, "XYcdef", 0},
      {"Ins inserts", "abcdef" + kHome + kInsert + "XY", "XYabcdef", 2, "XYabcdef", 0},
      {"Left ends insert mode", "abc" + kInsert + kLeft + "X", "abX", 3, "abX", 0},
      {"Del at the start", "abcdef" + kHome + kDelete, "bcdef", 0, "bcdef", 0},
      {"Del at the end", "abc" + kDelete, "abc", 3, "abc", 0},
      {"Home in SS3 form", "abc\x1bOHX", "Xbc", 1, "Xbc", 0},
      {"Home as ESC [ 1 ~", "abc\x1b[1~X", "Xbc", 1, "Xbc", 0},
      {"End", "abcdef" + kHome + kEnd + "X", "abcdefX", 7, "abcdefX", 0},
      {"End as ESC [ 4 ~", "abc" + kHome + "\x1b[4~X", "abcX", 4, "abcX", 0},
      {"Left in SS3 form", "abc\x1bODX", "abX", 3, "abX", 0},
      {"Right at the end enters a blank", "ab" + kRight + "c", "ab c", 4, "ab c", 0},
      {"Ctrl-Left", "one two" + kCtrlLeft + "X", "one Xwo", 5, "one Xwo", 0},
      {"Ctrl-Right", "one two" + kHome + kCtrlRight + "X", "one Xwo", 5, "one Xwo", 0},
      {"Ctrl-End", "abcdef" + kHome + kRight + kRight + kCtrlEnd, "ab", 2, "ab", 0},
      {"Tab", "ab\tc", "ab      c", 9, "ab      c", 0},
      {"F1 gives nothing", "ab" + kF1 + "c", "abc", 3, "abc", 0},
      {"Up beeps", "ab" + kUp + "c", "abc", 3, "abc", 1},
      {"Backspace as 0x7F", "abc\x7f", "ab", 2, "ab", 0},
      {"Backspace at the start", "abc" + kHome + "\x7f", "bc", 0, "bc", 0},
      {"Down beeps", "ab\x1b[Bc", "abc", 3, "abc", 1},
      {"Ctrl-Home beeps", "ab\x1b[1;5Hc", "abc", 3, "abc", 1},
      {"Ctrl-G and Ctrl-L beep", "ab\x07\x0c" "c", "abc", 3, "abc", 2},
      {"Ctrl-J and Ctrl-T give nothing", "ab\n\x14" "c", "abc", 3, "abc", 0},
      {"F5 and the Linux console's F1 give nothing", "ab\x1b[15~\x1b[[Ac", "abc", 3, "abc", 0},
      {"Ctrl-Backslash is Right", "abc" + kHome + "\x1c\x1c" "X", "abX", 3, "abX", 0},
      // Ctrl-S, Ctrl-Q, Ctrl-V, Ctrl-O and Ctrl-Z are keys; the line shows their glyphs.
      {"control characters", "a\x13\x11\x16\x0f\x1a" "b", "a‼◄▬☼→b", 7,
       "a\x13\x11\x16\x0f\x1a" "b", 0},
      // Typed glyphs are their bytes, also where the byte is an editing key; those of CR and
      // LF are refused.
      {"glyphs of control bytes", "a§¶▲←♥◘○→b", "a§¶▲←♥◘○→b", 10,
       "a\x15\x14\x1e\x1b\x03\x08\x09\x1a" "b", 0},
      {"the glyphs of CR and LF beep", "a♪◙b", "ab", 2, "ab", 2},
  };
  // clang-format on
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PtySession session(options_for(dir, {"puffer"}));
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    session.send(c.keys);
    EXPECT_TRUE(shows_answer(session, kPromptRow, c.screen, c.cursor));
    session.send("\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_EQ(session.screen().bells(), c.bells);
    EXPECT_TRUE(holds_only(dir, c.record));
  }
}

TEST(TerminalAnswer, ALoneEscClearsTheLineOnceNoFurtherByteFollows) {
  TempDir dir;
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send("abc");
  ASSERT_TRUE(shows_answer(session, kPromptRow, "abc", 3));
  session.send("\x1b");
  // Nothing follows the Esc: after its short wait it is the Esc key.
  ASSERT_TRUE(shows_answer(session, kPromptRow, "", 0));
  session.send("xy\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(dir, "xy"));
}

struct LongAnswerCase {
  const char* name;
  std::size_t typed;  // characters of sample() typed first
  std::string keys;
  std::string answer;
  std::size_t cursor;
  int bells;
};

TEST(TerminalAnswer, LongAnswersEditedAtTheirStartAreRedrawnOnTheirRows) {
  // clang-format off
  const LongAnswerCase cases[] = {
      {"100 characters, insert at the start", 100, kHome + kInsert + "XYZ",
       "XYZ" + sample(100), 3, 0},
      {"100 characters, overwrite at the start", 100, kHome + "XYZ",
       "XYZ" + sample(100).substr(3), 3, 0},
      {"255 characters, Del at the start", 255, kHome + kDelete, sample(255).substr(1), 0, 0},
      {"255 characters, Backspace at the start", 255, kHome + "\x7f", sample(255).substr(1), 0,
       0},
      {"254 characters, insert at the start", 254, kHome + kInsert + "Q", "Q" + sample(254), 1,
       0},
      {"255 characters, a 256th is refused", 255, kHome + kInsert + "Q", sample(255), 0, 1},
      {"255 characters, Ctrl-End in the second row", 255,
       kHome + std::string(60, '\x1c') + kCtrlEnd, sample(60), 60, 0},
      {"255 characters, Esc", 255, kLeft + kLeft + "\x15", "", 0, 0},
  };
  // clang-format on
  for (const LongAnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PtySession session(options_for(dir, {"puffer"}));
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    session.send(sample(c.typed));
    ASSERT_TRUE(shows_answer(session, kPromptRow, sample(c.typed), c.typed));
    session.send(c.keys);
    EXPECT_TRUE(shows_answer(session, kPromptRow, c.answer, c.cursor));
    session.send(c.answer.empty() ? "z\r" : "\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_EQ(session.screen().bells(), c.bells);
    EXPECT_TRUE(holds_only(dir, c.answer.empty() ? "z" : c.answer));
  }
}

TEST(TerminalAnswer, AnAnswerThatScrollsTheScreenIsEditedInPlace) {
  TempDir dir;
  PtyOptions options = options_for(dir, {"puffer"});
  // The run begins on the screen's last row, so that the answer's rows scroll it.
  options.screen_before = std::string(kTerminalRows - 1, '\n');
  PtySession session(options);
  const int prompt_row = kTerminalRows - 1;
  ASSERT_TRUE(session.wait_for_row(prompt_row, kPrompt));
  session.send(sample(255));
  const int rows = 4;  // 33 + 255 characters
  ASSERT_TRUE(shows_answer(session, prompt_row - (rows - 1), sample(255), 255));
  session.send(kHome + kInsert + kDelete + "Q" + kCtrlRight);
  EXPECT_TRUE(shows_answer(session, prompt_row - (rows - 1), "Q" + sample(255).substr(1), 255));
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(dir, "Q" + sample(255).substr(1)));
}

TEST(TerminalAnswer, AWiderTerminalShowsTheRowsOfTheEightyColumnScreen) {
  TempDir dir;
  PtyOptions options = options_for(dir, {"puffer"});
  options.columns = 100;
  PtySession session(options);
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  EXPECT_EQ(session.row(3),
            "bei bitte, daß über diese Methode nur sog. interne Bretter angelegt werden, d.h.");
  EXPECT_EQ(session.row(4),
            "solche Bretter, die in XP in der Brettübersicht durch ein '»' gekennzeichnet");
  session.send(sample(255));
  ASSERT_TRUE(shows_answer(session, kPromptRow, sample(255), 255));
  session.send(kHome + kInsert + kDelete + "Q" + kCtrlRight);
  EXPECT_TRUE(shows_answer(session, kPromptRow, "Q" + sample(255).substr(1), 255));
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(session.row(kPromptRow + 5).starts_with("Der Puffer PUFFER"))
      << session.screen().dump();
}

// The prompt's last row on the screen, -1 when there is none.
int prompt_row(const PtySession& session) {
  for (int index = kTerminalRows - 1; index >= 0; --index) {
    if (session.row(index).starts_with(kPrompt)) return index;
  }
  return -1;
}

// The prompt's last appearance and the answer after it on rows of `columns`, the cursor
// before its character `cursor`.
::testing::AssertionResult shows_answer_in_rows(PtySession& session, int columns,
                                                const std::string& answer, std::size_t cursor) {
  const std::vector<std::string> expected = rows_of(kPrompt + answer, columns);
  const int offset = kPromptLength + static_cast<int>(cursor);
  return session.wait_until(
      [&] {
        const int first = prompt_row(session);
        if (first < 0) return false;
        for (std::size_t i = 0; i < expected.size(); ++i) {
          if (session.row(first + static_cast<int>(i)) != expected[i]) return false;
        }
        const int after = first + static_cast<int>(expected.size());
        return (after >= kTerminalRows || session.row(after).empty()) &&
               session.cursor() == CursorPosition{first + offset / columns, offset % columns};
      },
      "the answer \"" + answer + "\" on rows of " + std::to_string(columns));
}

TEST(TerminalWidth, TheAnswerFollowsANarrowerTerminal) {
  // clang-format off
  const struct {
    const char* name;
    int columns;
    std::size_t typed;
    std::string keys;
    std::string answer;
    std::size_t cursor;
  } cases[] = {
      {"60 columns: 100 characters, two to the right, XY inserted", 60, 100,
       kHome + kRight + kRight + kInsert + "XY", sample(2) + "XY" + sample(100).substr(2), 4},
      {"40 columns: 255 characters, Del at the start, then End", 40, 255,
       kHome + kDelete + kEnd, sample(255).substr(1), 254},
      {"40 columns: Ctrl-Left into the row above", 40, 50, kCtrlLeft + kCtrlLeft + "X",
       "X" + sample(50).substr(1), 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PtyOptions options = options_for(dir, {"puffer"});
    options.columns = c.columns;
    PtySession session(options);
    ASSERT_TRUE(session.wait_for_text(kPrompt));
    session.send(sample(c.typed));
    ASSERT_TRUE(shows_answer_in_rows(session, c.columns, sample(c.typed), c.typed));
    session.send(c.keys);
    EXPECT_TRUE(shows_answer_in_rows(session, c.columns, c.answer, c.cursor));
    session.send("\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_TRUE(holds_only(dir, c.answer));
  }
}

TEST(TerminalWidth, AResizeAtThePromptDrawsTheAnswerForTheNewWidth) {
  TempDir dir;
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send(sample(100) + kHome + kRight + kRight);
  ASSERT_TRUE(shows_answer_in_rows(session, 80, sample(100), 2));
  session.resize(40);
  ASSERT_TRUE(shows_answer_in_rows(session, 40, sample(100), 2));
  session.send(kInsert + "XY");
  const std::string answer = sample(2) + "XY" + sample(100).substr(2);
  ASSERT_TRUE(shows_answer_in_rows(session, 40, answer, 4));
  session.send(kEnd);
  ASSERT_TRUE(shows_answer_in_rows(session, 40, answer, 102));
  // Wider than 80: the rows of the 80-column screen again.
  session.resize(100);
  ASSERT_TRUE(shows_answer_in_rows(session, 80, answer, 102));
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(dir, answer));
}

// tmux re-wraps its rows on a resize, libvterm does not. Under tmux too the rows above the
// prompt stay, and the prompt and the answer stand whole on rows of the new width below them,
// nothing of the old rows left: with the cursor in the prompt's row, and with the cursor on a
// lower row, where tmux has moved it and the rows above it. Without TMUX in the environment
// the cursor's report alone shows the re-wrap where the cursor's column moved.
TEST(TerminalWidth, AResizeUnderATerminalThatReWrapsItsRows) {
  if (!std::filesystem::exists("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "TMUX set" : "TMUX unset");
    TempDir dir;
    PtyOptions options;
    options.binary = "/usr/bin/tmux";
    options.directory = dir.path();
    options.arguments = {"-f",
                         "/dev/null",
                         "-S",
                         dir.file("tmux.socket"),
                         "new-session",
                         std::string(named ? "" : "env -u TMUX ") + "env LC_ALL=C.UTF-8 " +
                             std::string(KALMORIX_BINARY) + " puffer"};
    PtySession session(options);
    ASSERT_TRUE(session.wait_for_text(kPrompt));
    const std::string answer = sample(150);
    const auto shows_whole = [&](int columns, std::size_t cursor) {
      EXPECT_TRUE(shows_answer_in_rows(session, std::min(columns, 80), answer, cursor));
      const int prompt = prompt_row(session);
      EXPECT_EQ(session.row(prompt - 1), "") << session.screen().dump();
      EXPECT_TRUE(session.row(prompt - 2).ends_with("<RETURN> ein.")) << session.screen().dump();
    };
    session.send(answer + kHome + kRight);
    ASSERT_TRUE(shows_answer_in_rows(session, 80, answer, 1));
    for (const int columns : {50, 40, 70, 100}) {
      SCOPED_TRACE(columns);
      session.resize(columns);
      shows_whole(columns, 1);
    }
    session.send(kEnd);
    ASSERT_TRUE(shows_answer_in_rows(session, 80, answer, 150));
    if (named) {
      // The cursor in column 24 of the third row, which narrowing to 45 leaves as it was:
      // only the environment tells that the rows above have moved.
      session.resize(45);
      shows_whole(45, 150);
      session.resize(80);
      shows_whole(80, 150);
    }
    // The cursor in column 60 of the second row, which narrowing to 45 moves within its row.
    std::string lefts;
    for (int i = 0; i < 44; ++i) lefts += kLeft;
    session.send(lefts);
    ASSERT_TRUE(shows_answer_in_rows(session, 80, answer, 106));
    session.resize(45);
    shows_whole(45, 106);
    session.send("\r");
    // tmux ends with its only window.
    EXPECT_TRUE(session.wait_for_exit().ended);
    EXPECT_TRUE(holds_only(dir, answer));
  }
}

// The keypad's Enter ends the answer also where a terminal in numeric keypad mode sends LF for
// it (tmux, libvterm), which is Ctrl-J and does nothing: the prompt puts the keypad in application
// mode, where it sends ESC O M, and every end of the prompt puts numeric mode back.
TEST(TerminalAnswer, TheKeypadsEnterEndsTheAnswer) {
  {
    TempDir dir;
    PtySession session(options_for(dir, {"puffer"}));
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    session.send("MyMail");
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt + "MyMail"));
    EXPECT_EQ(session.keypad_enter(), "\x1bOM");
    session.send(session.keypad_enter());
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_TRUE(holds_only(dir, "MyMail"));
  }
  if (!std::filesystem::exists("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
  TempDir dir;
  PtyOptions options;
  options.binary = "/usr/bin/tmux";
  options.directory = dir.path();
  options.arguments = {
      "-f",          "/dev/null",
      "-S",          dir.file("tmux.socket"),
      "new-session", "env LC_ALL=C.UTF-8 " + std::string(KALMORIX_BINARY) + " puffer"};
  PtySession session(options);
  ASSERT_TRUE(session.wait_for_text(kPrompt));
  session.send("MyMail");
  ASSERT_TRUE(session.wait_for_text(kPrompt + "MyMail"));
  ASSERT_EQ(std::system(("tmux -S " + dir.file("tmux.socket") + " send-keys KPEnter").c_str()), 0);
  // tmux ends with its only window.
  EXPECT_TRUE(session.wait_for_exit().ended) << session.screen().dump();
  EXPECT_TRUE(holds_only(dir, "MyMail"));
}

// A prompt wider than the terminal, which the terminal wrapped itself, widened on a terminal
// that keeps its rows as they were: the prompt stands once, on its new rows, below what stood
// above it.
TEST(TerminalWidth, AWrappedPromptWidenedLeavesNoOldPromptRows) {
  for (const int before : {20, 10}) {
    SCOPED_TRACE(before);
    TempDir dir;
    PtyOptions options = options_for(dir, {"puffer"});
    options.columns = before;
    PtySession session(options);
    ASSERT_TRUE(session.wait_until(
        [&] {
          return session.row(session.cursor().row).ends_with("es:") &&
                 session.cursor().column == kPromptLength % before;
        },
        "the prompt"));
    session.send("abc");
    ASSERT_TRUE(session.wait_until(
        [&] { return session.cursor().column == (kPromptLength + 3) % before; }, "the echo"));
    for (const int after : {40, 80}) {
      SCOPED_TRACE(after);
      session.resize(after);
      ASSERT_TRUE(shows_answer_in_rows(session, after, "abc", 3));
      int starts = 0;
      for (int i = 0; i < kTerminalRows; ++i)
        starts += session.row(i).starts_with("Name des") ? 1 : 0;
      EXPECT_EQ(starts, 1) << session.screen().dump();
      EXPECT_EQ(session.row(prompt_row(session) - 1), "") << session.screen().dump();
    }
    session.send("\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_TRUE(holds_only(dir, "abc"));
  }
}

TEST(TerminalWidth, AnAnswerTallerThanTheScreenIsEditedAtItsStart) {
  TempDir dir;
  PtyOptions options = options_for(dir, {"puffer"});
  const int columns = 10;  // the prompt and 255 characters take 29 rows of the 25
  options.columns = columns;
  PtySession session(options);
  // The prompt's last 3 characters on the last row.
  ASSERT_TRUE(session.wait_for_row(kTerminalRows - 1, "es:"));
  // The rows of the screen are consecutive rows of the prompt and the answer (or of what
  // came before them), the cursor among them before the answer's character `cursor`.
  const auto shows = [&](const std::string& answer, std::size_t cursor) {
    const std::vector<std::string> rows = rows_of(kPrompt + answer, columns);
    const int at = kPromptLength + static_cast<int>(cursor);
    return session.wait_until(
        [&] {
          if (session.cursor().column != at % columns) return false;
          const int top = at / columns - session.cursor().row;
          for (int i = 0; i < kTerminalRows; ++i) {
            const int index = top + i;
            if (index < 0) continue;
            const std::string want =
                index < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(index)] : "";
            if (session.row(i) != want) return false;
          }
          return true;
        },
        "the answer \"" + answer + "\" in rows of 10");
  };
  session.send(sample(255));
  ASSERT_TRUE(shows(sample(255), 255));
  session.send(kHome);
  ASSERT_TRUE(shows(sample(255), 0));
  session.send(kDelete + kInsert + "Q");
  const std::string answer = "Q" + sample(255).substr(1);
  ASSERT_TRUE(shows(answer, 1));
  session.send(kEnd);
  ASSERT_TRUE(shows(answer, 255));
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(dir, answer));
}

// Such a terminal prints escape sequences as text: it gets none, not even for the cursor's
// shape, and the answer is one row that BS and printing move along (here within the row
// before the terminal's own wrap, which BS does not go back over).
TEST(TerminalWidth, ATerminalWithoutCursorControlGetsNoEscapeSequence) {
  // clang-format off
  const struct {
    const char* name;
    std::vector<std::string> environment;
    bool unset;
  } cases[] = {
      {"TERM=dumb", {"TERM=dumb"}, false},
      {"TERM empty", {"TERM="}, false},
      {"TERM unset", {}, true},
  };
  // clang-format on
  const std::string answer = "X" + sample(38);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PtyOptions options = options_for(dir, {"puffer"});
    options.environment = c.environment;
    if (c.unset) {
      options.binary = "/usr/bin/env";
      options.arguments = {"-u", "TERM", KALMORIX_BINARY, "puffer"};
    }
    PtySession session(options);
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    session.send(sample(40) + kHome + kInsert + "X" + kEnd + "\x7f" + kLeft + kDelete);
    ASSERT_TRUE(shows_answer(session, kPromptRow, answer, answer.size()));
    session.send("\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_TRUE(holds_only(dir, answer));
    EXPECT_EQ(session.output().find('\x1b'), std::string::npos)
        << ::testing::PrintToString(session.output());
  }
}

TEST(TerminalAnswer, TheCursorIsAnUnderlineInOverwriteModeAndABlockInInsertMode) {
  TempDir dir;
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  ASSERT_TRUE(session.wait_until(
      [&] { return session.screen().cursor_shape() == TerminalScreen::Shape::underline; },
      "an underline cursor"));
  session.send("ab" + kInsert);
  ASSERT_TRUE(session.wait_until(
      [&] { return session.screen().cursor_shape() == TerminalScreen::Shape::block; },
      "a block cursor"));
  session.send(kLeft);
  ASSERT_TRUE(session.wait_until(
      [&] { return session.screen().cursor_shape() == TerminalScreen::Shape::underline; },
      "an underline cursor again"));
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_EQ(last_cursor_shape(session.output()), "\x1b[0 q");
}

TEST(TerminalAnswer, TheConfirmationFollowsTheAnswersLastRow) {
  // The answer's line end makes no empty row after a row filled to the margin.
  const struct {
    std::size_t length;
    int answer_rows;
  } cases[] = {{1, 1}, {46, 1}, {47, 1}, {48, 2}, {127, 2}, {128, 3}, {255, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    TempDir dir;
    PtySession session(options_for(dir, {"puffer"}));
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    session.send(sample(c.length));
    ASSERT_TRUE(shows_answer(session, kPromptRow, sample(c.length), c.length));
    session.send("\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    const int empty_row = kPromptRow + c.answer_rows;
    EXPECT_EQ(session.row(empty_row), "") << session.screen().dump();
    EXPECT_TRUE(session.row(empty_row + 1).starts_with("Der Puffer PUFFER wurde erstellt."))
        << session.screen().dump();
    EXPECT_EQ(session.row(empty_row + 2), "/XPoint/Import/Puffer einlesen.");
    EXPECT_TRUE(holds_only(dir, sample(c.length)));
  }
}

TEST(TerminalAnswer, WithOnlyStandardOutputRedirectedTheEchoIsOnTheTerminal) {
  TempDir dir;
  PtyOptions options = options_for(dir, {"puffer"});
  options.stdout_path = dir.file("out.txt");
  PtySession session(options);
  // Keys sent before the program has set the terminal up would be echoed by the terminal.
  ASSERT_TRUE(session.wait_until([&] { return (session.terminal_settings().c_lflag & ECHO) == 0; },
                                 "the dialogue modes"));
  // Nothing but the echo reaches the terminal; it starts where the terminal's cursor is.
  session.send("Grüße" + kUp + kHome + kInsert + "X" + kEnd + sample(100));
  const std::string answer = "XGrüße" + sample(100);
  const std::vector<std::string> rows = rows_of(answer);
  ASSERT_TRUE(session.wait_until(
      [&] {
        return session.row(0) == rows[0] && session.row(1) == rows[1] &&
               session.cursor() == CursorPosition{1, 26};
      },
      "the echo of the answer"));
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_EQ(session.cursor(), (CursorPosition{2, 0}));
  EXPECT_EQ(session.screen().bells(), 1);  // Up's beep on the terminal, not in the file
  const std::string output = read_file(dir.file("out.txt"));
  EXPECT_EQ(output.find('\a'), std::string::npos);
  const std::string cp437_answer =
      "XGr\x81\xE1"
      "e" +
      sample(100);
  EXPECT_NE(output.find(kPrompt + cp437_answer + "\r\n\r\nDer Puffer PUFFER"), std::string::npos)
      << ::testing::PrintToString(output);
  EXPECT_TRUE(holds_only(dir, cp437_answer));
}

// Standard output through a pipe to a reader that writes it to the same terminal, as
// `kalmorix puffer | tee log` does: the terminal reports where the reader left its cursor, and
// the echo begins there, after the prompt, also when the answer is edited and the terminal
// resized.
TEST(TerminalAnswer, ThroughAPipeToTheSameTerminalTheEchoFollowsThePrompt) {
  TempDir dir;
  PtyOptions options = options_for(dir, {"puffer"});
  options.stdout_through_reader = true;
  PtySession session(options);
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send(sample(60) + kHome + "X");
  const std::string answer = "X" + sample(60).substr(1);
  ASSERT_TRUE(shows_answer(session, kPromptRow, answer, 1));
  session.resize(50);
  ASSERT_TRUE(shows_answer_in_rows(session, 50, answer, 1));
  EXPECT_EQ(prompt_row(session), kPromptRow) << session.screen().dump();
  session.send(kEnd + "\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(dir, answer));
  EXPECT_EQ(session.screen().bells(), 0);
}

// A terminal that does not answer in time costs the wait and no key: the echo then begins as if
// in column 1, and the report that comes late never reaches the answer.
TEST(TerminalAnswer, ThroughAPipeATerminalThatAnswersLateOrNeverCostsNoKey) {
  for (const Answers answers : {Answers::never, Answers::late}) {
    SCOPED_TRACE(answers == Answers::never ? "never" : "late");
    TempDir dir;
    PtyOptions options = options_for(dir, {"puffer"});
    options.stdout_through_reader = true;
    options.answers = answers;
    PtySession session(options);
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    // Past the time a late report takes to come.
    const auto shown = Clock::now();
    session.wait_until([] { return false; }, "a while", milliseconds(1300));
    session.send("abc");
    ASSERT_TRUE(
        session.wait_until([&] { return session.row(kPromptRow).ends_with("abc"); }, "the echo"));
    EXPECT_LT(Clock::now() - shown, seconds(3));
    session.send("\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_TRUE(holds_only(dir, "abc"));
    EXPECT_EQ(session.screen().bells(), 0);
  }
}

// A reader that writes what it reads 30 ms later: the terminal is asked again until the
// prompt is there, and the echo follows it.
TEST(TerminalAnswer, ThroughAPipeWhoseReaderWritesLateTheEchoFollowsThePrompt) {
  TempDir dir;
  PtyOptions options = options_for(dir, {"puffer"});
  options.stdout_through_reader = true;
  options.reader_delay = milliseconds(30);
  PtySession session(options);
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  // An answer past the prompt's row, so that the echo's idea of its column shows.
  const std::string answer = "X" + sample(60).substr(1);
  session.send(sample(60) + kHome + "X");
  EXPECT_TRUE(shows_answer_in_rows(session, 80, answer, 1));
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(dir, answer));
}

// Only bytes that arrive after the request can be the report: a key of the report's form typed
// before it (xterm's Shift-F3) is a key, and the echo begins where the terminal said.
TEST(TerminalAnswer, KeysTypedBeforeTheRequestAreNoReport) {
  TempDir dir;
  PtyOptions options = options_for(dir, {"puffer"});
  options.stdout_path = dir.file("dialogue");
  options.typed_ahead = "\x1b[1;2R";
  PtySession session(options);
  // The terminal echoed the key before the program took it over: "^[[1;2R", seven columns.
  // The prompt's first drawing gives the cursor its shape.
  ASSERT_TRUE(session.wait_until(
      [&] { return session.output().find("\x1b[3 q") != std::string::npos; }, "the echo shown"));
  const std::string typed = sample(80);
  session.send(typed);
  const std::string first = "^[[1;2R" + typed.substr(0, 73);
  ASSERT_TRUE(session.wait_until(
      [&] { return session.row(0) == first && session.row(1) == typed.substr(73); },
      "the echo after the typed key, rows of 80"));
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(dir, typed));
}

// A terminal that answers nothing: a while after the request it is given up, and Ctrl-F3 in
// the report's form is a key again (it beeps). One that answers only the device attributes goes
// on at once; its answer is never a key.
TEST(TerminalAnswer, ATerminalThatDoesNotReportItsCursor) {
  for (const Answers answers : {Answers::never, Answers::attributes_only}) {
    const bool silent = answers == Answers::never;
    SCOPED_TRACE(silent ? "silent" : "attributes only");
    TempDir dir;
    PtyOptions options = options_for(dir, {"puffer"});
    options.stdout_path = dir.file("dialogue");
    options.answers = answers;
    PtySession session(options);
    session.send("ab");
    ASSERT_TRUE(session.wait_for_row(0, "ab"));
    if (silent) session.wait_until([] { return false; }, "the request given up", seconds(3));
    session.send("\x1b[1;5Rc\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_TRUE(holds_only(dir, "abc"));
    EXPECT_EQ(session.screen().bells(), 1) << "Ctrl-F3 beeps";
  }
}

// With only standard output redirected, whatever runs next on the terminal starts on a row of
// its own: every stop ends the echo's row, below the answer's last row, and adds no empty row.
TEST(TerminalAnswer, WithOnlyStandardOutputRedirectedEveryStopEndsTheEchosRow) {
  // clang-format off
  struct Case {
    const char* what;
    std::string argument;
    std::string keys;
    int signal;  // sent after the keys are shown; 0 for none
    std::vector<std::string> rows;
    int exit_status;
  } cases[] = {
      {"normal end", "puffer", "ab\r", 0, {"ab"}, 0},
      {"failure", "nodir/puffer", "ab\r", 0, {"ab"}, 255},
      {"break", "puffer", "ab\x03", 0, {"ab"}, 0},
      {"break with nothing typed", "puffer", "\x03", 0, {}, 0},
      {"SIGTERM", "puffer", "ab", SIGTERM, {"ab"}, -1},
      {"SIGHUP, the cursor on the first of two rows", "puffer", sample(100) + kHome, SIGHUP,
       rows_of(sample(100)), -1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    PtyOptions options = options_for(dir, {c.argument});
    options.stdout_path = dir.file("out.txt");
    PtySession session(options);
    ASSERT_TRUE(session.wait_until(
        [&] { return (session.terminal_settings().c_lflag & ECHO) == 0; }, "the dialogue modes"));
    session.send(c.keys);
    if (c.signal != 0) {
      ASSERT_TRUE(session.wait_until(
          [&] { return session.row(static_cast<int>(c.rows.size()) - 1) == c.rows.back(); },
          "the echo"));
      session.send_signal(c.signal);
    }
    const ExitResult result = session.wait_for_exit();
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.exit_status, c.exit_status);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(session.row(static_cast<int>(i)), c.rows[i]);
    }
    EXPECT_EQ(session.cursor(), (CursorPosition{static_cast<int>(c.rows.size()), 0}))
        << session.screen().dump();
  }
}

TEST(TerminalAnswer, WithOnlyStandardInputRedirectedTheAnswerAndStopsShowWithoutAPause) {
  // clang-format off
  const struct {
    const char* name;
    std::string input;
    std::string prompt_row;
    std::string next_row;
    int exit_status;
  } cases[] = {
      {"an answer", "MyMail\n", kPrompt + "MyMail", "", 0},
      {"the input ends", "", kPrompt, "Input past end of file in module KALMORIX at address", 255},
      {"Ctrl-C in the input", "abc\x03", kPrompt + "abc*Break*", "", 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("answer.txt"), c.input);
    PtyOptions options = options_for(dir, {"puffer"});
    options.stdin_path = dir.file("answer.txt");
    PtySession session(options);
    const ExitResult result = session.wait_for_exit();
    EXPECT_EQ(result.exit_status, c.exit_status) << session.screen().dump();
    EXPECT_EQ(session.row(kPromptRow), c.prompt_row);
    EXPECT_TRUE(session.row(kPromptRow + 1).starts_with(c.next_row)) << session.screen().dump();
    EXPECT_EQ(session.screen().dump().find(kExitHint), std::string::npos);
    if (c.exit_status == 0 && c.input.starts_with("MyMail")) {
      EXPECT_TRUE(holds_only(dir, "MyMail"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.file("PUFFER")));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The pause when the buffer exists.

TEST(TerminalPause, AKeyAfterOneSecondEndsThePauseAndIsNotInTheAnswer) {
  TempDir dir;
  write_file(dir.file("PUFFER"), "");
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(4, "an den bereits bestehenden Puffer angehangen."));
  const auto warned = Clock::now();
  std::this_thread::sleep_until(warned + seconds(1));
  session.send("k");
  ASSERT_TRUE(session.wait_for_row(kPromptRowAfterWarning, kPrompt));
  const auto waited = std::chrono::duration<double>(Clock::now() - warned).count();
  // The pause by itself lasts five seconds.
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 3.5);
  EXPECT_EQ(session.row(kPromptRowAfterWarning + 1), "");
  session.send("MyMail\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(dir, "MyMail"));
}

// Someone may read the warning as long as one standard handle is a terminal: the pause lasts,
// and with standard input redirected only a break request ends it early.
TEST(TerminalPause, OneStandardHandleATerminalKeepsThePause) {
  // Side by side: standard input redirected, and standard output.
  TempDir input_redirected;
  TempDir output_redirected;
  for (const TempDir* dir : {&input_redirected, &output_redirected}) {
    write_file(dir->file("PUFFER"), "");
  }
  write_file(input_redirected.file("answer.txt"), "MyMail\n");
  PtyOptions input_options = options_for(input_redirected, {"puffer"});
  input_options.stdin_path = input_redirected.file("answer.txt");
  PtyOptions output_options = options_for(output_redirected, {"puffer"});
  output_options.stdout_path = output_redirected.file("out.txt");
  const auto started = Clock::now();
  PtySession reads_a_file(input_options);
  PtySession writes_a_file(output_options);
  const auto seconds_since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  // Each moment is taken as it happens, so that neither waits for the other.
  std::optional<double> input_redirected_ended;
  std::optional<double> output_redirected_prompted;
  ASSERT_TRUE(writes_a_file.wait_until(
      [&] {
        if (!input_redirected_ended && reads_a_file.ended()) {
          input_redirected_ended = seconds_since_start();
        }
        if (!output_redirected_prompted &&
            read_file(output_redirected.file("out.txt")).ends_with(kPrompt)) {
          output_redirected_prompted = seconds_since_start();
        }
        return input_redirected_ended && output_redirected_prompted;
      },
      "the one run's end and the other's prompt"));
  EXPECT_GE(*input_redirected_ended, 4.9) << "standard output a terminal";
  EXPECT_GE(*output_redirected_prompted, 4.9) << "standard input a terminal";
  EXPECT_EQ(reads_a_file.wait_for_exit().exit_status, 0) << reads_a_file.screen().dump();
  EXPECT_TRUE(holds_only(input_redirected, "MyMail"));
  writes_a_file.send("MyMail\r");
  EXPECT_EQ(writes_a_file.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_only(output_redirected, "MyMail"));
}

// Redirected input is no keyboard: a break request made during the pause stops the run right
// after the prompt, whatever the input holds, and the buffer stays as it was.
TEST(TerminalPause, WithStandardInputRedirectedABreakStopsBeforeTheAnswerIsRead) {
  for (const std::string input : {"MyMail\n", ""}) {
    SCOPED_TRACE(::testing::PrintToString(input));
    TempDir dir;
    write_file(dir.file("PUFFER"), "");
    write_file(dir.file("answer.txt"), input);
    PtyOptions options = options_for(dir, {"puffer"});
    options.stdin_path = dir.file("answer.txt");
    PtySession session(options);
    ASSERT_TRUE(session.wait_for_row(4, "an den bereits bestehenden Puffer angehangen."));
    session.send_signal(SIGINT);
    const ExitResult result = session.wait_for_exit();
    EXPECT_EQ(result.exit_status, 0) << session.screen().dump();
    EXPECT_EQ(session.row(kPromptRowAfterWarning), kPrompt + "*Break*");
    EXPECT_EQ(read_file(dir.file("PUFFER")), "");
  }
}

// ---------------------------------------------------------------------------------------------
// The break stop and the exit pause.

TEST(TerminalBreak, CtrlCAfterAbcStopsWithBreakOnThePromptsRow) {
  TempDir dir;
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send("abc" + kLeft + kLeft + "\x03");
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt + "abc*Break*"));
  ASSERT_TRUE(session.wait_for_row(kPromptRow + 1, kExitHint));
  const ExitResult result = press_key_until_exit(session);
  EXPECT_TRUE(result.ended);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(session.cursor(), (CursorPosition{kPromptRow + 2, 0}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("PUFFER")));
}

TEST(TerminalBreak, ABreakDuringThePauseEndsItAndStopsRightAfterThePrompt) {
  // clang-format off
  const struct {
    const char* name;
    std::function<void(PtySession&)> request;
  } cases[] = {
      {"Ctrl-C", [](PtySession& session) { session.send("\x03"); }},
      {"SIGINT", [](PtySession& session) { session.send_signal(SIGINT); }},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("PUFFER"), "before");
    PtySession session(options_for(dir, {"puffer"}));
    ASSERT_TRUE(session.wait_for_row(4, "an den bereits bestehenden Puffer angehangen."));
    const auto requested = Clock::now();
    c.request(session);
    ASSERT_TRUE(session.wait_for_row(kPromptRowAfterWarning, kPrompt + "*Break*"));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - requested).count(), 3.0);
    EXPECT_EQ(session.row(kPromptRowAfterWarning - 2),
              "Um das Programm hier zu verlassen, geben Sie einfach nur <RETURN> ein.");
    ASSERT_TRUE(session.wait_for_row(kPromptRowAfterWarning + 1, kExitHint));
    const ExitResult result = press_key_until_exit(session);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(dir.file("PUFFER")), "before");
  }
}

TEST(TerminalBreak, SigintAtThePromptStopsAfterTheWholeAnswer) {
  TempDir dir;
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send(sample(100) + kHome);
  ASSERT_TRUE(shows_answer(session, kPromptRow, sample(100), 0));
  session.send_signal(SIGINT);
  const std::vector<std::string> rows = rows_of(kPrompt + sample(100) + "*Break*");
  ASSERT_TRUE(session.wait_for_row(kPromptRow + 2, kExitHint));
  EXPECT_EQ(session.row(kPromptRow), rows[0]);
  EXPECT_EQ(session.row(kPromptRow + 1), rows[1]);
  EXPECT_EQ(press_key_until_exit(session).exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("PUFFER")));
}

TEST(TerminalBreak, TheExitPauseIgnoresCtrlCAndEndsOnAnOrdinaryKey) {
  TempDir dir;
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send("\x03");
  ASSERT_TRUE(session.wait_for_row(kPromptRow + 1, kExitHint));
  for (int i = 0; i < 5; ++i) {
    session.send("\x03");
    session.pump(milliseconds(200));
  }
  session.send_signal(SIGINT);
  session.pump(milliseconds(200));
  EXPECT_FALSE(session.ended()) << session.screen().dump();
  const ExitResult result = press_key_until_exit(session, "q");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(session.row(kPromptRow + 2), "");
}

// ---------------------------------------------------------------------------------------------
// The failure report.

TEST(TerminalFailure, AMissingDirectoryIsReportedBetweenEmptyRowsBeforeTheExitPause) {
  TempDir dir;
  PtySession session(options_for(dir, {"nodir/puffer"}));
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send("MyMail\r");
  ASSERT_TRUE(session.wait_for_row(kPromptRow + 4, kExitHint));
  EXPECT_EQ(session.row(kPromptRow), kPrompt + "MyMail");
  EXPECT_EQ(session.row(kPromptRow + 1), "");
  const std::string report = session.row(kPromptRow + 2);
  const std::string_view report_text = "Path not found in module KALMORIX at address ";
  EXPECT_TRUE(report.starts_with(report_text) &&
              is_location(std::string_view(report).substr(report_text.size())))
      << session.screen().dump();
  EXPECT_EQ(session.row(kPromptRow + 3), "");
  const ExitResult result = press_key_until_exit(session);
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(session.cursor(), (CursorPosition{kPromptRow + 5, 0}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("NODIR")));
}

// ---------------------------------------------------------------------------------------------
// The terminal's settings.

TEST(TerminalSettings, TheDialogueModesHoldWhileTheProgramRuns) {
  TempDir dir;
  write_file(dir.file("PUFFER"), "");
  PtySession session(options_for(dir, {"puffer"}));
  ASSERT_TRUE(session.wait_for_row(4, "an den bereits bestehenden Puffer angehangen."));
  const termios pause = session.terminal_settings();
  EXPECT_EQ(pause.c_lflag & (ICANON | ECHO | IEXTEN), 0u);
  EXPECT_NE(pause.c_lflag & ISIG, 0u);  // the interrupt key is the break request
  EXPECT_EQ(pause.c_cc[VQUIT], _POSIX_VDISABLE);
  EXPECT_EQ(pause.c_cc[VSUSP], _POSIX_VDISABLE);
  EXPECT_EQ(pause.c_iflag & (IXON | ICRNL | INLCR | IGNCR), 0u);
  session.send(" ");
  ASSERT_TRUE(session.wait_for_row(kPromptRowAfterWarning, kPrompt));
  const termios prompt = session.terminal_settings();
  EXPECT_EQ(prompt.c_lflag & (ICANON | ECHO | IEXTEN | ISIG), 0u);  // Ctrl-C is a byte here
  session.send("\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
}

TEST(TerminalSettings, AStopFromOutsideGivesTheTerminalBackUntilTheRunGoesOn) {
  // A stop takes effect only in a process group whose parent is in the same session, as under
  // a shell with job control; this one reads a line while the program is stopped, then puts it
  // back into the foreground.
  TempDir dir;
  PtyOptions options = options_for(
      dir, {"-c", std::string("set -m; ") + KALMORIX_BINARY + " stopme; read -r line; fg"});
  options.binary = "/bin/bash";
  PtySession session(options);
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
  session.send("ab");
  ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt + "ab"));
  // The name is this test's own, so no other run is stopped.
  ASSERT_EQ(std::system(("pkill -TSTP -f '^" + std::string(KALMORIX_BINARY) + " stopme$'").c_str()),
            0);
  ASSERT_TRUE(session.wait_until(
      [&] { return bool(same_settings(session.settings_before(), session.terminal_settings())); },
      "the settings as found while stopped"));
  session.send("\n");
  ASSERT_TRUE(session.wait_until(
      [&] { return (session.terminal_settings().c_lflag & (ICANON | ECHO | ISIG)) == 0; },
      "the prompt's modes again"));
  session.send("c\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_TRUE(holds_records(read_file(dir.file("STOPME")), {"abc"}));
  EXPECT_TRUE(same_settings(session.settings_before(), session.terminal_settings()));
}

TEST(TerminalSettings, AfterAStopThePromptAndTheAnswerComeBackOnARowOfTheirOwn) {
  TempDir dir;
  PtySession session(job_control_shell(dir));
  ASSERT_TRUE(session.wait_for_text("$"));
  session.send(std::string(KALMORIX_BINARY) + " stopagain\r");
  int first = 0;
  ASSERT_TRUE(session.wait_for_text(kPrompt, &first));
  session.send(sample(100) + kHome + kRight + kInsert);
  ASSERT_TRUE(shows_answer_in_rows(session, 80, sample(100), 1));
  ASSERT_TRUE(session.wait_until(
      [&] { return session.screen().cursor_shape() == TerminalScreen::Shape::block; },
      "a block cursor"));
  ASSERT_EQ(
      std::system(("pkill -TSTP -f '^" + std::string(KALMORIX_BINARY) + " stopagain$'").c_str()),
      0);
  ASSERT_TRUE(session.wait_for_text("Stopped"));
  ASSERT_TRUE(session.wait_until([&] { return last_cursor_shape(session.output()) == "\x1b[0 q"; },
                                 "the cursor's shape as found"));
  session.send("fg\r");
  // Right below the shell's lines, no empty row between.
  ASSERT_TRUE(session.wait_until([&] { return prompt_row(session) > first + 1; },
                                 "the prompt on a row below"));
  EXPECT_EQ(session.row(prompt_row(session) - 1), std::string(KALMORIX_BINARY) + " stopagain");
  EXPECT_TRUE(shows_answer_in_rows(session, 80, sample(100), 1));
  EXPECT_TRUE(session.wait_until(
      [&] { return session.screen().cursor_shape() == TerminalScreen::Shape::block; },
      "a block cursor again"));
  session.send("X\r");
  ASSERT_TRUE(session.wait_for_text("wurde erstellt"));
  EXPECT_TRUE(holds_records(read_file(dir.file("STOPAGAI.N")), {"0X" + sample(100).substr(1)}));
  session.send("exit\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
}

// Stopped and continued from elsewhere, with nothing written to the terminal in between: the
// prompt and the answer stand once, where they were.
TEST(TerminalSettings, AContinueWithNothingWrittenMeanwhileRedrawsInPlace) {
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "standard output a file" : "at the terminal");
    TempDir dir;
    PtyOptions options = options_for(dir, {"puffer"});
    if (to_file) options.stdout_path = dir.file("dialogue");
    PtySession session(options);
    const std::string answer = sample(100);
    const std::string lead = to_file ? "" : kPrompt;
    const int first = to_file ? 0 : kPromptRow;
    // The prompt's first drawing gives the cursor its shape.
    ASSERT_TRUE(session.wait_until(
        [&] { return session.output().find("\x1b[3 q") != std::string::npos; }, "the echo"));
    session.send(answer + kLeft);
    const std::vector<std::string> rows = rows_of(lead + answer);
    const auto stands_once = [&] {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (session.row(first + static_cast<int>(i)) != rows[i]) return false;
      }
      return session.row(first + static_cast<int>(rows.size())).empty() &&
             session.cursor() == CursorPosition{first + static_cast<int>(rows.size()) - 1,
                                                static_cast<int>(rows.back().size()) - 1};
    };
    ASSERT_TRUE(session.wait_until(stands_once, "the answer"));
    session.send_signal(SIGSTOP);
    session.wait_until([] { return false; }, "stopped", milliseconds(100));
    session.send_signal(SIGCONT);
    session.wait_until([] { return false; }, "going on", milliseconds(300));
    EXPECT_TRUE(stands_once()) << session.screen().dump();
    session.send("\r");
    EXPECT_EQ(session.wait_for_exit().exit_status, 0);
    EXPECT_TRUE(holds_only(dir, answer));
  }
}

TEST(TerminalSettings, AfterAStopTheExitPauseIsShownAgain) {
  TempDir dir;
  PtySession session(job_control_shell(dir));
  ASSERT_TRUE(session.wait_for_text("$"));
  session.send(std::string(KALMORIX_BINARY) + " stopinpause\r");
  ASSERT_TRUE(session.wait_for_text(kPrompt));
  session.send("\x03");
  ASSERT_TRUE(session.wait_for_text(kExitHint));
  ASSERT_EQ(
      std::system(("pkill -TSTP -f '^" + std::string(KALMORIX_BINARY) + " stopinpause$'").c_str()),
      0);
  ASSERT_TRUE(session.wait_for_text("Stopped"));
  const int stopped_at = session.cursor().row;
  session.send("fg\r");
  // Right below the line the shell printed for the job, the cursor after it.
  const auto hint_row = [&] {
    for (int row = stopped_at + 1; row < kTerminalRows; ++row) {
      if (session.row(row) == kExitHint) return row;
    }
    return -1;
  };
  ASSERT_TRUE(session.wait_until([&] { return hint_row() > 0; }, "the exit pause shown again"))
      << session.screen().dump();
  const int hint = hint_row();
  EXPECT_EQ(session.row(hint - 1), std::string(KALMORIX_BINARY) + " stopinpause");
  EXPECT_TRUE(session.wait_until(
      [&] {
        return session.cursor() == CursorPosition{hint, static_cast<int>(kExitHint.size())};
      },
      "the cursor after the hint"));
  session.send("x");
  ASSERT_TRUE(session.wait_until([&] { return session.row(hint + 1).starts_with("$"); },
                                 "the shell's prompt after the run"));
  session.send("exit\r");
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
}

// A signal at the prompt ends the echo's row on the screen too, so that what the shell prints
// next ("Terminated") starts on a row of its own.
TEST(TerminalSettings, ASignalAtThePromptEndsTheAnswersRow) {
  struct Case {
    const char* what;
    std::string keys;
    int signal;
    int rows;  // the prompt's and the answer's
  } cases[] = {
      {"SIGTERM after three characters", "abc", SIGTERM, 1},
      {"SIGHUP, the cursor on the first of two rows", sample(100) + kHome, SIGHUP, 2},
      {"SIGUSR1 at an empty answer", "", SIGUSR1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    PtySession session(options_for(dir, {"puffer"}));
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    session.send(c.keys);
    ASSERT_TRUE(session.wait_until(
        [&] {
          return session.row(kPromptRow + c.rows - 1) ==
                 rows_of(kPrompt + c.keys.substr(0, c.keys.find('\x1b'))).back();
        },
        "the echo"));
    if (c.keys.find('\x1b') != std::string::npos) {
      ASSERT_TRUE(session.wait_until([&] { return session.cursor().row == kPromptRow; },
                                     "the cursor on the prompt's row"));
    }
    session.send_signal(c.signal);
    const ExitResult result = session.wait_for_exit();
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(session.cursor(), (CursorPosition{kPromptRow + c.rows, 0}))
        << session.screen().dump();
  }
}

// So does one in the exit pause: the hint's row is ended before the program ends.
TEST(TerminalSettings, ASignalInTheExitPauseEndsTheHintsRow) {
  for (const int number : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_name(number));
    TempDir dir;
    PtySession session(options_for(dir, {"puffer"}));
    ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    session.send("abc\x03");
    int hint = -1;
    ASSERT_TRUE(session.wait_for_text(kExitHint, &hint));
    ASSERT_TRUE(session.wait_until(
        [&] {
          return session.cursor() == CursorPosition{hint, static_cast<int>(kExitHint.size())};
        },
        "the cursor after the hint"));
    session.send_signal(number);
    const ExitResult result = session.wait_for_exit();
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.signal, number);
    EXPECT_EQ(session.cursor(), (CursorPosition{hint + 1, 0})) << session.screen().dump();
  }
}

TEST(TerminalSettings, TheMasterSideShowsWhatAChildLeavesBehind) {
  // The comparison below is only worth something if settings outlive the child.
  PtyOptions options;
  options.binary = "/bin/sh";
  options.arguments = {"-c", "stty -icanon -echo"};
  PtySession session(options);
  EXPECT_EQ(session.wait_for_exit().exit_status, 0);
  EXPECT_FALSE(same_settings(session.settings_before(), session.terminal_settings()));
}

struct StopCase {
  std::string name;
  std::vector<std::string> arguments;
  bool buffer_exists;
  std::function<void(PtySession&)> drive;  // from the prompt (or the warning) on
  int exit_status;
  int signal;
};

TEST(TerminalSettings, EveryStopLeavesTheSettingsAndTheCursorShapeAsFound) {
  const auto answer = [](std::string keys) {
    return [keys](PtySession& session) { session.send(keys); };
  };
  const auto answer_then_pause = [](std::string keys) {
    return [keys](PtySession& session) {
      session.send(keys);
      ASSERT_TRUE(session.wait_for_text(kExitHint));
      press_key_until_exit(session);
    };
  };
  const auto signal_after = [](std::string keys, int signal_number) {
    return [keys, signal_number](PtySession& session) {
      session.send(keys);
      ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt + keys));
      session.send_signal(signal_number);
    };
  };
  // clang-format off
  std::vector<StopCase> cases = {
      {"usage", {}, false, [](PtySession&) {}, 0, 0},
      {"normal end", {"puffer"}, false, answer("MyMail\r"), 0, 0},
      {"cancelled", {"puffer"}, false, answer("\r"), 0, 0},
      {"insert mode at the end", {"puffer"}, false, answer("ab" + kInsert + "c\r"), 0, 0},
      {"failure", {"nodir/puffer"}, false, answer_then_pause("MyMail\r"), 255, 0},
      {"break", {"puffer"}, false, answer_then_pause("ab" + kInsert + "\x03"), 0, 0},
      {"SIGTERM at the prompt", {"puffer"}, false, signal_after("abc", SIGTERM), -1, SIGTERM},
      {"SIGHUP at the prompt", {"puffer"}, false, signal_after("abc", SIGHUP), -1, SIGHUP},
      {"SIGTERM during the exit pause",
       {"puffer"},
       false,
       [](PtySession& session) {
         session.send("\x03");
         ASSERT_TRUE(session.wait_for_text(kExitHint));
         session.send_signal(SIGTERM);
       },
       -1,
       SIGTERM},
      {"SIGTERM during the pause",
       {"puffer"},
       true,
       [](PtySession& session) { session.send_signal(SIGTERM); },
       -1,
       SIGTERM},
  };
  // clang-format on
  // Every other signal that ends a process by default, sent at the prompt.
  const int ending_signals[] = {SIGQUIT,  SIGABRT, SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF,
                                SIGXCPU,  SIGIO,   SIGSYS,  SIGTRAP, SIGSTKFLT, SIGPWR,    SIGRTMIN,
                                SIGRTMAX, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL};
  for (const int number : ending_signals) {
    cases.push_back({signal_name(number) + " at the prompt",
                     {"puffer"},
                     false,
                     signal_after("ab", number),
                     -1,
                     number});
  }
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.buffer_exists) write_file(dir.file("PUFFER"), "");
    PtySession session(options_for(dir, c.arguments));
    if (c.buffer_exists) {
      ASSERT_TRUE(session.wait_for_row(4, "an den bereits bestehenden Puffer angehangen."));
    } else if (!c.arguments.empty()) {
      ASSERT_TRUE(session.wait_for_row(kPromptRow, kPrompt));
    }
    c.drive(session);
    const ExitResult result = session.wait_for_exit();
    ASSERT_TRUE(result.ended) << session.screen().dump();
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_TRUE(same_settings(session.settings_before(), session.terminal_settings()));
    const std::string shape = last_cursor_shape(session.output());
    EXPECT_TRUE(shape.empty() || shape == "\x1b[0 q") << ::testing::PrintToString(shape);
    if (!c.arguments.empty() && !c.buffer_exists) {
      EXPECT_FALSE(shape.empty()) << "the prompt gives the cursor its shape";
    }
    EXPECT_NE(session.keypad_enter(), "\x1bOM") << "the keypad back in numeric mode";
  }
}

// ---------------------------------------------------------------------------------------------
// The answer's view on its own, its bytes fed to the screen.

// The editor's keys, as the decoder delivers them.
namespace view_keys {
constexpr Key home{KeyCode::home};
constexpr Key end{KeyCode::end};
constexpr Key left{KeyCode::left};
constexpr Key right{KeyCode::right};
constexpr Key word_right{KeyCode::word_right};
constexpr Key del{KeyCode::del};
constexpr Key backspace{KeyCode::backspace};
constexpr Key ins{KeyCode::toggle_insert};
constexpr Key clear{KeyCode::clear_line};
}  // namespace view_keys

struct ViewStep {
  std::string typed;      // characters entered one at a time, as by hand
  std::vector<Key> keys;  // then these keys
};

// Plays `steps` on the editor, adding each redraw of the view to `out`.
void play_steps(const std::vector<ViewStep>& steps, LineEditor& editor, AnswerView& view,
                std::string& out) {
  for (const ViewStep& step : steps) {
    for (const char character : step.typed) {
      editor.enter_group(std::string(1, character));
      view.update(editor.line(), editor.cursor(), out);
    }
    for (const Key key : step.keys) {
      editor.apply(key);
      view.update(editor.line(), editor.cursor(), out);
    }
  }
}

struct ViewCase {
  const char* name;
  int start_column;  // where the answer begins: a prompt of start_column - 1 characters
  std::vector<ViewStep> steps;
  bool line_end;
  std::string answer;  // what the screen shows from the start column on
  CursorPosition cursor;
};

// A screen with a prompt on its first row, the view of the answer after it and its editor.
struct PromptOnScreen {
  PromptOnScreen(const std::string& prompt, EchoTerminal terminal)
      : screen(terminal.columns, terminal.rows), view(prompt, charset, terminal) {
    screen.feed(prompt);
  }

  // Plays `steps` on the editor and the view, feeding the view's bytes to the screen.
  void play(const std::vector<ViewStep>& steps) {
    std::string out;
    play_steps(steps, editor, view, out);
    screen.feed(out);
  }

  const TerminalCharset charset = TerminalCharset::utf8();
  TerminalScreen screen;
  AnswerView view;
  LineEditor editor;
};

// The screen's rows from `first` on are `expected`, with an empty row after them.
::testing::AssertionResult shows_rows(const TerminalScreen& screen, int first,
                                      const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (screen.row(first + static_cast<int>(i)) != expected[i]) {
      return ::testing::AssertionFailure() << "row " << first + static_cast<int>(i) << "\n"
                                           << screen.dump();
    }
  }
  const int after = first + static_cast<int>(expected.size());
  if (after < kTerminalRows && !screen.row(after).empty()) {
    return ::testing::AssertionFailure() << "row " << after << " not empty\n" << screen.dump();
  }
  return ::testing::AssertionSuccess();
}

// Where the cursor stands before character `offset` of the prompt and the answer, on rows of
// `columns` from the screen's first row.
CursorPosition position_in_rows(std::size_t offset, int columns) {
  const int at = static_cast<int>(offset);
  return {at / columns, at % columns};
}

TEST(AnswerViewOnScreen, RowsAndCursorMatchTheLine) {
  using namespace view_keys;
  // clang-format off
  const ViewCase cases[] = {
      {"79 characters", 1, {{sample(79), {}}}, false, sample(79), {0, 79}},
      {"79 characters, line end", 1, {{sample(79), {}}}, true, sample(79), {1, 0}},
      {"80 characters", 1, {{sample(80), {}}}, false, sample(80), {1, 0}},
      {"80 characters, line end", 1, {{sample(80), {}}}, true, sample(80), {1, 0}},
      {"81 characters", 1, {{sample(81), {}}}, false, sample(81), {1, 1}},
      {"81 characters, line end", 1, {{sample(81), {}}}, true, sample(81), {2, 0}},
      {"160 characters", 1, {{sample(160), {}}}, false, sample(160), {2, 0}},
      {"160 characters, line end", 1, {{sample(160), {}}}, true, sample(160), {2, 0}},
      {"ends at the margin after the prompt", 34, {{sample(47), {}}}, true, sample(47), {1, 0}},
      {"81 characters, Del at the start", 1, {{sample(81), {home, del}}}, false,
       sample(81).substr(1), {0, 0}},
      {"160 characters, overwritten at the start and in the second row", 1,
       {{sample(160), {home}}, {"XY", {end, Key{KeyCode::left}, Key{KeyCode::left}}}, {"Z", {}}},
       false, "XY" + sample(160).substr(2, 156) + "Z" + sample(160).substr(159), {1, 79}},
      {"160 characters, insert at the start", 1, {{sample(160), {home, ins}}, {"XY", {}}},
       false, "XY" + sample(160), {0, 2}},
      {"160 characters, insert at the start, line end", 1,
       {{sample(160), {home, ins}}, {"XY", {}}}, true, "XY" + sample(160), {3, 0}},
      {"255 characters after the prompt, Backspace at the start", 34,
       {{sample(255), {home, backspace, backspace}}}, false, sample(255).substr(2), {0, 33}},
      {"255 characters after the prompt, edited at the start, then End", 34,
       {{sample(255), {home}}, {"XYZ", {del, end}}}, true, "XYZ" + sample(255).substr(4),
       {4, 0}},
      {"cleared after 160 characters", 1, {{sample(160), {clear}}, {"ab", {}}}, false, "ab",
       {0, 2}},
  };
  // clang-format on
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prompt(static_cast<std::size_t>(c.start_column - 1), '>');
    PromptOnScreen on_screen(prompt, {kTerminalColumns, kTerminalRows, true});
    on_screen.play(c.steps);
    TerminalScreen& screen = on_screen.screen;
    AnswerView& view = on_screen.view;
    if (c.line_end) {
      std::string out;
      view.move_to_end(out);
      view.line_end(out);
      screen.feed(out);
    }
    EXPECT_TRUE(shows_rows(screen, 0, rows_of(prompt + c.answer)));
    EXPECT_EQ(screen.cursor(), c.cursor) << screen.dump();
  }
}

struct WidthCase {
  const char* name;
  int columns;
  std::vector<ViewStep> steps;
  bool line_end;
  std::string answer;
  std::size_t cursor;  // in the answer, when there is no line end
};

// Below 80 columns the rows are the terminal's; above, those of the 80-column screen.
TEST(AnswerViewOnScreen, RowsFollowANarrowerTerminal) {
  using namespace view_keys;
  // clang-format off
  const WidthCase cases[] = {
      {"100 characters, two to the right, XY inserted", 60,
       {{sample(100), {home, right, right, ins}}, {"XY", {}}}, false,
       sample(2) + "XY" + sample(100).substr(2), 4},
      {"the same, line end", 60, {{sample(100), {home, right, right, ins}}, {"XY", {end}}}, true,
       sample(2) + "XY" + sample(100).substr(2), 0},
      {"255 characters, Backspace at the start", 40, {{sample(255), {home, backspace}}}, false,
       sample(255).substr(1), 0},
      {"254 characters, insert in the third row", 40,
       {{sample(254), {home}}, {"", std::vector<Key>(60, right)}, {"", {ins}}, {"Q", {}}}, false,
       sample(60) + "Q" + sample(254).substr(60), 61},
      {"ends at the margin, line end", 40, {{sample(47), {}}}, true, sample(47), 0},
      {"a prompt wider than the terminal", 20, {{sample(100), {home, ins}}, {"XY", {left}}},
       false, "XY" + sample(100), 1},
      {"a prompt that fills its row", 33, {{sample(70), {home}}, {"X", {end}}}, false,
       "X" + sample(70).substr(1), 70},
      {"three columns", 3, {{"abc", {home, ins}}, {"X", {}}}, false, "Xabc", 1},
  };
  // clang-format on
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    PromptOnScreen on_screen(kPrompt, {c.columns, kTerminalRows, true});
    on_screen.play(c.steps);
    TerminalScreen& screen = on_screen.screen;
    AnswerView& view = on_screen.view;
    const std::string shown = kPrompt + c.answer;
    CursorPosition cursor = position_in_rows(kPrompt.size() + c.cursor, c.columns);
    if (c.line_end) {
      std::string out;
      view.move_to_end(out);
      view.line_end(out);
      screen.feed(out);
      cursor = {static_cast<int>(rows_of(shown, c.columns).size()), 0};
    }
    EXPECT_TRUE(shows_rows(screen, 0, rows_of(shown, c.columns)));
    EXPECT_EQ(screen.cursor(), cursor) << screen.dump();
  }
}

// An answer of more rows than the screen has: the rows scrolled off the top come back when
// the cursor goes there, and the screen always shows rows of the answer in order.
TEST(AnswerViewOnScreen, AnAnswerTallerThanTheScreenIsEditedThroughout) {
  using namespace view_keys;
  const int columns = 10;  // the prompt and 255 characters take 29 rows
  // clang-format off
  const struct {
    const char* name;
    std::vector<ViewStep> steps;
    std::string answer;
    std::size_t cursor;
  } cases[] = {
      {"typed", {{sample(255), {}}}, sample(255), 255},
      {"Home", {{sample(255), {home}}}, sample(255), 0},
      {"Home, then insert", {{sample(254), {home, ins}}, {"X", {}}}, "X" + sample(254), 1},
      {"insert at the start, then End", {{sample(250), {home, ins}}, {"XY", {end}}},
       "XY" + sample(250), 252},
      {"Del at the start, then End, then Home", {{sample(255), {home, del, end, home}}},
       sample(255).substr(1), 0},
      {"Home, then a word right", {{"ab" + std::string(200, ' ') + "cd", {home, word_right}}},
       "ab" + std::string(200, ' ') + "cd", 202},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptOnScreen on_screen(kPrompt, {columns, kTerminalRows, true});
    on_screen.play(c.steps);
    const TerminalScreen& screen = on_screen.screen;
    const std::vector<std::string> rows = rows_of(kPrompt + c.answer, columns);
    const CursorPosition cursor = position_in_rows(kPrompt.size() + c.cursor, columns);
    // The screen shows rows top to top + 24 of the answer, the cursor's among them.
    const int top = cursor.row - screen.cursor().row;
    ASSERT_GE(top, 0) << screen.dump();
    for (int i = 0; i < kTerminalRows; ++i) {
      const std::size_t index = static_cast<std::size_t>(top + i);
      EXPECT_EQ(screen.row(i), index < rows.size() ? rows[index] : "") << "row " << i << "\n"
                                                                       << screen.dump();
    }
    EXPECT_EQ(screen.cursor().column, cursor.column) << screen.dump();
  }
}

// Edits of every kind in a fixed pseudo-random order on screens of several sizes, some of them
// lower than the answer, and resizes of those at least as wide as the prompt: after each step
// the screen shows consecutive rows of the prompt and the line, the cursor at its place among
// them.
TEST(AnswerViewOnScreen, AnyEditOnAnySizeOfScreenShowsTheLine) {
  const Key keys[] = {
      Key{KeyCode::home},  Key{KeyCode::end},          Key{KeyCode::left},
      Key{KeyCode::right}, Key{KeyCode::word_left},    Key{KeyCode::word_right},
      Key{KeyCode::del},   Key{KeyCode::backspace},    Key{KeyCode::toggle_insert},
      Key{KeyCode::tab},   Key{KeyCode::clear_to_end}, Key{KeyCode::clear_line},
  };
  const struct {
    int columns;
    int rows;
  } sizes[] = {{80, 25}, {40, 25}, {23, 6}, {10, 25}, {7, 4}, {33, 3}, {2, 25}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.columns << "x" << size.rows);
    PromptOnScreen on_screen(kPrompt, {size.columns, size.rows, true});
    TerminalScreen& screen = on_screen.screen;
    AnswerView& view = on_screen.view;
    LineEditor& editor = on_screen.editor;
    // The same edits drawn without inserting and deleting characters in a row: the screens
    // are the same after every step.
    PromptOnScreen redrawn(kPrompt, {size.columns, size.rows, true, false});
    std::uint32_t state = 2463534242u;
    const auto next = [&] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    };
    int columns = size.columns;
    for (int step = 0; step < 600; ++step) {
      const std::uint32_t choice = next() % 100;
      std::string out;
      if (choice < 55) {
        editor.enter_group(sample(1 + next() % 16).substr(next() % 2));
      } else if (choice < 58) {
        editor.apply(keys[11]);  // Esc, seldom
      } else if (choice < 62) {
        constexpr int kWidths[] = {7, 10, 23, 33, 40, 57, 80, 120};
        const int width = kWidths[next() % 8];
        screen.resize(width);
        view.resize({width, size.rows, true}, out);
        std::string redraw;
        redrawn.screen.resize(width);
        redrawn.view.resize({width, size.rows, true, false}, redraw);
        redrawn.screen.feed(redraw);
        columns = std::min(width, kTerminalColumns);
      } else {
        editor.apply(keys[next() % 11]);
      }
      view.update(editor.line(), editor.cursor(), out);
      screen.feed(out);
      std::string redraw;
      redrawn.view.update(editor.line(), editor.cursor(), redraw);
      redrawn.screen.feed(redraw);
      ASSERT_EQ(screen.rows(), redrawn.screen.rows()) << "step " << step << "\n"
                                                      << screen.dump() << redrawn.screen.dump();
      ASSERT_EQ(screen.cursor(), redrawn.screen.cursor()) << "step " << step;
      const std::vector<std::string> rows = rows_of(kPrompt + editor.line(), columns);
      const CursorPosition cursor = position_in_rows(kPrompt.size() + editor.cursor(), columns);
      const int top = cursor.row - screen.cursor().row;
      ASSERT_GE(top, 0) << "step " << step << "\n" << screen.dump();
      ASSERT_EQ(screen.cursor().column, cursor.column) << "step " << step << "\n" << screen.dump();
      for (int i = 0; i < size.rows; ++i) {
        const auto index = static_cast<std::size_t>(top + i);
        ASSERT_EQ(screen.row(i), index < rows.size() ? rows[index] : "")
            << "step " << step << ", row " << i << "\n"
            << screen.dump();
      }
    }
  }
}

// After a resize the prompt and the answer stand on rows of the new width; on a terminal that
// keeps its rows as they were (as libvterm does) from the prompt's first row on, also where
// the terminal itself wrapped a prompt wider than its rows.
TEST(AnswerViewOnScreen, AResizeDrawsThePromptAndTheAnswerForTheNewWidth) {
  using namespace view_keys;
  // clang-format off
  const struct {
    const char* name;
    int before;
    int after;
    std::vector<ViewStep> steps;
    std::size_t cursor;
  } cases[] = {
      {"narrower, the cursor at the end", 60, 40, {{sample(150), {}}}, 150},
      {"narrower, the cursor at the start", 80, 30, {{sample(150), {home}}}, 0},
      {"wider, the cursor in the second row", 40, 70,
       {{sample(150), {home, right, right, right, right, right, right, right, right}}}, 8},
      {"wider than 80", 50, 120, {{sample(200), {}}}, 200},
      {"the same width, another height", 60, 60, {{sample(100), {}}}, 100},
      {"a prompt wider than the terminal, widened", 20, 60, {{sample(100), {}}}, 100},
      {"a prompt of two rows, widened to hold it", 20, 40, {{sample(10), {}}}, 10},
      {"a prompt of four rows, widened to 80", 10, 80, {{sample(10), {}}}, 10},
      {"a prompt of four rows, the cursor in it", 10, 80, {{"", {home}}}, 0},
      {"a prompt of two rows, narrowed", 20, 15, {{sample(30), {home}}}, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptOnScreen on_screen(kPrompt, {c.before, kTerminalRows, true});
    on_screen.play(c.steps);
    TerminalScreen& screen = on_screen.screen;
    AnswerView& view = on_screen.view;
    LineEditor& editor = on_screen.editor;
    screen.resize(c.after);
    std::string out;
    view.resize({c.after, c.before == c.after ? 12 : kTerminalRows, true}, out);
    screen.feed(out);
    const int width = std::min(c.after, kTerminalColumns);
    EXPECT_TRUE(shows_rows(screen, 0, rows_of(kPrompt + editor.line(), width)));
    EXPECT_EQ(screen.cursor(), position_in_rows(kPrompt.size() + c.cursor, width)) << screen.dump();
    // Editing goes on in the new rows.
    out.clear();
    editor.apply(Key{KeyCode::home});
    editor.apply(Key{KeyCode::toggle_insert});
    editor.enter_group("Q");
    view.update(editor.line(), editor.cursor(), out);
    screen.feed(out);
    EXPECT_TRUE(shows_rows(screen, 0, rows_of(kPrompt + editor.line(), width)));
  }
}

// A terminal that re-wraps its rows on a resize, as tmux does: each row is a line of its own
// (the view ends its rows itself), taken to rows of the new width; the cursor goes with its
// cell and stays on its screen row, the rows above it going off the top as far as needed. The
// model counts a row's cells up to its last character, so the steps played on it write no
// blanks at a row's end. `top` is where the old first row went: negative when off the top.
void rewrap(TerminalScreen& screen, int columns, int& top) {
  const CursorPosition cursor = screen.cursor();
  std::vector<std::string> rows;
  CursorPosition moved{};
  for (int i = 0; i < kTerminalRows; ++i) {
    const std::string row = screen.row(i);
    if (i == cursor.row) {
      moved = {static_cast<int>(rows.size()) + cursor.column / columns, cursor.column % columns};
    }
    for (const std::string& piece : rows_of(row, columns)) rows.push_back(piece);
  }
  const int first = std::max(0, moved.row - cursor.row);
  top = -first;
  screen.resize(columns);
  screen.feed("\x1b[H\x1b[J");
  const int shown = std::min(static_cast<int>(rows.size()) - first, kTerminalRows);
  for (int i = 0; i < shown; ++i) {
    screen.feed("\x1b[" + std::to_string(i + 1) + "H" + rows[static_cast<std::size_t>(first + i)]);
  }
  screen.feed("\x1b[" + std::to_string(moved.row - first + 1) + ";" +
              std::to_string(moved.column + 1) + "H");
}

// After a resize with the cursor's report: a terminal that re-wraps has its prompt and answer
// drawn again from where the prompt's first row went, nothing of the old rows left above, and
// the shell's row above the prompt stays; where the report and the terminal's kind leave it
// open, and on a terminal that keeps its rows, the redraw never reaches above the prompt.
TEST(AnswerViewOnScreen, AResizeFollowsWhereTheCursorReallyIs) {
  using namespace view_keys;
  const std::string shell = "$ kalmorix puffer";
  const std::vector<Key> to_column_60(44, Key{KeyCode::left});
  // clang-format off
  const struct {
    const char* name;
    bool rewraps;        // the terminal re-wraps its rows
    bool known;          // and says so
    int before;
    int after;
    std::vector<ViewStep> steps;
    bool whole;          // nothing of the old rows stays
  } cases[] = {
      {"re-wraps, known, the cursor in the third row", true, true, 80, 45, {{sample(150), {}}},
       true},
      {"re-wraps, the cursor moved within its row", true, false, 80, 45,
       {{sample(150), to_column_60}}, true},
      {"re-wraps, the cursor in the first row", true, false, 80, 40, {{sample(150), {home}}},
       true},
      {"re-wraps, unknown, the cursor's column kept", true, false, 80, 45, {{sample(150), {}}},
       false},
      {"re-wraps, to a wider terminal", true, false, 45, 80, {{sample(150), {}}}, true},
      {"keeps its rows, the cursor in the third row", false, false, 80, 45, {{sample(150), {}}},
       true},
      {"keeps its rows, known to re-wrap all the same", false, true, 80, 45,
       {{sample(150), to_column_60}}, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalCharset charset = TerminalCharset::utf8();
    TerminalScreen screen(c.before, kTerminalRows);
    screen.feed(shell + "\r\n" + kPrompt);
    AnswerView view(kPrompt, charset, {c.before, kTerminalRows, true});
    LineEditor editor;
    std::string out;
    play_steps(c.steps, editor, view, out);
    screen.feed(out);
    int top = 0;
    if (c.rewraps) {
      rewrap(screen, c.after, top);
    } else {
      screen.resize(c.after);
    }
    out.clear();
    view.resize({c.after, kTerminalRows, true}, out, {screen.cursor().column + 1, c.known});
    screen.feed(out);
    const int width = std::min(c.after, kTerminalColumns);
    const std::vector<std::string> rows = rows_of(kPrompt + editor.line(), width);
    // The shell's row stays where the re-wrap left it, or went off the top.
    const int shell_row = top;
    if (shell_row >= 0) {
      EXPECT_EQ(screen.row(shell_row), shell) << screen.dump();
    }
    int first = -1;
    for (int i = 0; i < kTerminalRows && first < 0; ++i) {
      if (screen.row(i).starts_with(kPrompt)) first = i;
    }
    ASSERT_GE(first, 0) << screen.dump();
    EXPECT_TRUE(shows_rows(screen, first, rows));
    EXPECT_EQ(screen.cursor(),
              (CursorPosition{first + static_cast<int>(kPrompt.size() + editor.cursor()) / width,
                              static_cast<int>(kPrompt.size() + editor.cursor()) % width}))
        << screen.dump();
    if (c.whole) {
      EXPECT_EQ(first, std::max(0, shell_row + 1)) << screen.dump();
    }
  }
}

}  // namespace
}  // namespace kalmorix

#endif  // KALMORIX_HAVE_VTERM
