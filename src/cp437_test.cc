#include "cp437.h"

#include <clocale>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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
    EXPECT_EQ(unicode_to_cp437(cp437_to_unicode(b)), std::optional<std::uint8_t>(b))
        << "byte " << byte;
  }
}

TEST(Cp437, GlyphsOfTheBytes) {
  struct Case {
    std::uint8_t byte;
    char32_t glyph;
  };
  const Case cases[] = {
      {0x84, U'ä'}, {0x94, U'ö'}, {0x81, U'ü'}, {0xE1, U'ß'}, {0xAF, U'»'}, {0x8E, U'Ä'},
      {0x99, U'Ö'}, {0x9A, U'Ü'}, {0x01, U'☺'}, {0x02, U'☻'}, {0x07, U'•'}, {0x0D, U'♪'},
      {0x14, U'¶'}, {0x15, U'§'}, {0x1B, U'←'}, {0x1F, U'▼'}, {0x7F, U'⌂'}, {0x41, U'A'},
      {0x7E, U'~'}, {0x9E, U'₧'}, {0xB3, U'│'}, {0xDB, U'█'}, {0xE6, U'µ'}, {0xFA, U'·'},
      {0xF9, U'∙'}, {0xFE, U'■'}, {0xFF, U'\u00A0'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp437_to_unicode(c.byte), c.glyph) << "byte " << int{c.byte};
  }
}

TEST(Cp437, CharactersToBytes) {
  struct Case {
    char32_t character;
    std::optional<std::uint8_t> byte;
  };
  const Case cases[] = {
      {U'\0', 0x00},       {U'\r', 0x0D},      {U'\x1B', 0x1B},    {U'\x7F', 0x7F},
      {U' ', 0x20},        {U'☺', 0x01},       {U'⌂', 0x7F},       {U'»', 0xAF},
      {U'ß', 0xE1},        {U'β', 0xE1},       {U'µ', 0xE6},       {U'μ', 0xE6},
      {U'Ω', 0xEA},        {U'\u2126', 0xEA},  {U'\u00A0', 0xFF},  {U'€', std::nullopt},
      {U'\u0080', std::nullopt},               {U'\u009F', std::nullopt},
      {U'¤', std::nullopt}, {U'ẞ', std::nullopt}, {U'\U0010FFFF', std::nullopt},
      {0xD800, std::nullopt},                  {0x110000, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_to_cp437(c.character), c.byte) << "U+" << std::hex << static_cast<unsigned>(c.character);
  }
}

TEST(TerminalCharset, Encodes) {
  struct Case {
    bool utf8;
    char32_t character;
    std::string bytes;
  };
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
  for (const Case& c : cases) {
    std::string out = "<";
    (c.utf8 ? TerminalCharset::utf8() : TerminalCharset::ascii()).encode(c.character, out);
    EXPECT_EQ(out, "<" + c.bytes) << "U+" << std::hex << static_cast<unsigned>(c.character) << " utf8 " << c.utf8;
  }
}

TEST(TerminalCharset, FollowsTheCodesetOfTheLocaleName) {
  struct Case {
    const char* name;
    bool utf8;
  } cases[] = {
      {"C.UTF-8", true},          {"de_DE.UTF-8", true},    {"de_DE.utf8", true},
      {"en_US.Utf-8@euro", true}, {"C", false},             {"POSIX", false},
      {"de_DE", false},           {"de_DE.ISO-8859-1", false}, {"de_DE@euro", false},
      {"", false},                {"x.UTF-16", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalCharset::from_locale_name(c.name).is_utf8(), c.utf8) << c.name;
  }
}

// Runs bytes through a decoder and describes what came out: "U+00E4", "raw C3 41", and the
// flush at the end as "flush F0 9F".
std::vector<std::string> decode(const std::string& bytes) {
  Utf8Decoder decoder;
  std::vector<std::string> events;
  auto hex = [](const std::string& raw) {
    std::string text;
    for (const char c : raw) {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, " %02X", static_cast<unsigned char>(c));
      text += buffer;
    }
    return text;
  };
  for (const char c : bytes) {
    Utf8Decoder::Result result = decoder.feed(static_cast<std::uint8_t>(c));
    if (result.kind == Utf8Decoder::Result::Kind::character) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(result.character));
      events.push_back(buffer);
    } else if (result.kind == Utf8Decoder::Result::Kind::raw) {
      events.push_back("raw" + hex(result.raw));
    }
  }
  if (decoder.pending()) events.push_back("flush" + hex(decoder.flush()));
  return events;
}

TEST(Utf8Decoder, DecodesStrictly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"ascii", "a\x1B", {"U+0061", "U+001B"}},
      {"two bytes", "\xC3\xA4\xC3\x9F", {"U+00E4", "U+00DF"}},
      {"three bytes", "\xE2\x82\xAC", {"U+20AC"}},
      {"four bytes", "\xF0\x9F\x98\x80", {"U+1F600"}},
      {"largest", "\xF4\x8F\xBF\xBF", {"U+10FFFF"}},
      {"lowest three-byte", "\xE0\xA0\x80", {"U+0800"}},
      {"overlong two", "\xC0\xAF", {"raw C0", "raw AF"}},
      {"overlong three", "\xE0\x80\xAF", {"raw E0 80", "raw AF"}},
      {"overlong four", "\xF0\x8F\xBF\xBF", {"raw F0 8F", "raw BF", "raw BF"}},
      {"surrogate", "\xED\xA0\x80", {"raw ED A0", "raw 80"}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {"raw F4 90", "raw 80", "raw 80"}},
      {"lead F5", "\xF5\x80", {"raw F5", "raw 80"}},
      {"lone continuation", "\x80" "a", {"raw 80", "U+0061"}},
      {"cut by ascii", "\xC3" "a", {"raw C3 61"}},
      {"cut by escape", "\xE2\x82\x1B", {"raw E2 82 1B"}},
      {"cut by a new lead", "\xC3\xC3\xA4", {"raw C3", "U+00E4"}},
      {"cut by an invalid byte", "\xC3\xFF", {"raw C3 FF"}},
      {"unfinished at the end", "a\xF0\x9F", {"U+0061", "flush F0 9F"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.events) << c.name;
  }
}

// Every byte comes out once and in order; a character must re-encode to exactly the bytes it
// took, which fails for any overlong form or surrogate that slipped through.
std::string reassemble(const std::string& bytes) {
  Utf8Decoder decoder;
  std::string out;
  for (const char c : bytes) {
    Utf8Decoder::Result result = decoder.feed(static_cast<std::uint8_t>(c));
    if (result.kind == Utf8Decoder::Result::Kind::character) {
      TerminalCharset::utf8().encode(result.character, out);
    } else if (result.kind == Utf8Decoder::Result::Kind::raw) {
      out += result.raw;
    }
  }
  return out + decoder.flush();
}

TEST(Utf8Decoder, LosesAndInventsNoByte) {
  // Every first and second byte that matters, with the third byte at the edges of the ranges.
  std::string bytes(3, '\0');
  for (const unsigned first : {0x41u, 0x80u, 0xC2u, 0xC3u, 0xDFu, 0xE0u, 0xE2u, 0xEDu, 0xEFu,
                               0xF0u, 0xF3u, 0xF4u, 0xF5u}) {
    for (unsigned second = 0; second < 256; ++second) {
      for (const unsigned third : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x8Fu, 0x90u, 0x9Fu, 0xA0u, 0xBFu,
                                   0xC0u, 0xC2u, 0xE0u, 0xF0u, 0xF4u, 0xFFu}) {
        bytes[0] = static_cast<char>(first);
        bytes[1] = static_cast<char>(second);
        bytes[2] = static_cast<char>(third);
        if (reassemble(bytes) != bytes) {
          FAIL() << "bytes " << first << " " << second << " " << third;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kalmorix
