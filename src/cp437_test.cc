/*
 * Checks the conversions between code page 437 and Unicode, and the terminal character sets built
 * from a locale name or a table. The byte conversions are checked by a round trip and also against
 * literal pairs, so an error that cancels out in the round trip still shows. The character set
 * tests build a set, encode into a string and compare the exact bytes, with "?" for what the set
 * lacks. No state is shared between tests.
 */
#include "cp437.h"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kalmorix {
namespace {

// 0x00 is the one byte that does not come back: the screen shows it as a blank, and a blank
// is 0x20.
TEST(Cp437, EveryByteComesBackFromItsGlyph) {
  EXPECT_EQ(cp437_to_unicode(0x00), U' ');
  EXPECT_EQ(unicode_to_cp437(cp437_to_unicode(0x00)), std::optional<std::uint8_t>(0x20));
  for (unsigned byte = 0x01; byte <= 0xFF; ++byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    // Bytes 0x20-0x7E return through the ASCII shortcut, the others through the sorted table: 0x7F
    // shows U+2302, which the binary search leads back to 0x7F.
    EXPECT_EQ(unicode_to_cp437(cp437_to_unicode(b)), std::optional<std::uint8_t>(b))
        << "byte " << byte;
  }
}

TEST(Cp437, GlyphsOfTheBytes) {
  struct Case {
    std::uint8_t byte;
    char32_t glyph;
  };
  // clang-format off
  const Case cases[] = {
      {0x84, U'ä'}, {0x94, U'ö'}, {0x81, U'ü'}, {0xE1, U'ß'}, {0xAF, U'»'}, {0x8E, U'Ä'},
      {0x99, U'Ö'}, {0x9A, U'Ü'}, {0x01, U'☺'}, {0x02, U'☻'}, {0x07, U'•'}, {0x0D, U'♪'},
      {0x14, U'¶'}, {0x15, U'§'}, {0x1B, U'←'}, {0x1F, U'▼'}, {0x7F, U'⌂'}, {0x41, U'A'},
      {0x7E, U'~'}, {0x9E, U'₧'}, {0xB3, U'│'}, {0xDB, U'█'}, {0xE6, U'µ'}, {0xFA, U'·'},
      {0xF9, U'∙'}, {0xFE, U'■'}, {0xFF, U'\u00A0'},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(cp437_to_unicode(c.byte), c.glyph) << "byte " << int{c.byte};
  }
}

// Several characters may share a byte: U+00DF and U+03B2 both give 0xE1. U+0080 and U+009F are
// past the ASCII shortcut and have no table entry, so they give nothing rather than a byte of the
// same number.
TEST(Cp437, CharactersToBytes) {
  struct Case {
    char32_t character;
    std::optional<std::uint8_t> byte;
  };
  // clang-format off
  const Case cases[] = {
      {U'\0', 0x00},       {U'\r', 0x0D},      {U'\x1B', 0x1B},    {U'\x7F', 0x7F},
      {U' ', 0x20},        {U'☺', 0x01},       {U'⌂', 0x7F},       {U'»', 0xAF},
      {U'ß', 0xE1},        {U'β', 0xE1},       {U'µ', 0xE6},       {U'μ', 0xE6},
      {U'Ω', 0xEA},        {U'\u2126', 0xEA},  {U'\u00A0', 0xFF},  {U'€', std::nullopt},
      {U'\u0080', std::nullopt},               {U'\u009F', std::nullopt},
      {U'¤', std::nullopt}, {U'ẞ', std::nullopt}, {U'\U0010FFFF', std::nullopt},
      {0xD800, std::nullopt},                  {0x110000, std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_to_cp437(c.character), c.byte)
        << "U+" << std::hex << static_cast<unsigned>(c.character);
  }
}

TEST(TerminalCharset, Encodes) {
  struct Case {
    bool utf8;
    char32_t character;
    std::string bytes;
  };
  // clang-format off
  const Case cases[] = {
      {true, U'a', "a"},
      {true, U'ä', "\xC3\xA4"},
      {true, U'»', "\xC2\xBB"},
      {true, U'☺', "\xE2\x98\xBA"},
      {true, U'\U0001F600', "\xF0\x9F\x98\x80"},
      {true, 0xD800, "?"},
      {true, 0x110000, "?"},
      {false, U'a', "a"},
      {false, U'\x7F', "\x7F"},
      {false, U'ä', "?"},
      {false, U'☺', "?"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The string starts out non-empty, so an encode that replaced its target instead of appending
    // would fail.
    std::string out = "<";
    (c.utf8 ? TerminalCharset::utf8() : TerminalCharset::ascii()).encode(c.character, out);
    EXPECT_EQ(out, "<" + c.bytes) << "U+" << std::hex << static_cast<unsigned>(c.character)
                                  << " utf8 " << c.utf8;
  }
}

// The codeset lies between the first dot and "@" and is folded before the comparison: "Utf-8" out
// of "en_US.Utf-8@euro" becomes "utf8", while "UTF-16" becomes "utf16" and falls back to ASCII.
TEST(TerminalCharset, FollowsTheCodesetOfTheLocaleName) {
  // clang-format off
  struct Case {
    const char* name;
    bool utf8;
  } cases[] = {
      {"C.UTF-8", true},          {"de_DE.UTF-8", true},    {"de_DE.utf8", true},
      {"en_US.Utf-8@euro", true}, {"C", false},             {"POSIX", false},
      {"de_DE", false},           {"de_DE.ISO-8859-1", false}, {"de_DE@euro", false},
      {"", false},                {"x.UTF-16", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalCharset::from_locale_name(c.name).is_utf8(), c.utf8) << c.name;
  }
}

// Only these names can be read without loading the locale; any other may name any set.
TEST(TerminalCharset, KnowsTheSetFromTheNameOnlyForUtf8CAndPosix) {
  // clang-format off
  struct Case {
    // "C" and "POSIX" count only as whole names, so "C.ascii" is unknown even though
    // from_locale_name gives ASCII for it.
    const char* name;
    bool known;
  } cases[] = {
      {"", true},          {"C", true},           {"POSIX", true},
      {"C.UTF-8", true},   {"de_DE.utf8", true},  {"de_DE", false},
      {"de_DE@euro", false}, {"de_DE.ISO-8859-1", false}, {"ru_RU.KOI8-R", false},
      {"C.ascii", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalCharset::known_from_locale_name(c.name), c.known) << c.name;
  }
}

// KOI8-R's upper half as far as this test needs it: 0xC1 is Cyrillic a, 0xB3 Cyrillic Io,
// 0x9A a no-break space, 0xDF a hard sign; the rest undefined.
TEST(TerminalCharset, ASingleByteSetShowsWhatItHasAndQuestionMarksForTheRest) {
  // Zero marks an undefined byte: single_byte leaves it out of the lookup, and character_of gives
  // nothing for it.
  std::array<char32_t, 128> upper{};
  upper[0xC1 - 0x80] = U'\u0430';
  upper[0xB3 - 0x80] = U'\u0401';
  upper[0x9A - 0x80] = U'\u00A0';
  upper[0xDF - 0x80] = U'\u044A';
  // The highest character sits on the lowest of the five bytes, so the lookups work only if the
  // table is sorted by character and not left in byte order.
  upper[0x95 - 0x80] = U'\u221A';
  const TerminalCharset koi8 = TerminalCharset::single_byte(upper);
  // clang-format off
  struct Case {
    char32_t character;
    std::string bytes;
  } cases[] = {
      {U'a', "a"},        {U'\x7F', "\x7F"},     {U'\u0430', "\xC1"}, {U'\u00A0', "\x9A"},
      {U'\u221A', "\x95"}, {U'\u00E4', "?"},     {U'\u263A', "?"},     {0x110000, "?"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string out;
    // U+00E4 lands on the entry for U+0401 and differs from it; U+263A and 0x110000 run past the
    // last entry, U+221A. Both ways end in "?".
    koi8.encode(c.character, out);
    EXPECT_EQ(out, c.bytes) << "U+" << std::hex << static_cast<unsigned>(c.character);
  }
  EXPECT_EQ(koi8.character_of(0xB3), std::optional<char32_t>(U'\u0401'));
  EXPECT_EQ(koi8.character_of(0xB4), std::nullopt);
  EXPECT_EQ(koi8.character_of('a'), std::nullopt);
  EXPECT_EQ(TerminalCharset::utf8().character_of(0xC1), std::nullopt);
}

}  // namespace
}  // namespace kalmorix
