#include "cp437.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "cp437_glyphs.h"

namespace kalmorix {
namespace {

struct ReverseEntry {
  char32_t character;
  std::uint8_t byte;
};

// Characters that the screen shows identically to a cell whose own glyph is another code
// point: the same letter in Greek and in a symbol block.
constexpr std::array<ReverseEntry, 6> kAliases = {{
    {U'\u03B2', 0xE1},  // Greek beta, drawn like sharp s
    {U'\u03BC', 0xE6},  // Greek mu, beside the micro sign
    {U'\u2126', 0xEA},  // ohm sign, beside Greek Omega
    {U'\u2211', 0xE4},  // n-ary summation, beside Greek Sigma
    {U'\u2208', 0xEE},  // element of, drawn like epsilon
    {U'\u03D5', 0xED},  // phi symbol, beside Greek phi
}};

// The glyphs of bytes 0x01-0x1F and 0x7F-0xFF, and the aliases, sorted by character for
// binary search. Characters below U+007F stand for themselves.
constexpr std::size_t kReverseSize = 31 + 129 + kAliases.size();

constexpr std::array<ReverseEntry, kReverseSize> make_reverse_table() {
  std::array<ReverseEntry, kReverseSize> table{};
  std::size_t n = 0;
  for (unsigned byte = 0; byte < 256; ++byte) {
    if ((byte >= 0x01 && byte < 0x20) || byte >= 0x7F) {
      table[n++] = {kCp437Glyphs[byte], static_cast<std::uint8_t>(byte)};
    }
  }
  for (const ReverseEntry& alias : kAliases) table[n++] = alias;
  std::sort(table.begin(), table.end(),
            [](const ReverseEntry& a, const ReverseEntry& b) { return a.character < b.character; });
  return table;
}

constexpr std::array<ReverseEntry, kReverseSize> kReverse = make_reverse_table();

constexpr bool reverse_table_is_unique() {
  for (std::size_t i = 1; i < kReverse.size(); ++i) {
    if (kReverse[i - 1].character == kReverse[i].character) return false;
  }
  return true;
}
static_assert(reverse_table_is_unique(), "two code page 437 cells claim one character");


bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

char32_t cp437_to_unicode(std::uint8_t byte) { return kCp437Glyphs[byte]; }

std::optional<std::uint8_t> unicode_to_cp437(char32_t character) {
  if (character < 0x7F) return static_cast<std::uint8_t>(character);
  if (character == 0x7F) return std::uint8_t{0x7F};
  const auto* it =
      std::lower_bound(kReverse.begin(), kReverse.end(), character,
                       [](const ReverseEntry& entry, char32_t c) { return entry.character < c; });
  if (it == kReverse.end() || it->character != character) return std::nullopt;
  return it->byte;
}

TerminalCharset TerminalCharset::from_locale_name(std::string_view locale_name) {
  // language_territory.codeset@modifier; the codeset compared without case, "-" or "_".
  const std::size_t dot = locale_name.find('.');
  if (dot == std::string_view::npos) return ascii();
  std::string_view codeset = locale_name.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  std::string folded;
  for (const char c : codeset) {
    if (c == '-' || c == '_') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return TerminalCharset(folded == "utf8");
}

TerminalCharset TerminalCharset::utf8() { return TerminalCharset(true); }

TerminalCharset TerminalCharset::ascii() { return TerminalCharset(false); }

void TerminalCharset::encode(char32_t character, std::string& out) const {
  if (character < 0x80) {
    out += static_cast<char>(character);
  } else if (utf8_ && is_scalar_value(character)) {
    append_utf8(character, out);
  } else {
    out += '?';
  }
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace kalmorix
