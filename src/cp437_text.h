// Code page 437 texts written as UTF-8 in the source and turned into their bytes when the
// program is compiled, so the texts stay readable here and exact in the binary.
#pragma once

#include <cstddef>
#include <string_view>

#include "cp437_glyphs.h"

namespace kalmorix {

template <std::size_t N>
class Cp437Text {
 public:
  // ASCII and the glyphs of bytes 0x80-0xFF, in UTF-8 of two or three bytes; a character
  // that code page 437 lacks stops the build.
  consteval Cp437Text(const char (&utf8)[N]) {  // NOLINT: implicit by design
    std::size_t i = 0;
    while (i + 1 < N) {
      const auto lead = static_cast<unsigned char>(utf8[i]);
      if (lead < 0x80) {
        bytes_[size_++] = utf8[i++];
        continue;
      }
      const std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
      if (length == 0 || i + length >= N) throw "not a UTF-8 character of two or three bytes";
      unsigned code = lead & (length == 2 ? 0x1Fu : 0x0Fu);
      for (std::size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
      }
      bytes_[size_++] = static_cast<char>(to_cp437(code));
      i += length;
    }
  }

  constexpr std::string_view view() const { return {bytes_, size_}; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT

 private:
  // Control glyphs are left out: a text's byte below 0x20 would act as a control.
  static consteval unsigned char to_cp437(unsigned code) {
    for (unsigned byte = 0x80; byte < 0x100; ++byte) {
      if (kCp437Glyphs[byte] == code) return static_cast<unsigned char>(byte);
    }
    throw "a character code page 437 lacks";
  }

  char bytes_[N]{};
  std::size_t size_ = 0;
};

}  // namespace kalmorix
