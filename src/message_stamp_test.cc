#include "message_stamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kalmorix {
namespace {

float fraction_of_state(std::uint32_t state) { return static_cast<float>(state) / 16777216.0f; }

TEST(CreationStamp, DateThenFixedNoonAndZone) {
  struct Case {
    Date date;
    const char* stamp;
  };
  // clang-format off
  const Case cases[] = {
      {{1994, 3, 5}, "19940305120000W+1"},
      {{2001, 7, 9}, "20010709120000W+1"},
      {{2024, 12, 31}, "20241231120000W+1"},
      {{999, 1, 1}, "09990101120000W+1"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string stamp = make_creation_stamp(c.date);
    EXPECT_EQ(stamp, c.stamp);
    EXPECT_EQ(stamp.size(), 17u);
  }
}

TEST(RandomGenerator, StepsFromStateZero) {
  RandomGenerator generator(0);
  const float first = generator.next_random_fraction();
  EXPECT_EQ(generator.state(), 12820163u);
  EXPECT_EQ(first, 12820163.0f / 16777216.0f);
  EXPECT_NEAR(first, 0.76414126, 1e-8);
  generator.next_random_fraction();
  EXPECT_EQ(generator.state(), 6000250u);
}

TEST(RandomGenerator, SeedKeepsOnly24BitsAndFractionStaysBelowOne) {
  RandomGenerator generator(0xFF000000u);
  EXPECT_EQ(generator.state(), 0u);
  // The state that steps to 2^24 - 1 gives the largest fraction; every value is below 1.
  for (int i = 0; i < 100000; ++i) {
    const float fraction = generator.next_random_fraction();
    ASSERT_LT(fraction, 1.0f);
    ASSERT_GE(fraction, 0.0f);
    ASSERT_EQ(fraction, fraction_of_state(generator.state()));
  }
}

TEST(MessageNumber, TextForFractionAndDateTerm) {
  struct Case {
    float fraction;
    std::int64_t date_term;
    const char* text;
  };
  // clang-format off
  const Case cases[] = {
      {fraction_of_state(12820163), 0, "749948"},  // S = 7641415.908... -> 7641416
      {fraction_of_state(8388608), 0, "4C4B42"},   // R = 0.5, S = 5000002.5 -> even 5000002
      {fraction_of_state(0), 0, "1"},
      {fraction_of_state(16777215), 0, "989683"},  // S = 10000003.40... -> 10000003
      {0.0f, 9, "A"},
      {0.0f, 254, "FF"},
      {0.0f, 4095, "1000"},
      {0.0f, -1, "0"},
      {0.0f, -2, "FFFFFFFF"},           // -1 as its two's complement
      {0.0f, 2147483646, "7FFFFFFF"},   // the largest number
      {0.0f, 3000000000, "7FFFFFFF"},   // clamped
      {0.0f, -3000000000, "80000000"},  // clamped
      {0.0f, -2147483649, "80000000"},  // exactly the smallest number
      {0.0f, 9007199254740993, "7FFFFFFF"},    // past 2^53: whole already, clamped
      {0.0f, -9007199254740993, "80000000"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(message_number_text(c.fraction, c.date_term), c.text)
        << "fraction " << c.fraction << " date term " << c.date_term;
  }
}

TEST(MessageNumber, HalvesGoToTheEvenNeighbour) {
  // R = 0.5 gives S = D + 5000002.5; an odd D moves the even neighbour up.
  EXPECT_EQ(message_number_text(0.5f, 0), "4C4B42");            // 5000002
  EXPECT_EQ(message_number_text(0.5f, 1), "4C4B44");            // 5000003.5 -> 5000004
  EXPECT_EQ(message_number_text(0.5f, -10000006), "FFB3B4BC");  // -5000003.5 -> -5000004
}

TEST(MessageNumber, DrawsOnceFromTheGenerator) {
  RandomGenerator generator(0);
  EXPECT_EQ(make_message_number(generator), "749948");
  EXPECT_EQ(generator.state(), 12820163u);
}

TEST(DateTerm, ReadsJoinedPieces) {
  struct Case {
    const char* text;
    std::int64_t term;
  };
  // clang-format off
  const Case cases[] = {
      {"", 0},
      {"03051994", 19940503},                    // "1994" + "05" + "03"
      {"12", 1212},                              // last four "12", no 3rd-4th, first two "12"
      {"123", 123312},                           // "123" + "3" + "12"
      {"12345", 23453412},                       // "2345" + "34" + "12"
      {"1x345678", 5678341},                     // "5678341x": the number ends at the x
      {"abcdefgh", 0},                           // no number at the front
      {"-5", -5},                                // "-5-5"
      {"12-34567", 4567},                        // "4567-312": the number ends at the minus sign
      {"99999999999999999999999999", 99999999},  // the joined text has eight characters
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(read_date_term(c.text), c.term) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace kalmorix
