// Numbers as text: the one formatter behind the stamp's digits, the report's address, the
// message number and the escape sequences' parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kalmorix {

// Appends `value` in `base` (10 or 16; hexadecimal digits upper-case), with leading zeros up
// to `min_width` digits.
void append_number(std::string& out, std::uint64_t value, int base = 10, std::size_t min_width = 0);

}  // namespace kalmorix
