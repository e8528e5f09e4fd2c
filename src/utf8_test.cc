/*
 * Checks the UTF-8 decoder and the sequence length function against hand-written tables and a
 * sweep of three-byte inputs. Two helpers each feed a string to a fresh decoder: one turns the
 * results into readable events for comparison, the other joins them back into bytes that must
 * equal the input. Both take `raw` before `ascii_after` and end with the flush, since any other
 * order would misplace bytes.
 */
#include "utf8.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp437.h"

namespace kalmorix {
namespace {

// Runs bytes through a decoder and describes what came out: "U+00E4", "raw C3 41", and the
// flush at the end as "flush F0 9F".
std::vector<std::string> decode(const std::string& bytes) {
  Utf8Decoder decoder;
  std::vector<std::string> events;
  auto hex = [](const std::string& raw) {
    std::string text;
    for (const char c : raw) {
      char buffer[4];
      // Without the cast a negative char would widen to FFFFFFC3, and the four-byte buffer would
      // cut it short. The leading space lets the result follow "raw" or "flush" directly.
      std::snprintf(buffer, sizeof buffer, " %02X", static_cast<unsigned char>(c));
      text += buffer;
    }
    return text;
  };
  for (const char c : bytes) {
    Utf8Decoder::Result result = decoder.feed(static_cast<std::uint8_t>(c));
    if (result.kind == Utf8Decoder::Result::Kind::character) {
      char buffer[16];
      // Four digits are the minimum, not a limit: U+1F600 prints five.
      std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(result.character));
      events.push_back(buffer);
    } else if (result.kind == Utf8Decoder::Result::Kind::raw) {
      events.push_back("raw" + hex(result.raw));
      if (result.ascii_after) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(*result.ascii_after));
        events.push_back(buffer);
      }
    }
  }
  // Asking first keeps an empty "flush" event out of the list when the input ended on a whole
  // sequence.
  if (decoder.pending()) events.push_back("flush" + hex(decoder.flush()));
  return events;
}

TEST(Utf8Decoder, DecodesStrictly) {
  struct Case {
    const char* name;
    // Built from a literal, so it stops at a zero byte. Literals such as "\xC3" "a" are split
    // because the hex escape would otherwise take the a as a digit.
    std::string bytes;
    std::vector<std::string> events;
  };
  // clang-format off
  const Case cases[] = {
      {"ascii", "a\x1B", {"U+0061", "U+001B"}},
      {"two bytes", "\xC3\xA4\xC3\x9F", {"U+00E4", "U+00DF"}},
      {"three bytes", "\xE2\x82\xAC", {"U+20AC"}},
      {"four bytes", "\xF0\x9F\x98\x80", {"U+1F600"}},
      {"largest", "\xF4\x8F\xBF\xBF", {"U+10FFFF"}},
      {"lowest three-byte", "\xE0\xA0\x80", {"U+0800"}},
      {"overlong two", "\xC0\xAF", {"raw C0", "raw AF"}},
      {"overlong three", "\xE0\x80\xAF", {"raw E0 80", "raw AF"}},
      {"overlong four", "\xF0\x8F\xBF\xBF", {"raw F0 8F", "raw BF", "raw BF"}},
      {"surrogate", "\xED\xA0\x80", {"raw ED A0", "raw 80"}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {"raw F4 90", "raw 80", "raw 80"}},
      {"lead F5", "\xF5\x80", {"raw F5", "raw 80"}},
      {"lone continuation", "\x80" "a", {"raw 80", "U+0061"}},
      {"cut by ascii", "\xC3" "a", {"raw C3", "U+0061"}},
      {"cut by escape", "\xE2\x82\x1B", {"raw E2 82", "U+001B"}},
      {"cut by a new lead", "\xC3\xC3\xA4", {"raw C3", "U+00E4"}},
      {"cut by an invalid byte", "\xC3\xFF", {"raw C3 FF"}},
      {"unfinished at the end", "a\xF0\x9F", {"U+0061", "flush F0 9F"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.events) << c.name;
  }
}

// Every byte comes out once and in order; a character must re-encode to exactly the bytes it
// took, which fails for any overlong form or surrogate that slipped through.
std::string reassemble(const std::string& bytes) {
  Utf8Decoder decoder;
  std::string out;
  for (const char c : bytes) {
    Utf8Decoder::Result result = decoder.feed(static_cast<std::uint8_t>(c));
    if (result.kind == Utf8Decoder::Result::Kind::character) {
      // An overlong C0 AF accepted as U+002F would come back as the single byte 2F and fail the
      // comparison.
      TerminalCharset::utf8().encode(result.character, out);
    } else if (result.kind == Utf8Decoder::Result::Kind::raw) {
      out += result.raw;
      if (result.ascii_after) out += *result.ascii_after;
    }
  }
  // Flushed without asking `pending()`, so the sweep also needs `flush()` to return nothing after
  // a finished sequence.
  return out + decoder.flush();
}

TEST(Utf8Decoder, LosesAndInventsNoByte) {
  // Every first and second byte that matters, with the third byte at the edges of the ranges.
  std::string bytes(3, '\0');
  for (const unsigned first : {0x41u, 0x80u, 0xC2u, 0xC3u, 0xDFu, 0xE0u, 0xE2u, 0xEDu, 0xEFu, 0xF0u,
                               0xF3u, 0xF4u, 0xF5u}) {
    for (unsigned second = 0; second < 256; ++second) {
      // These also serve as second bytes when the middle byte is a lead: in 41 E0 9F the 9F is
      // refused after E0, while in 41 E0 A0 the sequence stays open until the flush.
      for (const unsigned third : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x8Fu, 0x90u, 0x9Fu, 0xA0u, 0xBFu,
                                   0xC0u, 0xC2u, 0xE0u, 0xF0u, 0xF4u, 0xFFu}) {
        bytes[0] = static_cast<char>(first);
        bytes[1] = static_cast<char>(second);
        bytes[2] = static_cast<char>(third);
        if (reassemble(bytes) != bytes) {
          // Stops the sweep at the first mismatch. The bytes print in decimal, so C3 shows as 195.
          FAIL() << "bytes " << first << " " << second << " " << third;
        }
      }
    }
  }
}

TEST(Utf8SequenceLength, CountsOnlyAWellFormedSequence) {
  const struct {
    const char* name;
    // Bytes after the first sequence must not count: C3 A4 r gives 2. A valid but unfinished start
    // gives 0, not the bytes present.
    std::string text;
    std::size_t length;
  } cases[] = {
      {"ASCII", "ab", 1},
      {"two bytes", "\xC3\xA4r", 2},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"broken by ASCII", "\xE4r", 0},
      {"cut short", "\xF0\x9F\x98", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"overlong", "\xC0\xAF", 0},
      {"continuation byte", "\x80", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.text), c.length) << c.name;
  }
}

}  // namespace
}  // namespace kalmorix
