/*
 * Checks append_number against a table of values, bases and minimum widths, comparing the whole
 * resulting string.
 */
#include "number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kalmorix {
namespace {

TEST(NumberText, AppendsDigitsInEitherBase) {
  struct Case {
    std::uint64_t value;
    int base;
    // Pads with zeros but never truncates: 7 at width 4 gives 0007, 2026 at width 2 stays 2026.
    std::size_t min_width;
    const char* text;
  };
  // clang-format off
  const Case cases[] = {
      {0, 10, 0, "0"},
      {7, 10, 4, "0007"},
      {2026, 10, 2, "2026"},
      {0x1F3A, 16, 4, "1F3A"},
      {0xA4, 16, 4, "00A4"},
      {0xFFFFFFFF, 16, 0, "FFFFFFFF"},
      {std::numeric_limits<std::uint64_t>::max(), 10, 0, "18446744073709551615"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Existing content, so a call that overwrites instead of appending fails the comparison.
    std::string out = "<";
    append_number(out, c.value, c.base, c.min_width);
    EXPECT_EQ(out, std::string("<") + c.text) << c.value;
  }
}

}  // namespace
}  // namespace kalmorix
