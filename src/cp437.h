// Code page 437 and the terminal's character set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalmorix {

// The Unicode character that a code page 437 byte shows on the screen: the graphic glyphs
// for the control bytes (0x01 is U+263A), U+2302 for 0x7F, a blank for 0x00.
char32_t cp437_to_unicode(std::uint8_t byte);

// The code page 437 byte for a Unicode character, if the code page has one. Control glyphs
// map back to their control bytes; U+0000-U+001F and U+007F map to themselves.
std::optional<std::uint8_t> unicode_to_cp437(char32_t character);

// Appends the UTF-8 bytes of a Unicode scalar value.
void append_utf8(char32_t character, std::string& out);

// The terminal's character set, named by the locale's codeset.
class TerminalCharset {
 public:
  // The character set a locale name gives: UTF-8 when its codeset ("de_DE.UTF-8",
  // "C.utf8") is UTF-8, else ASCII.
  static TerminalCharset from_locale_name(std::string_view locale_name);
  static TerminalCharset utf8();
  static TerminalCharset ascii();

  bool is_utf8() const { return utf8_; }
  // Appends the terminal's bytes for a Unicode character; "?" when the set lacks it.
  void encode(char32_t character, std::string& out) const;

 private:
  explicit TerminalCharset(bool utf8) : utf8_(utf8) {}
  bool utf8_;
};

}  // namespace kalmorix
