#include "host_text.h"

#include <cstdint>
#include <optional>

#include "utf8.h"

namespace kalmorix {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Calls `character(c)` for each character of UTF-8 `bytes` and `invalid()` for each byte
// that is not part of a valid sequence. An ASCII byte that cuts a sequence short is a
// character, as the keyboard takes it.
template <typename Character, typename Invalid>
void decode_utf8(std::string_view bytes, Character character, Invalid invalid) {
  Utf8Decoder decoder;
  const auto take = [&](const Utf8Decoder::Result& result) {
    if (result.kind == Utf8Decoder::Result::Kind::character) character(result.character);
    if (result.kind == Utf8Decoder::Result::Kind::raw) {
      for (std::size_t i = 0; i < result.raw.size(); ++i) invalid();
      if (result.ascii_after) character(static_cast<char32_t>(*result.ascii_after));
    }
  };
  for (const char c : bytes) take(decoder.feed(static_cast<std::uint8_t>(c)));
  const std::string rest = decoder.flush();
  for (std::size_t i = 0; i < rest.size(); ++i) invalid();
}

// The character of one byte in a set that is not UTF-8; nullopt where the set has none.
std::optional<char32_t> character_of_byte(std::uint8_t byte, const TerminalCharset& charset) {
  if (byte < 0x80) return static_cast<char32_t>(byte);
  return charset.character_of(byte);
}

}  // namespace

std::u32string host_text_on_terminal(std::string_view bytes, const TerminalCharset& charset) {
  std::u32string shown;
  if (!charset.is_utf8()) {
    for (const char c : bytes) {
      const std::optional<char32_t> character =
          character_of_byte(static_cast<std::uint8_t>(c), charset);
      shown += !character || is_control(*character) ? U'?' : *character;
    }
    return shown;
  }
  decode_utf8(
      bytes, [&](char32_t c) { shown += is_control(c) ? U'?' : c; }, [&] { shown += U'?'; });
  return shown;
}

std::string host_text_in_cp437(std::string_view bytes, const TerminalCharset& charset) {
  const bool single_byte = charset.kind() == TerminalCharset::Kind::single_byte;
  if (!charset.is_utf8() && !single_byte) return std::string(bytes);
  std::string converted;
  bool convertible = true;
  const auto character = [&](char32_t c) {
    const std::optional<std::uint8_t> byte = unicode_to_cp437(c);
    if (!byte || *byte < 0x20) {
      convertible = false;
    } else {
      converted += static_cast<char>(*byte);
    }
  };
  if (single_byte) {
    for (const char c : bytes) {
      const std::optional<char32_t> decoded =
          character_of_byte(static_cast<std::uint8_t>(c), charset);
      if (decoded) {
        character(*decoded);
      } else {
        convertible = false;
      }
    }
  } else {
    decode_utf8(bytes, character, [&] { convertible = false; });
  }
  return convertible ? converted : std::string(bytes);
}

}  // namespace kalmorix
