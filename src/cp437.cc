#include "cp437.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "cp437_glyphs.h"
#include "utf8.h"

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

// A single-byte set's characters for its upper half, and the same sorted by character for
// the screen's lookups.
struct TerminalCharset::SingleByteTable {
  std::array<char32_t, 128> characters;
  std::array<std::pair<char32_t, std::uint8_t>, 128> by_character;
  std::size_t defined;  // the entries of by_character in use
};

namespace {

// The codeset of language_territory.codeset@modifier; "" when there is none.
std::string_view codeset_of(std::string_view locale_name) {
  const std::size_t dot = locale_name.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view codeset = locale_name.substr(dot + 1);
  return codeset.substr(0, codeset.find('@'));
}

}  // namespace

bool TerminalCharset::is_utf8_codeset(std::string_view codeset) {
  // Compared without case, "-" or "_".
  std::string folded;
  for (const char c : codeset) {
    if (c == '-' || c == '_') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return folded == "utf8";
}

TerminalCharset TerminalCharset::from_locale_name(std::string_view locale_name) {
  return is_utf8_codeset(codeset_of(locale_name)) ? utf8() : ascii();
}

bool TerminalCharset::known_from_locale_name(std::string_view locale_name) {
  return locale_name.empty() || locale_name == "C" || locale_name == "POSIX" ||
         is_utf8_codeset(codeset_of(locale_name));
}

TerminalCharset TerminalCharset::utf8() { return TerminalCharset(Kind::utf8); }

TerminalCharset TerminalCharset::ascii() { return TerminalCharset(Kind::ascii); }

TerminalCharset TerminalCharset::multibyte() { return TerminalCharset(Kind::multibyte); }

TerminalCharset TerminalCharset::single_byte(const std::array<char32_t, 128>& upper_half) {
  auto table = std::make_shared<SingleByteTable>();
  table->characters = upper_half;
  table->defined = 0;
  for (std::size_t i = 0; i < upper_half.size(); ++i) {
    // Below 0x80 a byte stands for itself; a set that claims such a character again for an
    // upper byte is still shown through the lower one.
    if (upper_half[i] < 0x80) continue;
    table->by_character[table->defined++] = {upper_half[i], static_cast<std::uint8_t>(0x80 + i)};
  }
  std::sort(table->by_character.begin(), table->by_character.begin() + table->defined);
  return TerminalCharset(Kind::single_byte, std::move(table));
}

std::optional<char32_t> TerminalCharset::character_of(std::uint8_t byte) const {
  if (kind_ != Kind::single_byte || byte < 0x80) return std::nullopt;
  const char32_t character = table_->characters[byte - 0x80];
  if (character == 0) return std::nullopt;
  return character;
}

void TerminalCharset::encode(char32_t character, std::string& out) const {
  if (character < 0x80) {
    out += static_cast<char>(character);
  } else if (kind_ == Kind::utf8 && is_scalar_value(character)) {
    append_utf8(character, out);
  } else if (kind_ == Kind::single_byte) {
    const auto begin = table_->by_character.begin();
    const auto end = begin + table_->defined;
    const auto it = std::lower_bound(begin, end, std::pair<char32_t, std::uint8_t>{character, 0});
    out += it != end && it->first == character ? static_cast<char>(it->second) : '?';
  } else {
    out += '?';
  }
}
}  // namespace kalmorix
