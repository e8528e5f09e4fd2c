// The record's creation stamp and message number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host.h"

namespace kalmorix {

// The stamp's fixed part after its date: the time of day (12:00:00) and the zone designator;
// the clock's time is never read.
inline constexpr std::string_view kStampTime = "120000W+1";

// The creation stamp of a date: YYYYMMDD followed by kStampTime, 17 characters.
std::string make_creation_stamp(const Date& date);

// The 24-bit linear congruential generator behind the message number.
class RandomGenerator {
 public:
  explicit RandomGenerator(std::uint32_t seed) : state_(seed & 0xFFFFFFu) {}
  // Advances the state by one step and returns state / 2^24 in single precision.
  float next_random_fraction();
  std::uint32_t state() const { return state_; }

 private:
  std::uint32_t state_;
};

// The decimal date term read from a date-term text: its last four characters, its 3rd and 4th,
// and its 1st and 2nd joined (a shorter text gives what it has of each); 0 when no number
// starts the joined text. An optional sign is read.
std::int64_t read_date_term(std::string_view date_term_text);

// The message number text for a fraction R and a date term D: nearest 32-bit integer of
// D + (R * 10000003 + 1), halves to even, in upper-case hexadecimal without leading zeros
// (a negative one as its eight two's-complement digits). A sum outside the signed 32-bit
// range is clamped to the nearer end of it.
std::string message_number_text(float fraction, std::int64_t date_term);

// Draws once from the generator; the date term is the empty text's.
std::string make_message_number(RandomGenerator& generator);

}  // namespace kalmorix
