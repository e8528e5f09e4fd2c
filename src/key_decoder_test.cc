/*
 * Checks the key decoder and the helpers it shares keys with by feeding literal byte strings and
 * comparing the keys that come out. Most tests are tables: each row gets a new decoder, its bytes
 * go in one at a time, and the collected keys must match in number and order. Where bytes can stay
 * held, the tests also look at pending() and then call timeout() or reset(), since feed() alone
 * cannot end a lone Esc or a cut character. Other tests put a request for a terminal report
 * between bytes, change the character set, switch to redirected input, or compare the keys at
 * every possible read boundary.
 */
#include "key_decoder.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp437.h"
#include "keys.h"

namespace kalmorix {

// Lets GoogleTest show keys by name.
static void PrintTo(const Key& key, std::ostream* out) { *out << key_name(key); }

namespace {

using enum KeyCode;

// For a key that carries no character. The code alone is given, so comparing with a decoded key
// also checks that its character field has the default value.
Key k(KeyCode code) { return Key{code}; }
// The character is a code page 437 byte, not Unicode: ä is ch(0x84), although its code point is
// U+00E4.
Key ch(unsigned char c) { return Key{character, c}; }

// Returns only what feed() completed. There is no timeout at the end, so bytes still held leave no
// trace in the result; a caller that cares about them has to use a decoder of its own and ask
// pending().
std::vector<Key> decode(const std::string& bytes,
                        const TerminalCharset& charset = TerminalCharset::utf8()) {
  // The input kind is left at its default, so these bytes are read as coming from a terminal and
  // an ESC may begin a sequence.
  KeyDecoder decoder(charset);
  std::vector<Key> keys;
  for (const char c : bytes) decoder.feed(static_cast<std::uint8_t>(c), keys);
  return keys;
}

// One row: the bytes as they arrive and all the keys they must give without a timeout. The name
// appears in the failure message, as the bytes are often unprintable.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<Key> keys;
};

// Uses EXPECT and not ASSERT, so a failing row is reported and the rows after it still run.
void expect_decodes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A new decoder for each row keeps bytes held by one row from changing the keys of the next.
    KeyDecoder decoder;
    std::vector<Key> keys;
    // Where char is signed, 0xC3 reads as -61; the cast brings it back to 195, the value that the
    // decoder's byte tests need.
    for (const char b : c.bytes) decoder.feed(static_cast<std::uint8_t>(b), keys);
    EXPECT_EQ(keys, c.keys) << c.name;
    // Equal keys are not enough: a decoder that gave the right keys but still held a byte would
    // spoil the next key typed. Rows that are meant to end with something held therefore don't
    // belong in these tables.
    EXPECT_FALSE(decoder.pending()) << c.name;
  }
}

TEST(KeyForByte, ControlBytes) {
  // Indexed by the byte itself. The entry `character` means that the byte enters as a character of
  // its own number: index 1 expects ch(0x01), while index 2 expects word_left. The order is the
  // data here, so an entry added or dropped shifts all those after it.
  const KeyCode expected[32] = {
      beep,       character, word_left, break_key, character,     clear_to_end, word_right,
      beep,       backspace, tab,       nothing,   home,          beep,         enter,
      end,        character, character, character, toggle_insert, character,    no_character,
      clear_line, character, character, character, character,     character,    clear_line,
      right,      left,      beep,      beep,
  };
  for (unsigned byte = 0; byte < 32; ++byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    const Key want = expected[byte] == character ? ch(b) : k(expected[byte]);
    // The flag makes no difference below 0x20. LF is `nothing` with either value, though a decoder
    // of redirected input gives enter for it, as the RedirectedInput test shows.
    EXPECT_EQ(key_for_byte(b, true), want) << "byte " << byte;
    EXPECT_EQ(key_for_byte(b, false), want) << "byte " << byte;
  }
}

TEST(KeyForByte, PrintableBytesAndDelete) {
  // The byte here is already in the code page, so 0x80 to 0xFF stand for themselves without any
  // UTF-8 decoding.
  for (unsigned byte = 0x20; byte <= 0xFF; ++byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    EXPECT_EQ(key_for_byte(b, false), ch(b)) << "byte " << byte;
    // 0x7F is the one byte in this range whose key depends on the flag: the character 0x7F with
    // false, Backspace with true, which is checked after the loop.
    if (byte != 0x7F) {
      EXPECT_EQ(key_for_byte(b, true), ch(b)) << "byte " << byte;
    }
  }
  EXPECT_EQ(key_for_byte(0x7F, true), k(backspace));
}

// Every glyph of a control byte is that byte as a character, whatever the byte does as a key;
// only the glyphs of CR and LF are refused.
TEST(KeyForCharacter, ControlGlyphsAreTheirBytes) {
  // Starts at 1, so the NUL byte has no glyph checked here.
  for (unsigned byte = 0x01; byte < 0x20; ++byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    // A typed glyph is text and does not act as the control key. The glyph of 0x1B gives ch(0x1B),
    // for instance, whereas the byte 0x1B gives clear_line.
    const Key want = b == 0x0D || b == 0x0A ? k(beep) : ch(b);
    EXPECT_EQ(key_for_character(cp437_to_unicode(b)), want) << "byte " << byte;
  }
  // The glyph of 0x7F is the house, U+2302, so it comes in as a character and must not turn into
  // Backspace.
  EXPECT_EQ(key_for_character(cp437_to_unicode(0x7F)), ch(0x7F));
  // Below U+0080 a character is its byte's key.
  EXPECT_EQ(key_for_character(U'\x1B'), k(clear_line));
  EXPECT_EQ(key_for_character(U'a'), ch('a'));
}

// Turning a code into its name and back must give the same code, which fails as soon as two codes
// share a name or one has a name that the lookup doesn't know.
TEST(KeyNames, RoundTrip) {
  // The loop counts from 0 up to beep and so relies on beep having the highest value. A code
  // placed after it would not be covered.
  for (unsigned code = 0; code <= static_cast<unsigned>(beep); ++code) {
    const auto key_code = static_cast<KeyCode>(code);
    EXPECT_EQ(key_code_from_name(key_code_name(key_code)), key_code) << code;
  }
  // Names match by exact case, and an unknown name gives nullopt instead of some default key.
  EXPECT_EQ(key_code_from_name("Left"), std::nullopt);
  EXPECT_EQ(key_name(k(word_left)), "word_left");
  EXPECT_EQ(key_name(ch('a')), "character 'a'");
  // A byte outside printable ASCII is shown in hex, which keeps test output readable whatever the
  // locale of the terminal that shows it.
  EXPECT_EQ(key_name(ch(0x84)), "character 0x84");
}

// Keys without a modifier, in the forms of several terminals. One final letter can mean different
// keys by its introducer: ESC [ c is Shift-Right and moves by a character, ESC O c is Ctrl-Right
// and moves by a word, and ESC [ [ C is F3. The decoder therefore has to remember how the sequence
// began, not just its last byte.
TEST(KeyDecoder, EverySequenceOfTheTable) {
  // clang-format off
  expect_decodes({
      {"Up", "\033[A", {k(beep)}},
      {"Down", "\033[B", {k(beep)}},
      {"Right", "\033[C", {k(right)}},
      {"Left", "\033[D", {k(left)}},
      {"Up SS3", "\033OA", {k(beep)}},
      {"Down SS3", "\033OB", {k(beep)}},
      {"Right SS3", "\033OC", {k(right)}},
      {"Left SS3", "\033OD", {k(left)}},
      {"Home CSI H", "\033[H", {k(home)}},
      {"End CSI F", "\033[F", {k(end)}},
      {"Home SS3 H", "\033OH", {k(home)}},
      {"End SS3 F", "\033OF", {k(end)}},
      {"Home 1~", "\033[1~", {k(home)}},
      {"End 4~", "\033[4~", {k(end)}},
      {"Home 7~", "\033[7~", {k(home)}},
      {"End 8~", "\033[8~", {k(end)}},
      {"Ins", "\033[2~", {k(toggle_insert)}},
      {"Del", "\033[3~", {k(del)}},
      {"PgUp", "\033[5~", {k(beep)}},
      {"PgDn", "\033[6~", {k(beep)}},
      {"F1 SS3", "\033OP", {k(no_character)}},
      {"F2 SS3", "\033OQ", {k(no_character)}},
      {"F3 SS3", "\033OR", {k(no_character)}},
      {"F4 SS3", "\033OS", {k(no_character)}},
      {"F1 11~", "\033[11~", {k(no_character)}},
      {"F2 12~", "\033[12~", {k(no_character)}},
      {"F3 13~", "\033[13~", {k(no_character)}},
      {"F4 14~", "\033[14~", {k(no_character)}},
      {"F5", "\033[15~", {k(no_character)}},
      {"F6", "\033[17~", {k(no_character)}},
      {"F7", "\033[18~", {k(no_character)}},
      {"F8", "\033[19~", {k(no_character)}},
      {"F9", "\033[20~", {k(no_character)}},
      {"F10", "\033[21~", {k(no_character)}},
      {"F11", "\033[23~", {k(no_character)}},
      {"F12", "\033[24~", {k(no_character)}},
      {"Linux F1", "\033[[A", {k(no_character)}},
      {"Linux F2", "\033[[B", {k(no_character)}},
      {"Linux F3", "\033[[C", {k(no_character)}},
      {"Linux F4", "\033[[D", {k(no_character)}},
      {"Linux F5", "\033[[E", {k(no_character)}},
      {"rxvt Shift-Up", "\033[a", {k(beep)}},
      {"rxvt Shift-Down", "\033[b", {k(beep)}},
      {"rxvt Shift-Right", "\033[c", {k(right)}},
      {"rxvt Shift-Left", "\033[d", {k(left)}},
      {"rxvt Ctrl-Up", "\033Oa", {k(beep)}},
      {"rxvt Ctrl-Down", "\033Ob", {k(beep)}},
      {"rxvt Ctrl-Right", "\033Oc", {k(word_right)}},
      {"rxvt Ctrl-Left", "\033Od", {k(word_left)}},
      {"keypad Enter", "\033OM", {k(enter)}},
      {"keypad =", "\033OX", {ch('=')}},
      {"keypad *", "\033Oj", {ch('*')}},
      {"keypad +", "\033Ok", {ch('+')}},
      {"keypad ,", "\033Ol", {ch(',')}},
      {"keypad -", "\033Om", {ch('-')}},
      {"keypad .", "\033On", {ch('.')}},
      {"keypad /", "\033Oo", {ch('/')}},
      {"keypad 0", "\033Op", {ch('0')}},
      {"keypad 1", "\033Oq", {ch('1')}},
      {"keypad 2", "\033Or", {ch('2')}},
      {"keypad 3", "\033Os", {ch('3')}},
      {"keypad 4", "\033Ot", {ch('4')}},
      {"keypad 5", "\033Ou", {ch('5')}},
      {"keypad 6", "\033Ov", {ch('6')}},
      {"keypad 7", "\033Ow", {ch('7')}},
      {"keypad 8", "\033Ox", {ch('8')}},
      {"keypad 9", "\033Oy", {ch('9')}},
  });
  // clang-format on
}

// The modifier parameter is 1 plus a sum of bits: 1 for Shift, 2 for Alt, 4 for Ctrl, 8 for Meta.
// So 5 is Ctrl, 6 is Ctrl-Shift, and 13 is 1 + 8 + 4, Meta-Ctrl. Here only 1 to 16 can be such a
// sum, which is why 0 and 17 beep. Ctrl decides between word_left and left; Shift and Alt don't
// change the arrows. rxvt puts the modifier in the final byte instead: $ for Shift, ^ for Ctrl, @
// for both.
TEST(KeyDecoder, Modifiers) {
  // clang-format off
  expect_decodes({
      {"Ctrl-Left", "\033[1;5D", {k(word_left)}},
      {"Ctrl-Right", "\033[1;5C", {k(word_right)}},
      {"Ctrl-Shift-Left", "\033[1;6D", {k(word_left)}},
      {"Ctrl-Alt-Right", "\033[1;7C", {k(word_right)}},
      {"Ctrl-Alt-Shift-Left", "\033[1;8D", {k(word_left)}},
      {"Meta-Ctrl-Left", "\033[1;13D", {k(word_left)}},
      {"Ctrl-Left SS3 form", "\033O5D", {k(word_left)}},
      {"Shift-Left", "\033[1;2D", {k(left)}},
      {"Alt-Left", "\033[1;3D", {k(left)}},
      {"Alt-Shift-Right", "\033[1;4C", {k(right)}},
      {"Meta-Left", "\033[1;9D", {k(left)}},
      {"Ctrl-Up", "\033[1;5A", {k(beep)}},
      {"Shift-Up", "\033[1;2A", {k(beep)}},
      {"Ctrl-End", "\033[1;5F", {k(clear_to_end)}},
      {"Ctrl-End 4~", "\033[4;5~", {k(clear_to_end)}},
      {"Ctrl-End 8~", "\033[8;5~", {k(clear_to_end)}},
      {"rxvt Ctrl-End", "\033[8^", {k(clear_to_end)}},
      {"rxvt Ctrl-Shift-End", "\033[8@", {k(clear_to_end)}},
      {"Shift-End", "\033[1;2F", {k(end)}},
      {"Ctrl-Home", "\033[1;5H", {k(beep)}},
      {"Ctrl-Home 1~", "\033[1;5~", {k(beep)}},
      {"rxvt Ctrl-Home", "\033[7^", {k(beep)}},
      {"Shift-Home", "\033[1;2H", {k(home)}},
      {"rxvt Shift-Home", "\033[7$", {k(home)}},
      {"Ctrl-PgDn", "\033[6;5~", {k(beep)}},
      {"Ctrl-PgUp", "\033[5;5~", {k(beep)}},
      {"Shift-Del", "\033[3;2~", {k(del)}},
      {"rxvt Shift-Del", "\033[3$", {k(del)}},
      {"Ctrl-Del", "\033[3;5~", {k(beep)}},
      {"Ctrl-Ins", "\033[2;5~", {k(beep)}},
      {"Shift-F1", "\033[1;2P", {k(no_character)}},
      {"Shift-F1 SS3 form", "\033O2P", {k(no_character)}},
      {"Shift-F5", "\033[15;2~", {k(no_character)}},
      {"Ctrl-F1", "\033[1;5P", {k(beep)}},
      {"Ctrl-F12", "\033[24;5~", {k(beep)}},
      {"Ctrl keypad Enter", "\033O5M", {k(nothing)}},
      {"modifier 0", "\033[1;0D", {k(beep)}},
      {"modifier 17", "\033[1;17D", {k(beep)}},
  });
  // clang-format on
}

// A key as its character's code and a modifier: xterm's modifyOtherKeys and the CSI u form.
TEST(KeyDecoder, KeysAsCharacterCodes) {
  // clang-format off
  expect_decodes({
      {"Ctrl-Enter, modifyOtherKeys", "\033[27;5;13~", {k(nothing)}},
      {"Ctrl-Enter, CSI u", "\033[13;5u", {k(nothing)}},
      {"Enter", "\033[13u", {k(enter)}},
      {"Shift-Enter", "\033[27;2;13~", {k(enter)}},
      {"Alt-Enter", "\033[13;3u", {k(beep)}},
      {"Alt-Enter, modifyOtherKeys", "\033[27;3;13~", {k(beep)}},
      {"Meta-Enter", "\033[13;33u", {k(beep)}},
      {"Alt-Shift-Enter", "\033[13;4u", {k(beep)}},
      {"Ctrl-Alt-Enter", "\033[13;7u", {k(beep)}},
      {"Alt-Tab", "\033[9;3u", {k(beep)}},
      {"Alt-Backspace", "\033[127;3u", {k(beep)}},
      {"Alt-Backspace as 8, modifyOtherKeys", "\033[27;3;8~", {k(beep)}},
      {"Alt-Esc", "\033[27;3u", {k(beep)}},
      {"Ctrl-Alt-c is no break", "\033[99;7u", {k(beep)}},
      {"Alt with Num Lock on", "\033[13;131u", {k(beep)}},
      {"Tab", "\033[9u", {k(tab)}},
      {"Shift-Tab", "\033[9;2u", {k(beep)}},
      {"Ctrl-Tab", "\033[27;5;9~", {k(beep)}},
      {"Backspace", "\033[127u", {k(backspace)}},
      {"Shift-Backspace", "\033[127;2u", {k(backspace)}},
      {"Backspace as 8", "\033[27;1;8~", {k(backspace)}},
      {"Ctrl-Backspace", "\033[127;5u", {k(beep)}},
      {"Esc", "\033[27u", {k(clear_line)}},
      {"Shift-Esc", "\033[27;2u", {k(clear_line)}},
      {"Ctrl-Esc", "\033[27;5u", {k(beep)}},
      {"Ctrl-c is the break key", "\033[99;5u", {k(break_key)}},
      {"Ctrl-Shift-c", "\033[99;6u", {k(break_key)}},
      {"Ctrl-C, modifyOtherKeys", "\033[27;5;67~", {k(break_key)}},
      {"Ctrl-b", "\033[98;5u", {k(word_left)}},
      {"Ctrl-e", "\033[27;5;101~", {k(clear_to_end)}},
      {"Ctrl-r", "\033[114;5u", {k(toggle_insert)}},
      {"Ctrl-j", "\033[106;5u", {k(nothing)}},
      {"Ctrl-m", "\033[109;5u", {k(enter)}},
      {"Ctrl-g beeps", "\033[103;5u", {k(beep)}},
      {"Ctrl-s is a character", "\033[115;5u", {ch(0x13)}},
      {"Ctrl-Alt-u", "\033[117;7u", {k(beep)}},
      {"Ctrl-[", "\033[91;5u", {k(clear_line)}},
      {"Ctrl-]", "\033[93;5u", {k(left)}},
      {"Ctrl-backslash", "\033[92;5u", {k(right)}},
      {"Ctrl-1 gives no character", "\033[49;5u", {k(beep)}},
      {"Shift-a", "\033[97;2u", {ch('A')}},
      {"Shift-A, modifyOtherKeys", "\033[27;2;65~", {ch('A')}},
      {"Caps Lock a", "\033[97;65u", {ch('A')}},
      {"Num Lock a", "\033[97;129u", {ch('a')}},
      {"Shift-1", "\033[27;2;33~", {ch('!')}},
      {"a", "\033[97u", {ch('a')}},
      {"blank", "\033[32;1u", {ch(' ')}},
      {"Alt-a", "\033[97;3u", {k(beep)}},
      {"Super-a", "\033[97;9u", {k(beep)}},
      {"a with umlaut", "\033[228u", {ch(0x84)}},
      {"Shift-a with umlaut", "\033[27;2;196~", {ch(0x8E)}},
      {"guillemet", "\033[187u", {ch(0xAF)}},
      {"euro sign, not in the code page", "\033[8364u", {k(beep)}},
      {"largest code", "\033[1114111u", {k(beep)}},
      {"surrogate", "\033[55296u", {k(beep)}},
      {"beyond Unicode", "\033[1114112u", {k(beep)}},
      {"a control code of no key", "\033[3u", {k(beep)}},
      {"modifier 0", "\033[97;0u", {k(beep)}},
      {"modifier 257", "\033[97;257u", {k(beep)}},
      {"no code", "\033[;5u", {k(beep)}},
      {"kitty's sub-parameters", "\033[97:65;2u", {k(beep)}},
      {"27 ~ without a code", "\033[27;5~", {k(beep)}},
      {"three parameters, not 27", "\033[28;5;13~", {k(beep)}},
      {"u with three parameters", "\033[13;5;1u", {k(beep)}},
  });
  // clang-format on
}

// The x after each sequence shows where the decoder found its end: stopping early would let the
// sequence's tail into the line as text, stopping late would swallow the x. Length doesn't matter,
// so 1000 digits still give a single beep. The $ after 40 digits ends its sequence just as it does
// in rxvt's ESC [ 7 $. Leading zeros are not skipped: 0000015~ beeps, although 15~ is F5.
TEST(KeyDecoder, UnknownSequencesAreConsumedWhole) {
  // clang-format off
  expect_decodes({
      {"unknown n~", "\033[99~x", {k(beep), ch('x')}},
      {"private marker", "\033[?25hx", {k(beep), ch('x')}},
      {"three parameters", "\033[1;5;2Dx", {k(beep), ch('x')}},
      {"intermediate byte", "\033[1 qx", {k(beep), ch('x')}},
      {"Shift-Tab", "\033[Zx", {k(beep), ch('x')}},
      {"CSI 1 D without modifier", "\033[1Dx", {k(beep), ch('x')}},
      {"n ; m letter", "\033[2;5Dx", {k(beep), ch('x')}},
      {"empty parameter", "\033[;5Dx", {k(beep), ch('x')}},
      {"empty ~", "\033[~x", {k(beep), ch('x')}},
      {"long number", "\033[0000015~x", {k(beep), ch('x')}},
      {"unknown SS3", "\033Ozx", {k(beep), ch('x')}},
      {"keypad begin", "\033[Ex", {k(beep), ch('x')}},
      {"unknown Linux console key", "\033[[Zx", {k(beep), ch('x')}},
      {"overlong", "\033[" + std::string(1000, '1') + "~x", {k(beep), ch('x')}},
      {"overlong ending in $", "\033[" + std::string(40, '2') + "$x", {k(beep), ch('x')}},
  });
  // clang-format on
}

// ESC and a key's bytes within the wait is Alt with that key: one key that gives no
// character, whatever the key.
TEST(KeyDecoder, EscapeBeforeAByteThatBeginsNoSequence) {
  // clang-format off
  expect_decodes({
      {"Alt-a", "\033a", {k(beep)}},
      {"Alt-blank", "\033 ", {k(beep)}},
      {"Alt-Backspace", "\033\x7F", {k(beep)}},
      {"Alt-Backspace as BS", "\033\b", {k(beep)}},
      {"Alt-Enter", "\033\r", {k(beep)}},
      {"Alt-Tab", "\033\t", {k(beep)}},
      {"Alt-Ctrl-C", "\033\003", {k(beep)}},
      {"Alt-Ctrl-C, then a", "\033\003a", {k(beep), ch('a')}},
      {"Alt-Left, rxvt", "\033\033[D", {k(beep)}},
      {"Alt-Up, rxvt", "\033\033[A", {k(beep)}},
      {"Alt-Ctrl-Left, rxvt", "\033\033Od", {k(beep)}},
      {"Alt-Del, rxvt", "\033\033[3~", {k(beep)}},
      {"Alt-Alt-a", "\033\033a", {k(beep)}},
      {"Alt-Esc, then Left", "\033\033\033[D", {k(beep), k(left)}},
      {"Alt-Left cut by Enter", "\033\033[1\r", {k(beep), k(enter)}},
      {"Alt-ä", "\033\xC3\xA4", {k(beep)}},
      {"Alt-ä, then ö", "\033\xC3\xA4\xC3\xB6", {k(beep), ch(0x94)}},
      {"Alt-euro sign", "\033\xE2\x82\xAC", {k(beep)}},
      {"Alt-emoji", "\033\xF0\x9F\x98\x80", {k(beep)}},
      {"Alt with a lone continuation byte", "\033\x80" "a", {k(beep), ch('a')}},
      {"Alt with a character cut by a letter", "\033\xC3" "a", {k(beep), ch('a')}},
      {"Alt with a character cut by Enter", "\033\xE2\x82\r", {k(beep), k(enter)}},
      {"Alt with a character cut by Left", "\033\xC3\033[D", {k(beep), k(left)}},
      {"Alt with a character cut by a character", "\033\xC3\xC3\xA4", {k(beep), ch(0x84)}},
      {"Alt-[ cut by Enter", "\033[\r", {k(beep), k(enter)}},
      {"Alt-O cut by Backspace", "\033O\x7F", {k(beep), k(backspace)}},
      {"CSI cut by Enter", "\033[1;5\r", {k(beep), k(enter)}},
      {"CSI cut by ESC", "\033[1\033[D", {k(beep), k(left)}},
      {"SS3 cut by ä", "\033O5\xC3\xA4", {k(beep), ch(0x84)}},
      {"Linux key cut by Enter", "\033[[\r", {k(beep), k(enter)}},
  });
  // clang-format on
}

// How many keys a timeout gives depends on what is held. The bytes E2 82 alone beep once each, so
// twice, but after an ESC they are one unfinished Alt key and beep once. Only an ESC with nothing
// after it becomes clear_line; with a second ESC or a [ it is an Alt key and beeps.
TEST(KeyDecoder, TimeoutEndsWhatIsHeld) {
  struct TimeoutCase {
    const char* name;
    std::string bytes;
    std::vector<Key> keys;
  };
  // clang-format off
  const TimeoutCase cases[] = {
      {"lone Esc", "\033", {k(clear_line)}},
      {"Alt-[", "\033[", {k(beep)}},
      {"Alt-O", "\033O", {k(beep)}},
      {"a sequence cut short", "\033[1;5", {k(beep)}},
      {"Alt-Esc", "\033\033", {k(beep)}},
      {"Alt-Left cut short", "\033\033[", {k(beep)}},
      {"Alt with an unfinished character", "\033\xE2\x82", {k(beep)}},
      {"unfinished UTF-8", "\xE2\x82", {k(beep), k(beep)}},
      {"nothing held", "a", {ch('a')}},
  };
  // clang-format on
  for (const TimeoutCase& c : cases) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    for (const char b : c.bytes) decoder.feed(static_cast<std::uint8_t>(b), keys);
    // The row "a" is the only one that completes its key at once. In the others the decoder must
    // report that it is waiting, or its caller would have no reason to run the timeout.
    EXPECT_EQ(decoder.pending(), c.bytes != "a") << c.name;
    // With nothing held this must add no key, so the row "a" still expects just its one character.
    decoder.timeout(keys);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_FALSE(decoder.pending()) << c.name;
    keys.clear();
    // D would complete the held ESC [ 1 ; 5 to Ctrl-Left. Getting a plain D shows that the timeout
    // cleared the state as well as delivering the key.
    decoder.feed('D', keys);
    EXPECT_EQ(keys, std::vector<Key>{ch('D')}) << c.name << ": after the timeout";
  }
}

// The terminal's answers to a cursor position request (ESC [ 6 n, then ESC [ c): bytes fed
// before the request (`before`) are keys whatever they look like; of those after it (`after`)
// the report is an answer while a request waits for its device attributes, and the device
// attributes always are.
TEST(KeyDecoder, AnswersToARequestAreNoKeys) {
  using Answer = TerminalAnswer;
  // Row and column stay 0, and the comparison covers them too, so a device attributes answer must
  // not carry numbers left from an earlier position report.
  const Answer attributes{Answer::Kind::device_attributes};
  const auto report = [](int row, int column) {
    return Answer{Answer::Kind::cursor_position, row, column};
  };
  struct AnswerCase {
    const char* name;
    std::string before;
    std::string after;
    std::vector<Key> keys;
    std::vector<Answer> answers;
    // A position report doesn't lower the count; only the device attributes do. After a report
    // alone it is still 1, and after both answers 0.
    int reports_due;  // afterwards
  };
  // clang-format off
  const AnswerCase cases[] = {
      {"report and attributes", "", "\033[12;34R\033[?62;22c", {}, {report(12, 34), attributes}, 0},
      {"the report alone", "", "\033[1;1R", {}, {report(1, 1)}, 1},
      {"attributes alone: no report comes", "", "\033[?1;2c", {}, {attributes}, 0},
      {"an xterm's long attributes", "",
       "\033[?64;1;2;6;9;15;16;17;18;21;22;28c", {}, {attributes}, 0},
      {"Shift-F3 typed before the request is a key", "\033[1;2R", "\033[3;4R",
       {k(no_character)}, {report(3, 4)}, 1},
      {"after the attributes the report's form is a key again", "",
       "\033[?62c\033[1;5R", {k(beep)}, {attributes}, 0},
      {"keys around the answer", "", "a\033[5;6Rb", {ch('a'), ch('b')}, {report(5, 6)}, 1},
      {"a key's sequence under way goes on after the answer", "\033",
       "\033[7;8R\033[?62c[D", {k(left)}, {report(7, 8), attributes}, 0},
      {"and before it", "\033", "[D\033[7;8R", {k(left)}, {report(7, 8)}, 1},
      {"Alt with a report's form is a key", "", "\033\033[1;5R", {k(beep)}, {}, 1},
      {"three parameters are no report", "", "\033[1;2;3R", {k(beep)}, {}, 1},
  };
  // clang-format on
  for (const AnswerCase& c : cases) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    for (const char b : c.before) decoder.feed(static_cast<std::uint8_t>(b), keys);
    // The call must stand between the two loops: it sets aside an ESC held from `before`, so that
    // the ESC beginning the answer doesn't turn the pair into an Alt key. In the row with ESC
    // before and [D after the answers, the held ESC is taken up again and gives Left.
    decoder.expect_report();
    for (const char b : c.after) decoder.feed(static_cast<std::uint8_t>(b), keys);
    EXPECT_EQ(keys, c.keys) << c.name;
    // Taking the answers also empties the decoder's list, so this can be done once for each row.
    EXPECT_EQ(decoder.take_answers(), c.answers) << c.name;
    EXPECT_EQ(decoder.reports_due(), c.reports_due) << c.name;
    // Also covers a sequence that was set aside: by now it must have been taken up and finished,
    // not left waiting.
    EXPECT_FALSE(decoder.pending()) << c.name;
  }
  // Without a request, or once it is given up, the report's form is Ctrl-F3; the device
  // attributes are never a key.
  EXPECT_EQ(decode("\033[1;5R\033[?62;22c"), std::vector<Key>{k(beep)});
  KeyDecoder decoder;
  std::vector<Key> keys;
  decoder.expect_report();
  // Brings the count back to 0 with no answer having come, so ESC [ 1 ; 5 R is read as Ctrl-F3
  // again, which beeps.
  decoder.forget_reports();
  for (const char b : std::string("\033[1;5R")) decoder.feed(static_cast<std::uint8_t>(b), keys);
  EXPECT_EQ(keys, std::vector<Key>{k(beep)});
  EXPECT_TRUE(decoder.take_answers().empty());
  // A key set aside for the answer that never came ends with the wait.
  keys.clear();
  // The same decoder goes on from here. Its count is 0 after forget_reports() and nothing is held,
  // so this ESC starts a sequence in the ordinary way.
  decoder.feed(0x1B, keys);
  decoder.expect_report();
  // A sequence set aside counts as held. If it did not, the caller would not run the timeout and
  // the Esc key would be lost.
  EXPECT_TRUE(decoder.pending());
  decoder.timeout(keys);
  EXPECT_EQ(keys, std::vector<Key>{k(clear_line)});
  EXPECT_FALSE(decoder.pending());
}

// Unlike timeout(), reset() gives no key for what it drops. Both kinds of held bytes are tried, an
// escape sequence and the first byte of a UTF-8 character, as they are kept in separate places.
TEST(KeyDecoder, ResetDropsWhatIsHeld) {
  KeyDecoder decoder;
  std::vector<Key> keys;
  for (const char b : std::string("\033[1;5")) decoder.feed(static_cast<std::uint8_t>(b), keys);
  decoder.reset();
  EXPECT_FALSE(decoder.pending());
  // Would give a beep if the sequence were still held, because a byte that can't continue it cuts
  // it short.
  decoder.feed(0xC3, keys);
  decoder.reset();
  decoder.feed('D', keys);
  // Compared only at the end, so it also shows that neither reset added a key: no Ctrl-Left from
  // ESC [ 1 ; 5 D and no beep for the lone 0xC3.
  EXPECT_EQ(keys, std::vector<Key>{ch('D')});
}

// Characters go from UTF-8 to Unicode to their byte in code page 437; one with no byte there beeps
// once, however many bytes it took. Two characters can share a byte, as ß and β do with 0xE1. In
// the last row CR is enter and LF is `nothing`, because a terminal sends CR for Enter.
TEST(KeyDecoder, TypedCharacters) {
  // clang-format off
  expect_decodes({
      {"German letters", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\x84\xC3\x96\xC3\x9C",
       {ch(0x84), ch(0x94), ch(0x81), ch(0xE1), ch(0x8E), ch(0x99), ch(0x9A)}},
      {"guillemet", "\xC2\xBB", {ch(0xAF)}},
      {"euro sign, not in the code page", "\xE2\x82\xAC", {k(beep)}},
      {"beta, drawn as sharp s", "\xCE\xB2", {ch(0xE1)}},
      {"C1 control", "\xC2\x85", {k(beep)}},
      {"emoji", "\xF0\x9F\x98\x80", {k(beep)}},
      {"glyph of a plain control character", "\xE2\x98\xBA", {ch(0x01)}},
      {"house glyph", "\xE2\x8C\x82", {ch(0x7F)}},
      {"glyph of CR", "\xE2\x99\xAA", {k(beep)}},
      {"glyph of LF", "\xE2\x97\x99", {k(beep)}},
      {"glyph of ESC", "\xE2\x86\x90", {ch(0x1B)}},
      {"glyph of Ctrl-C", "\xE2\x99\xA5", {ch(0x03)}},
      {"section sign", "\xC2\xA7", {ch(0x15)}},
      {"no-break space", "\xC2\xA0", {ch(0xFF)}},
      {"Backspace key", "\x7F", {k(backspace)}},
      {"plain bytes", "a\r\n\t\x14\x01", {ch('a'), k(enter), k(nothing), k(tab), k(no_character),
                                          ch(0x01)}},
  });
  // clang-format on
}

// A terminal never sends invalid UTF-8 for a key; each such byte beeps.
TEST(KeyDecoder, InvalidUtf8) {
  // clang-format off
  expect_decodes({
      {"lone continuation", "\x80", {k(beep)}},
      {"invalid lead", "\xFF\xC0", {k(beep), k(beep)}},
      {"overlong", "\xC0\xAF", {k(beep), k(beep)}},
      {"surrogate", "\xED\xA0\x80", {k(beep), k(beep), k(beep)}},
      {"cut by a letter", "\xC3(", {k(beep), ch('(')}},
      {"cut by a sequence", "\xE2\x82\033[D", {k(beep), k(beep), k(left)}},
      {"cut by a new character", "\xC3\xC3\xA4", {k(beep), ch(0x84)}},
  });
  // clang-format on
}

// ISO-8859-1: every upper byte is the character of the same number. With 0xA4 left undefined
// it stands for a set with gaps.
TerminalCharset latin1(bool with_gap = false) {
  // Index 0 stands for byte 0x80, as the bytes below that are ASCII and need no table.
  std::array<char32_t, 128> upper{};
  // Byte 0xE4 is at index 0x64 and gets U+00E4, which the decoder then turns into the code page's
  // 0x84.
  for (std::size_t i = 0; i < upper.size(); ++i) upper[i] = static_cast<char32_t>(0x80 + i);
  // A zero entry marks a byte that the set leaves undefined. This differs from a character that
  // the code page lacks: in redirected input the undefined 0xA4 is taken as it is, while the
  // defined one beeps.
  if (with_gap) upper[0xA4 - 0x80] = 0;
  return TerminalCharset::single_byte(upper);
}

// Outside UTF-8 locales a typed byte of 0x80 or above never enters the line as it is.
TEST(KeyDecoder, OtherLocalesTakeTypedCharactersInTheirSet) {
  struct CharsetCase {
    const char* name;
    TerminalCharset charset;
    // Some literals are written in two pieces, such as "\xA4" "a", since a hex escape takes in
    // every hex digit after it and would read the a as part of the number.
    std::string bytes;
    std::vector<Key> keys;
  };
  // clang-format off
  const CharsetCase cases[] = {
      {"C: UTF-8 as typed", TerminalCharset::ascii(), "\xC3\xA4\xC2\xBB", {ch(0x84), ch(0xAF)}},
      {"C: other bytes beep", TerminalCharset::ascii(), "\xE4\x84\xFF",
       {k(beep), k(beep), k(beep)}},
      {"C: keys as ever", TerminalCharset::ascii(), "\033[D\x7F", {k(left), k(backspace)}},
      {"ISO-8859-1", latin1(), "\xE4\xDF\xBB\xC4", {ch(0x84), ch(0xE1), ch(0xAF), ch(0x8E)}},
      {"ISO-8859-1, not in code page 437", latin1(), "\xA4\xC3", {k(beep), k(beep)}},
      {"ISO-8859-1, C1 control", latin1(), "\x85", {k(beep)}},
      {"undefined byte", latin1(true), "\xA4" "a", {k(beep), ch('a')}},
      {"ISO-8859-1, UTF-8 is two characters", latin1(), "\xC3\xA4", {k(beep), k(beep)}},
      {"ISO-8859-1, keys as ever", latin1(), "\033[D\x7F\033\xE4",
       {k(left), k(backspace), k(beep)}},
      {"C: Alt with UTF-8 is one key", TerminalCharset::ascii(), "\033\xC3\xA4" "a",
       {k(beep), ch('a')}},
      {"multi-byte set", TerminalCharset::multibyte(), "\xE4\xA4" "a", {k(beep), k(beep), ch('a')}},
  };
  // clang-format on
  for (const CharsetCase& c : cases) {
    // Without a timeout, so each row has to end on a completed key for its bytes to be checked in
    // full.
    EXPECT_EQ(decode(c.bytes, c.charset), c.keys) << c.name;
  }
}

// Redirected input is text: no escape sequences, CR or LF ends the line, and bytes outside
// valid UTF-8 are taken as they are. `held` is what an unfinished sequence at the end gives.
TEST(KeyDecoder, RedirectedInput) {
  // `keys` is what feeding alone gives, `held` what the timeout adds at the end of the input. For
  // x E2 82 that is the x first and then the two bytes as characters, where a terminal's input
  // would give two beeps.
  struct RedirectedCase {
    const char* name;
    TerminalCharset charset;
    // A row that contains a NUL byte has to give its length, as in std::string("...", 6); built
    // from the literal alone, the string would end before the NUL and the last key would never be
    // tested.
    std::string bytes;
    std::vector<Key> keys;
    std::vector<Key> held;
  };
  const TerminalCharset utf8 = TerminalCharset::utf8();
  // clang-format off
  const RedirectedCase cases[] = {
      {"CR, LF", utf8, "a\rb\n", {ch('a'), k(enter), ch('b'), k(enter)}, {}},
      {"DEL is a character", utf8, "\x7F", {ch(0x7F)}, {}},
      {"Esc at once, no sequence", utf8, "\033[D", {k(clear_line), ch('['), ch('D')}, {}},
      {"control keys", utf8, std::string("\x02\x03\x08\x09\x15\x00", 6),
       {k(word_left), k(break_key), k(backspace), k(tab), k(clear_line), k(beep)}, {}},
      {"UTF-8 as typed", utf8, "\xC3\xA4\xE2\x98\xBA", {ch(0x84), ch(0x01)}, {}},
      {"UTF-8 the code page lacks", utf8, "\xE2\x82\xAC", {k(beep)}, {}},
      {"glyph of CR", utf8, "\xE2\x99\xAA", {k(beep)}, {}},
      {"invalid UTF-8 as it is", utf8, "\x84\xFF\xC0\xAF", {ch(0x84), ch(0xFF), ch(0xC0), ch(0xAF)},
       {}},
      {"cut by CR", utf8, "\xC3\r", {ch(0xC3), k(enter)}, {}},
      {"cut by a new character", utf8, "\xC3\xC3\xA4", {ch(0xC3), ch(0x84)}, {}},
      {"unfinished at the end", utf8, "x\xE2\x82", {ch('x')}, {ch(0xE2), ch(0x82)}},
      {"C: code page bytes", TerminalCharset::ascii(), "\xE4\x84\r\x7F\033",
       {ch(0xE4), ch(0x84), k(enter), ch(0x7F), k(clear_line)}, {}},
      {"C: UTF-8 as typed", TerminalCharset::ascii(), "\xC3\xA4\n", {ch(0x84), k(enter)}, {}},
      {"ISO-8859-1", latin1(), "\xE4\xDF\r", {ch(0x84), ch(0xE1), k(enter)}, {}},
      {"ISO-8859-1, not in code page 437", latin1(), "\xA4", {k(beep)}, {}},
      {"undefined byte as it is", latin1(true), "\xA4", {ch(0xA4)}, {}},
      {"multi-byte set: bytes as they are", TerminalCharset::multibyte(), "\xE4\xA4",
       {ch(0xE4), ch(0xA4)}, {}},
  };
  // clang-format on
  for (const RedirectedCase& c : cases) {
    // Every row needs the redirected kind. With the default, ESC [ D would come out as Left
    // instead of clear_line and two characters.
    KeyDecoder decoder(c.charset, KeyInput::redirected);
    std::vector<Key> keys;
    for (const char b : c.bytes) decoder.feed(static_cast<std::uint8_t>(b), keys);
    EXPECT_EQ(keys, c.keys) << c.name;
    // Only an unfinished UTF-8 character can be held here. An ESC is delivered at once, so the row
    // ending in ESC expects nothing pending.
    EXPECT_EQ(decoder.pending(), !c.held.empty()) << c.name;
    // Cleared so that the next comparison sees just the keys that the timeout adds.
    keys.clear();
    decoder.timeout(keys);
    EXPECT_EQ(keys, c.held) << c.name;
    EXPECT_FALSE(decoder.pending()) << c.name;
  }
}

// Reads come in chunks of any size. Without a timeout between them, every chunking gives the
// same keys, and a key once delivered is never taken back.
TEST(KeyDecoder, SplitReadsDecodeIdentically) {
  // clang-format off
  const Case cases[] = {
      {"letters, modified key, UTF-8", "a\033[1;5D\xC3\xA4", {ch('a'), k(word_left), ch(0x84)}},
      {"SS3, CSI, Alt-x", "\033OP\033[3~\033x", {k(no_character), k(del), k(beep)}},
      {"Linux key, euro, Ctrl-F12", "\033[[A\xE2\x82\xAC\033[24;5~",
       {k(no_character), k(beep), k(beep)}},
      {"invalid UTF-8, unknown CSI, rxvt Alt-Left", "\xC3(\033[?1h\033\033[D",
       {k(beep), ch('('), k(beep), k(beep)}},
      {"Alt-Backspace, Alt-ä, Alt-Enter", "\033\x7F\033\xC3\xA4\033\rb",
       {k(beep), k(beep), k(beep), ch('b')}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Settles the plain result first and stops the test if it is wrong, since comparing thousands
    // of chunkings with a wrong expectation would tell nothing more.
    ASSERT_EQ(decode(c.bytes), c.keys) << c.name;
    // The number of places between two bytes where a read can end. The rows must not be empty:
    // size() is unsigned, and 0 - 1 would wrap to a huge value.
    const std::size_t cuts = c.bytes.size() - 1;
    // Each bit says whether a read ends after that byte, so the loop goes through every way to
    // split the row. Nine bytes have 8 cuts and 256 chunkings, the longest row's 14 bytes have
    // 8192. Each byte added to a row doubles the work, and the cuts must stay below the number of
    // bits in unsigned long.
    for (unsigned long mask = 0; mask < (1ul << cuts); ++mask) {
      KeyDecoder decoder;
      std::vector<Key> keys;
      bool prefix = true;
      for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        decoder.feed(static_cast<std::uint8_t>(c.bytes[i]), keys);
        // Mask 5, binary 101, ends reads after bytes 0 and 2. The last byte ends one whatever the
        // mask, and has no bit of its own. The decoder gets single bytes in every case; the mask
        // decides only when the keys so far are looked at.
        const bool chunk_ends = i == cuts || ((mask >> i) & 1) != 0;
        // The keys so far must be the beginning of the expected ones. The size is compared first
        // because std::equal takes its length from `keys` and would read past the end of c.keys if
        // there were more.
        if (chunk_ends && (keys.size() > c.keys.size() ||
                           !std::equal(keys.begin(), keys.end(), c.keys.begin()))) {
          prefix = false;
        }
      }
      // Both halves are needed: equal keys at the end don't show that the earlier ones were
      // already right when a read ended, and a correct beginning doesn't show that all the keys
      // came.
      ASSERT_TRUE(prefix && keys == c.keys) << c.name << ", chunking " << mask;
    }
  }
}

}  // namespace
}  // namespace kalmorix
