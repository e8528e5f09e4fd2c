/*
 * Drives LineEditor with scripts of character groups and keys, then checks the line, cursor, mode
 * and beep count it ends with. Table cases build their scripts with group, key and fill, and
 * expect_edits replays each one on an editor of its own. The tests of word moves, mode changes and
 * ending keys drive the editor directly, because they vary the start position or look at what
 * apply returns. Order matters in a script: Left, Right and Home go back to overwrite mode, so the
 * insert toggle has to follow them.
 */
#include "line_editor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kalmorix {
namespace {

using enum KeyCode;
using enum EditMode;

// One step of a script: a group of characters, or a key.
struct Step {
  bool is_group;
  std::string group;
  // Read only when is_group is false; the default lets group() leave it out.
  KeyCode code = beep;
};

Step group(std::string characters) { return {true, std::move(characters)}; }
Step key(KeyCode code) { return {false, {}, code}; }

// `count` characters "x" in full groups of 16, the way redirected input enters them.
std::vector<Step> fill(std::size_t count) {
  // A count of 250 gives fifteen groups of 16 and a last one of 10; a count of 0 gives no steps.
  // Splitting is needed because a group holds at most kMaxGroupLength characters.
  std::vector<Step> steps;
  for (std::size_t done = 0; done < count; done += kMaxGroupLength) {
    steps.push_back(group(std::string(std::min(kMaxGroupLength, count - done), 'x')));
  }
  return steps;
}

// Lets a case put a few steps after a long fill. The left script is taken by value, so it can be
// extended and returned without changing the caller's.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<Step> script;
  std::string line;
  std::size_t cursor;
  EditMode mode;
  int beeps;
};

// Drops the outcome of apply, so a script cannot tell whether a key ended the line; the Enter and
// break test calls apply itself.
void run(LineEditor& editor, const std::vector<Step>& script) {
  for (const Step& step : script) {
    if (step.is_group) {
      editor.enter_group(step.group);
    } else {
      editor.apply(Key{step.code});
    }
  }
}

void expect_edits(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A new editor for each case, so that mode and beeps start from overwrite and 0.
    LineEditor editor;
    run(editor, c.script);
    EXPECT_EQ(editor.line(), c.line) << c.name;
    EXPECT_EQ(editor.cursor(), c.cursor) << c.name;
    EXPECT_EQ(editor.mode(), c.mode) << c.name;
    EXPECT_EQ(editor.beeps(), c.beeps) << c.name;
  }
}

const std::string x250(250, 'x');
const std::string x255(255, 'x');

// Overwriting replaces what lies under the group and lengthens the line with the rest: in "abc"
// with the cursor at 2, "XYZ" puts X over c and appends YZ, which leaves the cursor at 5.
TEST(LineEditor, EntersGroupsInTheMode) {
  // clang-format off
  expect_edits({
      {"starts empty", {}, "", 0, overwrite, 0},
      {"typing", {group("a"), group("b"), group("c")}, "abc", 3, overwrite, 0},
      {"a group", {group("abc")}, "abc", 3, overwrite, 0},
      {"an empty group", {group("")}, "", 0, overwrite, 0},
      {"overwrite replaces", {group("abcd"), key(home), group("XY")}, "XYcd", 2, overwrite, 0},
      {"overwrite lengthens at the end", {group("abc"), key(left), group("XYZ")}, "abXYZ", 5,
       overwrite, 0},
      {"insert inserts", {group("abc"), key(home), key(toggle_insert), group("XY")}, "XYabc", 2,
       insert, 0},
      {"Ins twice", {key(toggle_insert), key(toggle_insert), group("ab")}, "ab", 2, overwrite, 0},
  });
  // clang-format on
  LineEditor editor;
  editor.apply(Key{character, 'q'});
  // A byte above 0x7F is one character of the line and moves the cursor by one.
  editor.apply(Key{character, 0x84});
  EXPECT_EQ(editor.line(), "q\x84");
  EXPECT_EQ(editor.cursor(), 2u);
}

// The limit applies to the length the line would have afterwards. In overwrite mode that is the
// larger of the old length and cursor plus group: 250 + 5 fits, while 253 + 3 = 256 is refused
// although two of the three characters would fit. In insert mode the whole group adds to the
// length, so a full line refuses even one character at position 0.
TEST(LineEditor, HoldsAtMost255Characters) {
  // clang-format off
  expect_edits({
      {"the 255th is accepted", fill(254) + std::vector{group("y")}, x255.substr(1) + "y", 255,
       overwrite, 0},
      {"the 256th is refused", fill(255) + std::vector{group("y")}, x255, 255, overwrite, 1},
      {"a group of 16 at 250 is refused whole", fill(250) + std::vector{group("abcdefghijklmnop")},
       x250, 250, overwrite, 1},
      {"a group of 5 at 250 fits", fill(250) + std::vector{group("abcde")}, x250 + "abcde", 255,
       overwrite, 0},
      {"a group of 6 at 250 is refused", fill(250) + std::vector{group("abcdef")}, x250, 250,
       overwrite, 1},
      {"overwriting a full line keeps its length", fill(255) + std::vector{key(home), group("ab")},
       "ab" + x255.substr(2), 2, overwrite, 0},
      {"overwrite past the end of a full line",
       fill(255) + std::vector{key(left), key(left), group("abc")}, x255, 253, overwrite, 1},
      {"insert into a full line", fill(255) + std::vector{key(home), key(toggle_insert),
                                                          group("a")},
       x255, 0, insert, 1},
      {"Right at the end of a full line", fill(255) + std::vector{key(right)}, x255, 255,
       overwrite, 1},
      {"each refusal beeps once", fill(255) + std::vector{group("a"), group("bc")}, x255, 255,
       overwrite, 2},
  });
  // clang-format on
}

// Keys with nothing to act on, such as Del at the end or Left at 0, stay silent; a beep comes only
// from the beep key here. The keys nothing and no_character look alike in this table, and differ
// only in the mode test below, where nothing ends insert mode and no_character keeps it.
TEST(LineEditor, EditingKeys) {
  // clang-format off
  expect_edits({
      {"Backspace", {group("abc"), key(left), key(backspace)}, "ac", 1, overwrite, 0},
      {"Backspace at the end", {group("abc"), key(backspace)}, "ab", 2, overwrite, 0},
      {"Backspace at 0 takes the character under the cursor",
       {group("abc"), key(home), key(backspace)}, "bc", 0, overwrite, 0},
      {"Backspace on an empty line does nothing", {key(backspace)}, "", 0, overwrite, 0},
      {"Del", {group("abc"), key(home), key(del)}, "bc", 0, overwrite, 0},
      {"Del at the end does nothing", {group("abc"), key(del)}, "abc", 3, overwrite, 0},
      {"Left", {group("abc"), key(left)}, "abc", 2, overwrite, 0},
      {"Left at 0 does nothing", {group("a"), key(home), key(left)}, "a", 0, overwrite, 0},
      {"Right", {group("abc"), key(home), key(right)}, "abc", 1, overwrite, 0},
      {"Right at the end enters a blank", {group("ab"), key(right)}, "ab ", 3, overwrite, 0},
      {"Right on an empty line", {key(right), key(right)}, "  ", 2, overwrite, 0},
      {"Home", {group("abc"), key(home)}, "abc", 0, overwrite, 0},
      {"End", {group("abc"), key(home), key(end)}, "abc", 3, overwrite, 0},
      {"Ctrl-End", {group("abcdef"), key(left), key(left), key(left), key(clear_to_end)}, "abc",
       3, overwrite, 0},
      {"Ctrl-End at 0", {group("abc"), key(home), key(clear_to_end)}, "", 0, overwrite, 0},
      {"Esc", {group("abc"), key(left), key(clear_line)}, "", 0, overwrite, 0},
      {"Ctrl-J does nothing", {group("abc"), key(left), key(nothing)}, "abc", 2, overwrite, 0},
      {"Ctrl-T gives nothing", {group("abc"), key(no_character)}, "abc", 3, overwrite, 0},
      {"beep keys", {group("abc"), key(left), key(beep), key(beep)}, "abc", 2, overwrite, 2},
  });
  // clang-format on
}

// The number of blanks is 8 - cursor % 8, so a cursor already on a multiple of 8 gets a full
// eight. At 247 that is one blank, ending at 248; at 250 it is six, which would reach 256 and is
// refused even when the line is full and would be overwritten.
TEST(LineEditor, TabEntersBlanksToTheNextMultipleOf8) {
  // clang-format off
  expect_edits({
      {"at 0", {key(tab)}, std::string(8, ' '), 8, overwrite, 0},
      {"at 3", {group("abc"), key(tab)}, "abc     ", 8, overwrite, 0},
      {"at 8", {group("abcdefgh"), key(tab)}, "abcdefgh" + std::string(8, ' '), 16, overwrite, 0},
      {"at 7", {group("abcdefg"), key(tab)}, "abcdefg ", 8, overwrite, 0},
      {"overwrites in overwrite mode", {group("abcdefghij"), key(home), key(tab)}, "        ij",
       8, overwrite, 0},
      {"inserts in insert mode", {group("ab"), key(home), key(toggle_insert), key(tab)},
       "        ab", 8, insert, 0},
      {"at 247 fits", fill(247) + std::vector{key(tab)}, std::string(247, 'x') + " ", 248,
       overwrite, 0},
      {"at 248 would pass 255", fill(248) + std::vector{key(tab)}, std::string(248, 'x'), 248,
       overwrite, 1},
      {"at 250 is refused", fill(250) + std::vector{key(tab)}, x250, 250, overwrite, 1},
      {"at 250 of a full line is refused",
       fill(255) + std::vector{key(left), key(left), key(left), key(left), key(left), key(tab)},
       x255, 250, overwrite, 1},
  });
  // clang-format on
}

TEST(LineEditor, WordMovesSkipEverythingButLettersAndDigits) {
  struct WordCase {
    std::string line;
    // Must not exceed the line's length: the cursor gets there by Right, which enters a blank at
    // the end.
    std::size_t from;
    KeyCode code;
    std::size_t to;
  };
  const std::string text = "foo, bar  baz";           // words at 0, 5 and 10
  // Bytes above 0x7F separate words like punctuation, so the words start at 0, 3, 5, 9 and 12.
  const std::string umlauts = "gr\x81n tag 2x\x84y";  // gr|ü|n, tag, 2x|ä|y
  // clang-format off
  const WordCase cases[] = {
      {text, 13, word_left, 10}, {text, 10, word_left, 5},  {text, 5, word_left, 0},
      {text, 0, word_left, 0},   {text, 6, word_left, 5},   {text, 4, word_left, 0},
      {text, 9, word_left, 5},   {text, 0, word_right, 5},  {text, 5, word_right, 10},
      {text, 10, word_right, 13}, {text, 13, word_right, 13}, {text, 6, word_right, 10},
      {text, 3, word_right, 5},  {umlauts, 8, word_left, 5}, {umlauts, 5, word_left, 3},
      {umlauts, 3, word_left, 0}, {umlauts, 0, word_right, 3}, {umlauts, 3, word_right, 5},
      {umlauts, 9, word_right, 12}, {umlauts, 13, word_left, 12}, {"..", 2, word_left, 0},
      {"..", 0, word_right, 2},  {"", 0, word_left, 0},     {"", 0, word_right, 0},
  };
  // clang-format on
  for (const WordCase& c : cases) {
    LineEditor editor;
    editor.enter_group(c.line.substr(0, 16));
    // The guard is needed because substr throws when its start lies beyond the end of the string.
    if (c.line.size() > 16) editor.enter_group(c.line.substr(16));
    editor.apply(Key{home});
    for (std::size_t i = 0; i < c.from; ++i) editor.apply(Key{right});
    // Switched on last, since Home and Right would undo it; the mode check below then shows that
    // the word move itself returns to overwrite.
    editor.apply(Key{toggle_insert});
    editor.apply(Key{c.code});
    EXPECT_EQ(editor.cursor(), c.to)
        << key_code_name(c.code) << " from " << c.from << " in '" << c.line << "'";
    // Also shows that the Right keys above stayed within the text.
    EXPECT_EQ(editor.line(), c.line);
    EXPECT_EQ(editor.mode(), overwrite);
  }
}

// Every key is applied in insert mode in the middle of "abc".
TEST(LineEditor, KeysThatSwitchBackToOverwrite) {
  struct ModeCase {
    KeyCode code;
    EditMode mode;
  };
  // clang-format off
  const ModeCase cases[] = {
      {character, insert},      {backspace, insert},  {del, insert},          {left, overwrite},
      {right, overwrite},       {word_left, overwrite}, {word_right, overwrite}, {home, overwrite},
      {end, overwrite},         {clear_to_end, overwrite}, {clear_line, overwrite},
      {toggle_insert, overwrite}, {tab, insert},      {nothing, overwrite},   {no_character, insert},
      {beep, insert},
  };
  // clang-format on
  for (const ModeCase& c : cases) {
    LineEditor editor;
    editor.enter_group("abc");
    editor.apply(Key{left});
    // After Left, which would otherwise switch insert mode off again before the key under test.
    editor.apply(Key{toggle_insert});
    editor.apply(Key{c.code, 'z'});
    EXPECT_EQ(editor.mode(), c.mode) << key_code_name(c.code);
  }
}

TEST(LineEditor, EnterAndBreakEndAtTheEndOfTheLine) {
  for (const auto& [code, outcome] :
       {std::pair{enter, EditOutcome::done}, std::pair{break_key, EditOutcome::brk}}) {
    LineEditor editor;
    editor.enter_group("abc");
    // Moves the cursor off the end, so that the 3 expected below can only come from the ending
    // key.
    editor.apply(Key{home});
    EXPECT_EQ(editor.apply(Key{code}), outcome) << key_code_name(code);
    EXPECT_EQ(editor.line(), "abc");
    EXPECT_EQ(editor.cursor(), 3u);
    EXPECT_EQ(editor.beeps(), 0);
  }
  LineEditor editor;
  EXPECT_EQ(editor.apply(Key{character, 'a'}), EditOutcome::editing);
  EXPECT_EQ(editor.apply(Key{enter}), EditOutcome::done);
  EXPECT_EQ(editor.line(), "a");
}

}  // namespace
}  // namespace kalmorix
