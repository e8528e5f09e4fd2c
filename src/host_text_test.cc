#include "host_text.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace kalmorix {
namespace {

std::string on_terminal(std::string_view bytes, const TerminalCharset& charset) {
  std::string out;
  for (const char32_t c : host_text_on_terminal(bytes, charset)) charset.encode(c, out);
  return out;
}

TEST(HostText, TerminalShowsTheHostsSpellingRedirectedOutputCodePage437WhereItCan) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string terminal;    // UTF-8 as the terminal gets it
    std::string redirected;  // the bytes redirected output gets
  };
  // clang-format off
  const Case cases[] = {
      {"ASCII", "PUFFER", "PUFFER", "PUFFER"},
      {"umlaut", "PUFFER\xC3\xA4", "PUFFER\xC3\xA4", "PUFFER\x84"},
      {"guillemet and sharp s", "\xC2\xBB\xC3\x9F", "\xC2\xBB\xC3\x9F", "\xAF\xE1"},
      {"house", "A\xE2\x8C\x82", "A\xE2\x8C\x82", "A\x7F"},
      // No code page 437 byte, or only a control byte: the name stays as the host has it.
      {"euro sign", "A\xE2\x82\xAC", "A\xE2\x82\xAC", "A\xE2\x82\xAC"},
      {"umlaut beside a euro sign", "\xC3\xA4\xE2\x82\xAC", "\xC3\xA4\xE2\x82\xAC",
       "\xC3\xA4\xE2\x82\xAC"},
      {"glyph of CR", "A\xE2\x99\xAA", "A\xE2\x99\xAA", "A\xE2\x99\xAA"},
      {"glyph of Ctrl-A", "A\xE2\x98\xBA", "A\xE2\x98\xBA", "A\xE2\x98\xBA"},
      // Not valid UTF-8: each such byte is "?" on the terminal.
      {"Latin-1 umlaut", "PUFFER\xE4", "PUFFER?", "PUFFER\xE4"},
      {"a sequence cut short", "A\xC3", "A?", "A\xC3"},
      {"overlong slash", "A\xC0\xAF" "B", "A??B", "A\xC0\xAF" "B"},
      {"a sequence cut short by a letter", "puf\xE4r", "puf?r", "puf\xE4r"},
      {"two bytes of three, then a digit", "A\xE2\x82" "7", "A??7", "A\xE2\x82" "7"},
      // Controls never reach the terminal.
      {"C1 control", "A\xC2\x85", "A?", "A\xC2\x85"},
      {"DEL", "A\x7F", "A?", "A\x7F"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(on_terminal(c.bytes, TerminalCharset::utf8()), c.terminal) << c.what;
    EXPECT_EQ(host_text_in_cp437(c.bytes, TerminalCharset::utf8()), c.redirected) << c.what;
  }
}

TEST(HostText, AnAsciiLocaleShowsQuestionMarksAndKeepsTheBytes) {
  const std::string name = "PUFFER\xC3\xA4";
  EXPECT_EQ(on_terminal(name, TerminalCharset::ascii()), "PUFFER??");
  EXPECT_EQ(host_text_in_cp437(name, TerminalCharset::ascii()), name);
}

// A name in ISO-8859-1: shown as its characters, and in code page 437 where every one has a
// byte there.
TEST(HostText, ASingleByteLocaleReadsNamesInItsSet) {
  std::array<char32_t, 128> upper{};
  for (std::size_t i = 0; i < upper.size(); ++i) upper[i] = static_cast<char32_t>(0x80 + i);
  const TerminalCharset latin1 = TerminalCharset::single_byte(upper);
  EXPECT_EQ(on_terminal("PUFFER\xE4", latin1), "PUFFER\xE4");
  EXPECT_EQ(host_text_in_cp437("PUFFER\xE4", latin1), "PUFFER\x84");
  // The currency sign has no byte in code page 437, a C1 control is never shown.
  EXPECT_EQ(on_terminal("A\xA4\x85", latin1), "A\xA4?");
  EXPECT_EQ(host_text_in_cp437("\xE4\xA4", latin1), "\xE4\xA4");
}

}  // namespace
}  // namespace kalmorix
