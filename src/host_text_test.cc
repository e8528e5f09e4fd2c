#include "host_text.h"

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
      // Controls never reach the terminal.
      {"C1 control", "A\xC2\x85", "A?", "A\xC2\x85"},
      {"DEL", "A\x7F", "A?", "A\x7F"},
  };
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

}  // namespace
}  // namespace kalmorix
