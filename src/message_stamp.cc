#include "message_stamp.h"

#include <cmath>
#include <limits>

#include "number_text.h"

namespace kalmorix {

namespace {

constexpr std::uint32_t kStateMask = 0xFFFFFFu;  // the state has 24 bits
constexpr std::uint64_t kMultiplier = 16598013;
constexpr std::uint64_t kIncrement = 12820163;
constexpr float kStateRange = 16777216.0f;  // 2^24
constexpr double kNumberScale = 10000003.0;

// Appends `value` as exactly `width` decimal digits (the low ones when it has more).
void append_digits(std::string& out, int value, int width) {
  std::uint64_t modulus = 1;
  for (int i = 0; i < width; ++i) modulus *= 10;
  const std::uint64_t number = value < 0 ? 0u : static_cast<std::uint64_t>(value);
  append_number(out, number % modulus, 10, static_cast<std::size_t>(width));
}

// At most `count` characters of `text` from `first` on (nothing when `first` lies beyond it).
std::string_view piece(std::string_view text, std::size_t first, std::size_t count) {
  if (first >= text.size()) return {};
  return text.substr(first, count);
}

// The largest whole number not above `value`, without the maths library: optimised for size,
// std::floor is a call into libm, and loading libm would cost a run more than all of its own
// code. Every double of magnitude 2^52 or more is whole already; below that, conversion to an
// integer truncates whatever the rounding mode is.
double floor_of(double value) {
  constexpr double kWholeFrom = 4503599627370496.0;    // 2^52
  if (!(std::fabs(value) < kWholeFrom)) return value;  // a NaN too
  const auto truncated = static_cast<double>(static_cast<std::int64_t>(value));
  return truncated > value ? truncated - 1 : truncated;
}

// The nearest integer to `value`, an exact half going to the even neighbour, whatever the
// floating-point environment's rounding mode is.
double round_half_even(double value) {
  const double below = floor_of(value);
  const double fraction = value - below;  // exact in double precision
  if (fraction > 0.5) return below + 1;
  if (fraction < 0.5) return below;
  // Halving is exact, so this tells an even `below` from an odd one.
  const double half = below / 2;
  return floor_of(half) == half ? below : below + 1;
}

}  // namespace

std::string make_creation_stamp(const Date& date) {
  std::string stamp;
  stamp.reserve(17);
  append_digits(stamp, date.year, 4);
  append_digits(stamp, date.month, 2);
  append_digits(stamp, date.day, 2);
  stamp += kStampTime;
  return stamp;
}

float RandomGenerator::next_random_fraction() {
  state_ = static_cast<std::uint32_t>((state_ * kMultiplier + kIncrement) & kStateMask);
  // A 24-bit integer converts to single precision exactly, and dividing by 2^24 is exact.
  return static_cast<float>(state_) / kStateRange;
}

std::int64_t read_date_term(std::string_view date_term_text) {
  const std::string_view text = date_term_text;
  const std::size_t last_four = text.size() > 4 ? text.size() - 4 : 0;
  std::string joined;
  joined += text.substr(last_four);
  joined += piece(text, 2, 2);
  joined += piece(text, 0, 2);

  std::size_t at = 0;
  bool negative = false;
  if (at < joined.size() && (joined[at] == '+' || joined[at] == '-')) {
    negative = joined[at] == '-';
    ++at;
  }
  // The joined text has at most eight characters, so the value has at most eight digits.
  std::int64_t value = 0;
  for (; at < joined.size() && joined[at] >= '0' && joined[at] <= '9'; ++at) {
    value = value * 10 + (joined[at] - '0');
  }
  return negative ? -value : value;
}

std::string message_number_text(float fraction, std::int64_t date_term) {
  const double sum =
      static_cast<double>(date_term) + (static_cast<double>(fraction) * kNumberScale + 1.0);
  // A sum outside the signed 32-bit range is clamped to its nearer end.
  constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  double rounded = round_half_even(sum);
  if (!(rounded >= kLowest)) rounded = kLowest;  // also catches a NaN
  if (rounded > kHighest) rounded = kHighest;
  const auto number = static_cast<std::int32_t>(rounded);

  // A negative number is written as the eight digits of its two's complement.
  std::string text;
  append_number(text, static_cast<std::uint32_t>(number), 16);
  return text;
}

std::string make_message_number(RandomGenerator& generator) {
  const float fraction = generator.next_random_fraction();
  // The program never gives the date-term text a value, so the term is that of "".
  return message_number_text(fraction, read_date_term(""));
}

}  // namespace kalmorix
