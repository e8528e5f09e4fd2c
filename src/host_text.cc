#include "host_text.h"

#include <cstdint>
#include <optional>

#include "utf8.h"

namespace kalmorix {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Calls `character(c)` for each character of UTF-8 `bytes` and `invalid()` for each byte
// that is not part of a valid sequence.
template <typename Character, typename Invalid>
void decode_utf8(std::string_view bytes, Character character, Invalid invalid) {
  Utf8Decoder decoder;
  const auto take = [&](const Utf8Decoder::Result& result) {
    if (result.kind == Utf8Decoder::Result::Kind::character) character(result.character);
    if (result.kind == Utf8Decoder::Result::Kind::raw) {
      for (std::size_t i = 0; i < result.raw.size(); ++i) invalid();
    }
  };
  for (const char c : bytes) take(decoder.feed(static_cast<std::uint8_t>(c)));
  const std::string rest = decoder.flush();
  for (std::size_t i = 0; i < rest.size(); ++i) invalid();
}

}  // namespace

std::u32string host_text_on_terminal(std::string_view bytes, const TerminalCharset& charset) {
  std::u32string shown;
  if (!charset.is_utf8()) {
    for (const char c : bytes) {
      const auto byte = static_cast<std::uint8_t>(c);
      shown += byte >= 0x80 || is_control(byte) ? U'?' : static_cast<char32_t>(byte);
    }
    return shown;
  }
  decode_utf8(
      bytes, [&](char32_t c) { shown += is_control(c) ? U'?' : c; }, [&] { shown += U'?'; });
  return shown;
}

std::string host_text_in_cp437(std::string_view bytes, const TerminalCharset& charset) {
  if (!charset.is_utf8()) return std::string(bytes);
  std::string converted;
  bool convertible = true;
  decode_utf8(
      bytes,
      [&](char32_t c) {
        const std::optional<std::uint8_t> byte = unicode_to_cp437(c);
        if (!byte || *byte < 0x20) {
          convertible = false;
        } else {
          converted += static_cast<char>(*byte);
        }
      },
      [&] { convertible = false; });
  return convertible ? converted : std::string(bytes);
}

}  // namespace kalmorix
