// Code page 437 and the terminal's character set.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kalmorix {

// The Unicode character that a code page 437 byte shows on the screen: the graphic glyphs
// for the control bytes (0x01 is U+263A), U+2302 for 0x7F, a blank for 0x00.
char32_t cp437_to_unicode(std::uint8_t byte);

// The code page 437 byte for a Unicode character, if the code page has one. Control glyphs
// map back to their control bytes; U+0000-U+001F and U+007F map to themselves.
std::optional<std::uint8_t> unicode_to_cp437(char32_t character);

// The terminal's character set: the locale's, for the screen and for the keys typed there.
class TerminalCharset {
 public:
  enum class Kind : std::uint8_t {
    utf8,
    // The C and POSIX locales: ASCII on the screen. Terminals send UTF-8 whatever the locale
    // says, so typed and redirected bytes that form UTF-8 are read as UTF-8.
    ascii,
    // A set of one byte per character (ISO-8859-1, KOI8-R, ...) whose lower half is ASCII.
    single_byte,
    // Another set of several bytes per character (EUC-JP, GB18030, ...): only ASCII is used
    // on the screen and taken from the keyboard.
    multibyte,
  };

  // The character set a locale name gives: UTF-8 when its codeset ("de_DE.UTF-8",
  // "C.utf8") is UTF-8, else ASCII.
  static TerminalCharset from_locale_name(std::string_view locale_name);
  // Whether the name alone tells the set (a UTF-8 codeset, "C", "POSIX", no name at all), so
  // that from_locale_name is right without loading the locale.
  static bool known_from_locale_name(std::string_view locale_name);
  // Whether a codeset's name ("UTF-8", "utf8") is UTF-8.
  static bool is_utf8_codeset(std::string_view codeset);
  static TerminalCharset utf8();
  static TerminalCharset ascii();
  static TerminalCharset multibyte();
  // A single-byte set from the characters of its bytes 0x80-0xFF; 0 for a byte the set
  // leaves undefined.
  static TerminalCharset single_byte(const std::array<char32_t, 128>& upper_half);

  Kind kind() const { return kind_; }
  bool is_utf8() const { return kind_ == Kind::utf8; }
  // Whether bytes from the keyboard are read as UTF-8.
  bool reads_utf8() const { return kind_ == Kind::utf8 || kind_ == Kind::ascii; }
  // In a single-byte set, the character of a byte of 0x80 or above; nullopt when the set
  // leaves it undefined, and in every other set.
  std::optional<char32_t> character_of(std::uint8_t byte) const;
  // Appends the terminal's bytes for a Unicode character; "?" when the set lacks it.
  void encode(char32_t character, std::string& out) const;

 private:
  struct SingleByteTable;
  explicit TerminalCharset(Kind kind, std::shared_ptr<const SingleByteTable> table = nullptr)
      : kind_(kind), table_(std::move(table)) {}
  Kind kind_;
  std::shared_ptr<const SingleByteTable> table_;  // for single_byte
};

}  // namespace kalmorix
