// The record that a run on the fake host writes: FakeClock's date (5 March 1994) gives its
// stamp, and a RandomGenerator in state 0 its first message number.
#pragma once

#include <string>
#include <string_view>

#include "buffer_record.h"

namespace kalmorix {

inline constexpr char kFakeStamp[] = "19940305120000W+1";
inline constexpr char kFirstNumber[] = "749948";  // the first draw from state 0

inline std::string expected_record(std::string_view board, std::string_view number = kFirstNumber) {
  return compose_record(board, kFakeStamp, number);
}

}  // namespace kalmorix
