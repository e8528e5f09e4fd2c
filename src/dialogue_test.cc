/*
 * Plays whole runs of the dialogue against a FakeHost and compares exit status, exact output
 * bytes, file contents and the time passed on a fake clock. A test sets arguments, files,
 * terminals and keys first, then calls run() once and looks at what the fakes recorded. Expected
 * output is put together from kTitle, lines() and kPrompt, so the long texts are not repeated; the
 * first two tests check the texts and read_command_tail directly, without a host. Relative buffer
 * names end up below /xp.
 */
#include "dialogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_record.h"
#include "fake_host.h"

namespace kalmorix {
namespace {

using std::chrono::milliseconds;

// Gives the bytes expected on standard output for a block of texts; an empty text comes out as a
// bare CR LF.
std::string lines(std::span<const std::string_view> texts) {
  std::string out;
  for (const auto text : texts) out += std::string(text) + "\r\n";
  return out;
}

// The literal is split after \x81 because a hex escape takes in every hex digit that follows, and
// the b of "ber" is one; the r of "für" is not. The second CR LF is the empty line after the
// title.
const std::string kTitle =
    "Kalmorix 1.1 - legt interne Bretter f\x81r XP \x81"
    "ber einen Puffer an\r\n\r\n";
const std::string kPrompt = "Name des zu erstellenden Brettes:";

TEST(Texts, HaveTheirLengthsAndCodePage437Bytes) {
  // Sizes are bytes after conversion, one per character. The last usage text has 59; with its ß
  // left as two bytes of UTF-8 it would have 60. The zeros are the blank lines.
  const std::vector<std::size_t> usage = {76, 77, 76, 32, 75, 76, 73, 0, 78,
                                          73, 39, 0,  35, 29, 0,  70, 59};
  const std::vector<std::size_t> warning = {70, 75, 45, 0};
  const std::vector<std::size_t> instructions = {78, 80, 76, 80, 19, 80, 70, 75, 43, 0, 70, 0};
  auto sizes = [](std::span<const std::string_view> texts) {
    std::vector<std::size_t> out;
    for (const auto text : texts) out.push_back(text.size());
    return out;
  };
  EXPECT_EQ(sizes(texts::usage()), usage);
  EXPECT_EQ(sizes(texts::warning()), warning);
  EXPECT_EQ(sizes(texts::instructions()), instructions);
  // The sizes cannot tell one umlaut from another, so these checks pin the bytes themselves: 0x81
  // for ü, 0x94 for ö, 0xE1 for ß and 0xAF for ».
  auto holds = [](std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
  };
  EXPECT_TRUE(holds(texts::usage()[0], "f\x81r XP"));
  EXPECT_TRUE(holds(texts::usage()[8], "'\xAF')"));
  EXPECT_EQ(texts::usage()[9].back(), ' ');
  EXPECT_TRUE(texts::usage()[16].ends_with("mu\xE1."));
  EXPECT_TRUE(
      texts::warning()[1].starts_with("m\x94"
                                      "chten, l\x94schen"));
  EXPECT_TRUE(holds(texts::instructions()[1],
                    " da\xE1 \x81"
                    "ber "));
}

// Only leading blanks go: a leading tab and trailing blanks stay in the name. {"", "b"} joins to "
// b", whose blank is then skipped like a typed one. There are no options, so "--help" is a buffer
// name too.
TEST(ReadCommandTail, SkipsBlanksUpperCasesAndStopsAtCrOrNul) {
  // clang-format off
  struct Case {
    std::vector<std::string> arguments;
    std::string name;
  } cases[] = {
      {{}, ""},
      {{"   "}, ""},
      {{"puffer"}, "PUFFER"},
      {{"  puffer  "}, "PUFFER  "},
      {{"\tpuffer"}, "\tPUFFER"},
      {{"a", "b"}, "A B"},
      {{"", "b"}, "B"},
      {{"a", "", "b"}, "A  B"},
      {{"p\x84" "ffer"}, "P\x84" "FFER"},
      {{"abc\rdef"}, "ABC"},
      {{"--help"}, "--HELP"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(read_command_tail(c.arguments), c.name);
}

TEST(Dialogue, WithoutANameWritesTheUsageAndTouchesNoFile) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"  "}}) {
    FakeHost run(args);
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.screen.stdout_bytes, kTitle + lines(texts::usage()));
    // An empty name is never walked, so the file system must not even be asked.
    EXPECT_TRUE(run.files.calls().empty());
  }
}

TEST(Dialogue, ANewBufferGetsOneRecordAndTheConfirmation) {
  FakeHost run({"puffer"});
  run.keyboard.type("MyMail\n");
  EXPECT_EQ(run.run(), 0);
  // The first CR LF after "MyMail" ends the prompt's line, the second is the empty line ahead of
  // the confirmation. The name shows in upper case, as read_command_tail made it.
  EXPECT_EQ(run.screen.stdout_bytes,
            kTitle + lines(texts::instructions()) + kPrompt + "MyMail\r\n\r\n" +
                "Der Puffer PUFFER wurde erstellt. Bitte XP starten und den Puffer \x81"
                "ber\r\n"
                "/XPoint/Import/Puffer einlesen.\r\n\r\n");
  EXPECT_EQ(run.files.file_bytes("/xp/PUFFER"), expected_record("MyMail"));
  EXPECT_EQ(run.clock.elapsed(), std::chrono::nanoseconds(0)) << "no pause for a new buffer";
}

TEST(Dialogue, AnExistingBufferIsWarnedAboutPausedForAndAppendedTo) {
  FakeHost run({"PUFFER"});
  run.files.add_file("/xp/PUFFER", expected_record("Alt"));
  run.keyboard.type("Neu\r");
  EXPECT_EQ(run.run(), 0);
  // The bell comes before the warning's first line. The closing text is the same as for a new
  // buffer, even though the record was appended.
  EXPECT_EQ(run.screen.stdout_bytes,
            kTitle + "\a" + lines(texts::warning()) + lines(texts::instructions()) + kPrompt +
                "Neu\r\n\r\nDer Puffer PUFFER wurde erstellt. Bitte XP starten und den Puffer "
                "\x81"
                "ber\r\n/XPoint/Import/Puffer einlesen.\r\n\r\n");
  EXPECT_EQ(run.files.file_bytes("/xp/PUFFER"), expected_record("Alt") + expected_record("Neu"));
  EXPECT_EQ(run.clock.elapsed(), std::chrono::nanoseconds(0)) << "nobody to see the pause";
}

// With standard input redirected, a terminal on standard output still has a reader, who may
// break; with standard input a terminal the pause is AKeyEndsThePause's.
TEST(Dialogue, ThePauseIsWaitedOutWhereSomeoneCanSeeIt) {
  for (const bool stdout_terminal : {false, true}) {
    SCOPED_TRACE(stdout_terminal);
    FakeHost run({"PUFFER"});
    run.files.add_file("/xp/PUFFER", expected_record("Alt"));
    run.screen.stdout_terminal = stdout_terminal;
    // Input is redirected here, so the answer is still there after discard_typeahead; on a
    // terminal it would be dropped, as AKeyEndsThePauseAndIsDiscardedWithTheTypeAhead shows.
    run.keyboard.type("Neu\r");
    EXPECT_EQ(run.run(), 0);
    // The wait is compared to the nanosecond, about 4.998 seconds, which works because the clock
    // is fake. With neither side a terminal no time passes.
    EXPECT_EQ(run.clock.elapsed(),
              stdout_terminal ? std::chrono::nanoseconds(4998215000) : std::chrono::nanoseconds(0));
    EXPECT_NE(run.screen.stdout_bytes.find('\a'), std::string::npos);
    EXPECT_EQ(run.files.file_bytes("/xp/PUFFER"), expected_record("Alt") + expected_record("Neu"));
  }
}

TEST(Dialogue, AnEmptyAnswerCancelsAndLeavesTheBufferAlone) {
  for (const bool exists : {false, true}) {
    FakeHost run({"puffer"});
    if (exists) run.files.add_file("/xp/PUFFER", "alt");
    run.keyboard.type("\r\n");
    EXPECT_EQ(run.run(), 0);
    const std::string& out = run.screen.stdout_bytes;
    EXPECT_TRUE(out.ends_with(kPrompt + "\r\n\r\nProgramm abgebrochen\r\n\r\n")) << out;
    // file_bytes gives nullopt for a file that does not exist, so this covers both rules:
    // cancelling creates no buffer and leaves an existing one unchanged.
    EXPECT_EQ(run.files.file_bytes("/xp/PUFFER"),
              exists ? std::optional<std::string>("alt") : std::nullopt);
  }
}

// Blanks are kept in the answer, unlike the leading blanks of the buffer's name, and reach the
// record as typed.
TEST(Dialogue, AnAnswerOfBlanksIsABoardName) {
  FakeHost run({"puffer"});
  run.keyboard.type("  \n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.files.file_bytes("/xp/PUFFER"), expected_record("  "));
}

TEST(Dialogue, InputEndingEarlyIsAFailureAndWritesNothing) {
  // An unfinished "abc" is treated like no input at all: it is neither shown after the prompt nor
  // used as a name.
  for (const std::string input : {"", "abc"}) {
    FakeHost run({"puffer"});
    run.keyboard.type(input);
    EXPECT_EQ(run.run(), 255);
    EXPECT_EQ(run.screen.stdout_bytes,
              kTitle + lines(texts::instructions()) + kPrompt +
                  "\r\nInput past end of file in module KALMORIX at address 1F3A:01B7\r\n");
    EXPECT_FALSE(run.files.exists("/xp/PUFFER"));
  }
}

// These names already fail in the walk, before any output, but the stored exception is thrown at
// the existence test. Hence the title comes first, the typed answer is never asked for, and the
// reports share one address.
TEST(Dialogue, BadNamesStopRightAfterTheTitle) {
  // clang-format off
  struct Case {
    std::string name;
    std::string report;
  } cases[] = {
      {"a:puffer", "Device unavailable in module KALMORIX at address 1F3A:00A4"},
      {"puf+fer", "Bad file name in module KALMORIX at address 1F3A:00A4"},
      {"\tpuffer", "Bad file name in module KALMORIX at address 1F3A:00A4"},
      {"LPT1:", "Bad file name in module KALMORIX at address 1F3A:00A4"},
      {"pufferdatei.x", "Bad file name in module KALMORIX at address 1F3A:00A4"},
      {"..\\..\\..\\x", "Bad file name in module KALMORIX at address 1F3A:00A4"},
  };
  // clang-format on
  for (const Case& c : cases) {
    FakeHost run({c.name});
    run.keyboard.type("MyMail\n");
    EXPECT_EQ(run.run(), 255) << c.name;
    EXPECT_EQ(run.screen.stdout_bytes, kTitle + "\r\n" + c.report + "\r\n") << c.name;
  }
}

// These names pass the walk and are refused by write_buffer_record, so instructions, prompt and
// answer appear before the report. The address differs from that of BadNamesStopRightAfterTheTitle
// because `site` has moved on.
TEST(Dialogue, NamesTheOpenRefusesStopAfterTheAnswer) {
  // clang-format off
  struct Case {
    std::string name;
    std::string report;
  } cases[] = {
      {"puff*", "Bad file name in module KALMORIX at address 1F3A:0206"},
      {"puff?r", "Bad file name in module KALMORIX at address 1F3A:0206"},
      {"fehlt/puffer", "Path not found in module KALMORIX at address 1F3A:0206"},
  };
  // clang-format on
  for (const Case& c : cases) {
    FakeHost run({c.name});
    run.keyboard.type("MyMail\n");
    EXPECT_EQ(run.run(), 255) << c.name;
    EXPECT_EQ(run.screen.stdout_bytes, kTitle + lines(texts::instructions()) + kPrompt +
                                           "MyMail\r\n\r\n" + c.report + "\r\n")
        << c.name;
    // A name cut off at its wildcard must not have been created either.
    EXPECT_EQ(run.files.file_bytes("/xp/PUFF"), std::nullopt);
  }
}

// The confirmation's line breaks by the length of the buffer's name.
TEST(Dialogue, ConfirmationBreaksByTheFitRule) {
  const std::string end =
      " wurde erstellt. Bitte XP starten und den Puffer \x81"
      "ber";
  // clang-format off
  struct Case {
    // Lines hold 80 characters. "Der Puffer " has 11 and `end` has 53, so a name of 16 just fits
    // (11 + 16 + 53 = 80) and one of 17 pushes `end` down. A name of 69 still fits beside the
    // start (11 + 69 = 80); one of 70 moves to a line of its own.
    std::size_t length;
    std::string expected_layout;  // N stands for the name
  } cases[] = {
      {16, "Der Puffer N" + end + "\r\n"},
      {17, "Der Puffer N\r\n" + end + "\r\n"},
      {69, "Der Puffer N\r\n" + end + "\r\n"},
      {70, "Der Puffer \r\nN\r\n" + end + "\r\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Starts without arguments, since the name is built below together with its directories, which
    // must exist before the run.
    FakeHost run({});
    // Directories of nine characters with the separator, then a file name for the rest.
    std::string name;
    std::string directory = "/xp";
    // Takes nine characters a round until at most eight are left for the file name: 69 gives seven
    // directories and six letters. A new case must not use a multiple of nine, which would leave
    // no letters for the file.
    while (c.length - name.size() > 8) {
      // Eight characters as long as the round number has one digit; for length 70 it runs from 0
      // to 6.
      const std::string component = "DIR0000" + std::to_string(name.size() / 9);
      name += component + "/";
      directory += "/" + component;
      run.files.add_directory(directory);
    }
    name += std::string(c.length - name.size(), 'P');
    ASSERT_EQ(name.size(), c.length);
    run.process.args = {name};
    run.keyboard.type("B\n");
    EXPECT_EQ(run.run(), 0) << name;
    std::string expected = c.expected_layout;
    // The first capital N is the placeholder, as "Der Puffer " has none.
    expected.replace(expected.find('N'), 1, name);
    const std::string& out = run.screen.stdout_bytes;
    const std::size_t at = out.find("Der Puffer ");
    ASSERT_NE(at, std::string::npos);
    // Compares from the confirmation's start, so title and instructions play no part.
    EXPECT_EQ(out.substr(at, expected.size()), expected) << c.length;
  }
}

// Editing bytes in redirected input, as the record's first line shows the answer.
TEST(Dialogue, RedirectedInputEditsTheAnswer) {
  // clang-format off
  struct Case {
    const char* what;
    // A trace: in "abc\x1d\x1dX" the two Left bytes put the cursor on b, and X replaces it, giving
    // "aXc"; with Ins before the X, b is pushed right instead. In "abc\x0b\bX" the cursor goes to
    // the start, Backspace removes a, and X replaces b, giving "Xc".
    std::string input;
    // For 300 characters, 15 groups of 16 make 240, the next three groups are refused, and the
    // last 12 still fit, giving 252. For 255, the 15 left over after 240 fit exactly.
    std::string board;
  } cases[] = {
      {"Backspace", "abc\b\n", "ab"},
      {"Backspace at the start deletes under the cursor", "abc\x0b\bX\n", "Xc"},
      {"Left, overwrite", "abc\x1d\x1dX\n", "aXc"},
      {"Ins", "abc\x1d\x1d\x12X\n", "aXbc"},
      {"Tab", "a\tb\n", "a       b"},
      {"Esc", "abc\x1bxy\n", "xy"},
      {"Ctrl-U", "abc\x15xy\n", "xy"},
      {"Ctrl-End", "abcdef\x1d\x1d\x1d\x05X\n", "abcX"},
      {"Right at the end", "ab\x1c\x1c" "c\n", "ab  c"},
      {"Ctrl-B", "foo bar\x02X\n", "foo Xar"},
      {"Ctrl-F", "foo bar\x0b\x06X\n", "foo Xar"},
      {"Ctrl-J ends the answer", "ab\ncd\n", "ab"},
      {"CR LF", "ab\r\n", "ab"},
      {"other control bytes are characters", "a\x01\x1a\x7f\n", "a\x01\x1a\x7f"},
      {"UTF-8 becomes code page 437", "Gr\xC3\xBC\xC3\x9F" "e\xC2\xBB\n", "Gr\x81\xE1" "e\xAF"},
      {"a character code page 437 lacks is refused", "a\xE2\x82\xAC" "b\n", "ab"},
      // § ¶ ▲ ← ♥ ◘ ○ →: the bytes of Ctrl-U, Ctrl-T, Ctrl-^, Esc, Ctrl-C, Ctrl-H,
      // Ctrl-I and Ctrl-Z, as characters.
      {"glyphs of control bytes are their bytes",
       "\xC2\xA7\xC2\xB6\xE2\x96\xB2\xE2\x86\x90\xE2\x99\xA5\xE2\x97\x98\xE2\x97\x8B\xE2\x86\x92\n",
       "\x15\x14\x1E\x1B\x03\x08\x09\x1A"},
      {"the glyphs of CR and LF are refused", "a\xE2\x99\xAA\xE2\x97\x99" "b\n", "ab"},
      {"invalid UTF-8 bytes are taken as they are", "a\xFF\x84\n", "a\xFF\x84"},
      {"255 characters", std::string(255, 'x') + "\n", std::string(255, 'x')},
      // Groups of 16 go in whole or not at all: the 16th group would make 256.
      {"groups over 255 are refused whole", std::string(300, 'x') + "\n", std::string(252, 'x')},
  };
  // clang-format on
  for (const Case& c : cases) {
    FakeHost run({"puffer"});
    run.keyboard.type(c.input);
    EXPECT_EQ(run.run(), 0) << c.what;
    EXPECT_EQ(run.files.file_bytes("/xp/PUFFER"), expected_record(c.board)) << c.what;
  }
}

// The raw byte 0x03 breaks off the run, whereas the glyph ♥ sent as UTF-8 is stored as that same
// byte in RedirectedInputEditsTheAnswer. A break ends with status 0, and the "abc" before it is
// not shown.
TEST(Dialogue, CtrlCInRedirectedInputIsABreak) {
  FakeHost run({"puffer"});
  run.keyboard.type(
      "abc\x03"
      "def\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.screen.stdout_bytes, kTitle + lines(texts::instructions()) + kPrompt + "*Break*");
  EXPECT_FALSE(run.files.exists("/xp/PUFFER"));
}

TEST(Dialogue, TheExitPauseFollowsAFailureOnlyOnTheConsole) {
  FakeHost run({"fehlt/puffer"});
  run.screen.stdout_terminal = true;
  run.keyboard.terminal = true;
  run.keyboard.type("MyMail\r");
  // Sent later than the answer, so that it is there to end the exit pause.
  run.keyboard.type_at(milliseconds(500), "x");
  EXPECT_EQ(run.run(), 255);
  const std::string& out = run.screen.stdout_bytes;
  const std::string tail =
      "\r\n\r\nPath not found in module KALMORIX at address 1F3A:0206\r\n"
      "\r\nHit any key to return to system\r\n";
  ASSERT_GE(out.size(), tail.size());
  // Compares just the end of the output.
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(run.process.undo_count, 1);
}

TEST(Dialogue, ABreakDuringThePauseEndsItAndStopsAtThePrompt) {
  FakeHost run({"puffer"});
  run.files.add_file("/xp/PUFFER", "alt");
  run.screen.stdout_terminal = true;
  run.keyboard.terminal = true;
  run.keyboard.type("early");
  // The break ends the warning's pause after one second, but the run stops only at the prompt. The
  // key at 1500 ms then ends the exit pause.
  run.keyboard.break_at(milliseconds(1000));
  run.keyboard.type_at(milliseconds(1500), "x");
  EXPECT_EQ(run.run(), 0);
  // Whole tenths of a second: 15 accepts 1500 to 1599 ms, so the pause may notice the key a little
  // late.
  EXPECT_EQ(run.clock.elapsed().count() / 1000000 / 100, 15)
      << "ended by the key in the exit pause";
  const std::string& out = run.screen.stdout_bytes;
  EXPECT_NE(out.find(kPrompt + "<U>*Break*\r\nHit any key to return to system\r\n"),
            std::string::npos)
      << out;
  // The contents are no valid record on purpose of the comparison alone: whatever was in the
  // buffer must come through a break unchanged.
  EXPECT_EQ(run.files.file_bytes("/xp/PUFFER"), "alt");
}

TEST(Dialogue, AKeyEndsThePauseAndIsDiscardedWithTheTypeAhead) {
  FakeHost run({"puffer"});
  // An empty file counts as an existing buffer, so warning and pause take place.
  run.files.add_file("/xp/PUFFER", "");
  run.keyboard.terminal = true;
  run.keyboard.type("early");
  run.keyboard.type_at(milliseconds(1000), "k");
  // Typed a second after the key that ends the pause, thus after the discard, and so read as the
  // answer.
  run.keyboard.type_at(milliseconds(2000), "Neu\r");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.keyboard.discarded, "earlyk");
  EXPECT_EQ(run.files.file_bytes("/xp/PUFFER"), expected_record("Neu"));
}

TEST(Dialogue, WithoutAPauseTypeAheadStartsTheAnswer) {
  FakeHost run({"puffer"});
  run.keyboard.terminal = true;
  run.keyboard.type("early\r");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.files.file_bytes("/xp/PUFFER"), expected_record("early"));
  // The mode goes on once and off once, around the single question.
  EXPECT_EQ(run.keyboard.prompt_mode_log, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kalmorix
