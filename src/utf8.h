// Decoding UTF-8 byte by byte, as it arrives from the keyboard or a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalmorix {

// Appends the UTF-8 bytes of a Unicode scalar value.
void append_utf8(char32_t character, std::string& out);

// Incremental UTF-8 decoder: feed bytes, get characters. Invalid sequences come back as
// their bytes one by one (`raw`).
// Strict: overlong forms, surrogates and values above U+10FFFF are invalid. Every byte fed
// comes out once and in order, in a `character` or in a `raw`. A byte that breaks a sequence
// never goes down with it: it begins the next sequence when it can (it is held), an ASCII
// byte comes with that `raw` as its character of its own (`ascii_after`), and only a byte
// that is invalid in itself ends the `raw`.
class Utf8Decoder {
 public:
  struct Result {
    enum class Kind { need_more, character, raw } kind;
    char32_t character = 0;  // for `character`
    std::string raw;         // for `raw`: the bytes of an invalid sequence, to take as they are
    // For `raw`: the ASCII byte that broke the sequence, a character that follows `raw`.
    std::optional<char> ascii_after;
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

// The length in bytes of the well-formed sequence that `text` begins with, by the decoder's
// rules; 0 when it begins none (an invalid byte, a broken or unfinished sequence, nothing).
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace kalmorix
