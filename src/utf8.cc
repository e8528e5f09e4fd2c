#include "utf8.h"

#include <utility>

namespace kalmorix {
namespace {

// The number of continuation bytes that a lead byte announces; -1 for a byte that cannot
// begin a sequence (a continuation byte, the overlong leads 0xC0 and 0xC1, 0xF5 and above).
int continuation_count(std::uint8_t lead) {
  if (lead < 0x80) return 0;
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return -1;
}

// The range the second byte must lie in; narrower than 0x80-0xBF after the leads whose
// short forms would be overlong (E0, F0), a surrogate (ED) or beyond U+10FFFF (F4).
bool second_byte_fits(std::uint8_t lead, std::uint8_t byte) {
  switch (lead) {
    case 0xE0:
      return byte >= 0xA0 && byte <= 0xBF;
    case 0xED:
      return byte >= 0x80 && byte <= 0x9F;
    case 0xF0:
      return byte >= 0x90 && byte <= 0xBF;
    case 0xF4:
      return byte >= 0x80 && byte <= 0x8F;
    default:
      return byte >= 0x80 && byte <= 0xBF;
  }
}

using Utf8Result = Utf8Decoder::Result;

Utf8Result need_more() { return {Utf8Result::Kind::need_more, 0, {}, {}}; }
Utf8Result decoded(char32_t c) { return {Utf8Result::Kind::character, c, {}, {}}; }
Utf8Result raw_bytes(std::string bytes) { return {Utf8Result::Kind::raw, 0, std::move(bytes), {}}; }

}  // namespace

Utf8Decoder::Result Utf8Decoder::feed(std::uint8_t byte) {
  if (needed_ > 0) {
    const bool fits = bytes_.size() == 1
                          ? second_byte_fits(static_cast<std::uint8_t>(bytes_[0]), byte)
                          : byte >= 0x80 && byte <= 0xBF;
    if (fits) {
      bytes_ += static_cast<char>(byte);
      value_ = (value_ << 6) | (byte & 0x3Fu);
      if (--needed_ > 0) return need_more();
      bytes_.clear();
      return decoded(value_);
    }
    // The sequence is broken. The byte that broke it begins the next sequence when it can,
    // is a character of its own when it is ASCII, and otherwise joins the bytes that are
    // taken as they are.
    Result broken = raw_bytes(flush());
    const int count = continuation_count(byte);
    if (count > 0) {
      start(byte, count);
    } else if (count == 0) {
      broken.ascii_after = static_cast<char>(byte);
    } else {
      broken.raw += static_cast<char>(byte);
    }
    return broken;
  }
  const int count = continuation_count(byte);
  if (count == 0) return decoded(byte);
  if (count < 0) return raw_bytes(std::string(1, static_cast<char>(byte)));
  start(byte, count);
  return need_more();
}

void Utf8Decoder::start(std::uint8_t lead, int continuation_bytes) {
  bytes_.assign(1, static_cast<char>(lead));
  needed_ = continuation_bytes;
  value_ = lead & (0x3Fu >> continuation_bytes);
}

std::string Utf8Decoder::flush() {
  std::string held;
  held.swap(bytes_);
  needed_ = 0;
  value_ = 0;
  return held;
}

std::size_t utf8_sequence_length(std::string_view text) {
  Utf8Decoder decoder;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (decoder.feed(static_cast<std::uint8_t>(text[i])).kind) {
      case Utf8Decoder::Result::Kind::character:
        return i + 1;
      case Utf8Decoder::Result::Kind::raw:
        return 0;
      case Utf8Decoder::Result::Kind::need_more:
        break;
    }
  }
  return 0;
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
