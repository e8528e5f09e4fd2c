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

// Incremental UTF-8 decoder: feed bytes, get characters. Invalid sequences come back as
// their bytes one by one (`raw`).
// Strict: overlong forms, surrogates and values above U+10FFFF are invalid. Every byte fed
// comes out once and in order, in a `character` or in a `raw`; a byte that breaks a sequence
// begins the next one when it can (it is held), otherwise it ends that `raw`.
class Utf8Decoder {
 public:
  struct Result {
    enum class Kind { need_more, character, raw } kind;
    char32_t character = 0;  // for `character`
    std::string raw;         // for `raw`: the bytes of an invalid sequence, to take as they are
  };
  Result feed(std::uint8_t byte);
  // Whether a sequence has begun and not yet ended.
  bool pending() const { return needed_ > 0; }
  // Ends an unfinished sequence: its bytes, to take as they are.
  std::string flush();

 private:
  void start(std::uint8_t lead, int continuation_bytes);

  std::string bytes_;
  int needed_ = 0;
  char32_t value_ = 0;
};

}  // namespace kalmorix
