// Code page 437 texts written as UTF-8 in the source and turned into their bytes when the
// program is compiled, so the texts stay readable here and exact in the binary.
#pragma once

#include <cstddef>
#include <string_view>

namespace kalmorix {

template <std::size_t N>
class Cp437Text {
 public:
  // Only the letters the dialogue needs beyond ASCII; any other character stops the build.
  consteval Cp437Text(const char (&utf8)[N]) {  // NOLINT: implicit by design
    std::size_t i = 0;
    while (i + 1 < N) {
      const auto lead = static_cast<unsigned char>(utf8[i]);
      if (lead < 0x80) {
        bytes_[size_++] = utf8[i++];
        continue;
      }
      if ((lead & 0xE0) != 0xC0 || i + 2 >= N) throw "not a two-byte UTF-8 character";
      const auto trail = static_cast<unsigned char>(utf8[i + 1]);
      const unsigned code = ((lead & 0x1Fu) << 6) | (trail & 0x3Fu);
      bytes_[size_++] = static_cast<char>(to_cp437(code));
      i += 2;
    }
  }

  constexpr std::string_view view() const { return {bytes_, size_}; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT

 private:
  static consteval unsigned char to_cp437(unsigned code) {
    switch (code) {
      case 0xE4: return 0x84;  // ä
      case 0xF6: return 0x94;  // ö
      case 0xFC: return 0x81;  // ü
      case 0xC4: return 0x8E;  // Ä
      case 0xD6: return 0x99;  // Ö
      case 0xDC: return 0x9A;  // Ü
      case 0xDF: return 0xE1;  // ß
      case 0xBB: return 0xAF;  // »
      default: throw "a character the dialogue's texts do not use";
    }
  }

  char bytes_[N]{};
  std::size_t size_ = 0;
};

}  // namespace kalmorix
