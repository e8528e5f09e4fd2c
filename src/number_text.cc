/*
 * Formats an unsigned number in a local buffer and appends it to the caller's string, padded and
 * in upper case.
 */
#include "number_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

namespace kalmorix {

void append_number(std::string& out, std::uint64_t value, int base, std::size_t min_width) {
  std::array<char, 64> digits{};  // 64 binary digits at most
  const auto [end, error] =
      std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  (void)error;  // the buffer holds every value
  const auto length = static_cast<std::size_t>(end - digits.data());
  if (length < min_width) out.append(min_width - length, '0');
  // std::to_chars writes hexadecimal digits above 9 in lower case, so 255 arrives as ff.
  std::transform(digits.data(), end, std::back_inserter(out), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
}

}  // namespace kalmorix
