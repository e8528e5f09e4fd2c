#include "buffer_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "build_settings.h"
#include "expected_record.h"

namespace kalmorix {
namespace {

// The lines are spelled out here instead of being taken from kRecordForm, so that a change to the
// form shows up as a failure. The sender parts follow the build settings.
TEST(ComposeRecord, NineLinesExactly) {
  const std::string expected =
      std::string("EMP: MyMail\r\n") + "BET: Angelegt von Kalmorix 1.1 by Tessu\r\n" +
      "ABS: " + SENDER_ADDRESS + "\r\n" + "EDA: 19940305120000W+1\r\n" + "MID: " + SENDER_NODE +
      " 749948\r\n" + "ROT:\r\n" + "LEN: 25\r\n" + "\r\n" + "Please delete me... |-]\r\n";
  EXPECT_EQ(expected_record("MyMail"), expected);
}

TEST(ComposeRecord, BoardNameBytesUnchangedOnOneLine) {
  // The second literal is split after \xAF because a hex escape would take the "B" as a further
  // digit; its length is 1 + 5 + 5 = 11.
  const std::string names[] = {
      std::string(255, 'B'),
      std::string("\xAF"
                  "Brett\x1A\x80\xFF\t\x01",
                  11),
      "a",
  };
  for (const std::string& name : names) {
    const std::string record = compose_record(name, kFakeStamp, "1");
    const std::string first_line = "EMP: " + name + "\r\n";
    EXPECT_EQ(record.substr(0, first_line.size()), first_line);
    EXPECT_EQ(record.substr(first_line.size(), 4), "BET:");
  }
  const std::string longest = compose_record(std::string(255, 'B'), kFakeStamp, "1");
  EXPECT_EQ(longest.find("\r\n"), 260u);  // line 1 is 262 bytes with its CR LF
}

// The stamp has a fixed length, so 255 name bytes and 8 digits bring every field to its longest.
TEST(ComposeRecord, LongestIsTheFormsLongest) {
  EXPECT_EQ(compose_record(std::string(255, 'B'), kFakeStamp, "FFFFFFFF").size(),
            longest_record_size());
}

// Old lines of `size` bytes, the last ending in CR LF.
std::string old_lines(std::size_t size) {
  // `size` must be at least 2, or the index of the CR wraps around. The filler holds neither "E"
  // nor a zero, so no search can start inside it.
  std::string lines(size, 'x');
  lines[size - 2] = '\r';
  lines[size - 1] = '\n';
  return lines;
}

// Where the record's third line begins.
std::size_t third_line(const std::string& record) {
  // Skips two line ends: for the board "MyMail" the lines take 13 and 41 bytes, which gives 54.
  return record.find("\r\n", record.find("\r\n") + 2) + 2;
}

// Hands over the whole file, so the index found is also the file offset, and index 0 counts as a
// line start.
std::optional<std::size_t> torn_in(const std::string& file) {
  return find_torn_record(file, true, file.size());
}

TEST(FindTornRecord, AtALineStartEveryPrefixEndingOnA512ByteBoundary) {
  const std::string records[] = {
      expected_record("A"),
      expected_record(std::string(255, '\xAF'), "FFFFFFFF"),
      compose_record(std::string("a\x1A\0b", 4), kFakeStamp, "A0"),
  };
  for (const std::string& record : records) {
    for (std::size_t kept = 1; kept < record.size(); ++kept) {
      SCOPED_TRACE(kept);
      const std::size_t old = 1024 - kept;
      EXPECT_EQ(torn_in(old_lines(old) + record.substr(0, kept)), old);
      // The same tear off the boundary is a tear only once it holds the first two lines.
      const std::string off = old_lines(old - 1) + record.substr(0, kept);
      // (Zeros that end it are zeros alone: what a flushed cut can leave.)
      const std::string_view part = std::string_view(record).substr(0, kept);
      if (kept >= third_line(record)) {
        EXPECT_EQ(torn_in(off), old - 1);
      } else if (part.back() == '\0') {
        EXPECT_EQ(torn_in(off), old - 1 + part.find_last_not_of('\0') + 1);
      } else {
        EXPECT_EQ(torn_in(off), std::nullopt);
      }
    }
    EXPECT_EQ(torn_in(old_lines(1024 - record.size()) + record), std::nullopt);
    EXPECT_EQ(torn_in(record + record), std::nullopt);
    EXPECT_EQ(torn_in(record), std::nullopt);
  }
}

TEST(FindTornRecord, MidLineOnlyPastTheSubjectLine) {
  const std::string record = expected_record("MyMail");
  // A body that does not end in a line end; the record was appended right after it.
  const std::string body = "Text ohne Zeilenende";
  for (std::size_t kept = 1; kept < record.size(); ++kept) {
    SCOPED_TRACE(kept);
    // Without padding the file has 20 + kept bytes; with it, exactly 1024, which shows that a
    // boundary does not help a start in mid-line.
    for (const std::size_t pad : {std::size_t{0}, 1024 - body.size() - kept}) {
      const std::string file = std::string(pad, 'x') + body + record.substr(0, kept);
      const std::optional<std::size_t> expected =
          kept >= third_line(record) ? std::optional(pad + body.size()) : std::nullopt;
      EXPECT_EQ(torn_in(file), expected);
    }
  }
}

TEST(FindTornRecord, TheEarliestStartWins) {
  const std::string record = expected_record("MyMail");
  // Torn just after the "E" of the EDA line, and after the "E" of a board name that is one.
  const std::size_t eda = record.find("\r\nEDA") + 3;
  EXPECT_EQ(torn_in("Zeile\r\n" + record.substr(0, eda)), 7u);
  // The name's "E" at 7 + 5 = 12 is a later candidate than the record's own at 7. Ninety bytes
  // reach past the first two lines (8 + 41 = 49), so no boundary is needed.
  const std::string board_e = expected_record("E");
  EXPECT_EQ(torn_in("Zeile\r\n" + board_e.substr(0, 90)), 7u);
}

TEST(FindTornRecord, WhatAPowerLossLeaves) {
  const std::string record = expected_record(std::string(126, 'B'));  // 294 bytes
  const std::size_t size = record.size();
  const std::string zeros(size, '\0');
  struct Case {
    const char* name;
    // Its size is the expected start and sets where the tail ends: 1000 + 24 is 1024, 3900 + 196
    // is 4096. Tails of the full 294 bytes need no boundary.
    std::string old_bytes;
    std::string tail;
  };
  // clang-format off
  const Case cases[] = {
      {"zeros as long as the record", old_lines(1000), zeros},
      {"zeros up to a page boundary", old_lines(4000), zeros.substr(0, 96)},
      {"zeros, then the record's last part from a block boundary",
       old_lines(1000), zeros.substr(0, 24) + record.substr(24)},
      {"zeros, then the record's last page", old_lines(3900),
       zeros.substr(0, 196) + record.substr(196)},
      {"a part, then zeros", old_lines(1000), record.substr(0, 24) + zeros.substr(24)},
      {"a part ending at a page boundary", old_lines(3900), record.substr(0, 196)},
      {"a new buffer of zeros", "", zeros},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(torn_in(c.old_bytes + c.tail), c.old_bytes.size());
  }
}

// Zeros alone that end the file, up to a record's length, where the program's own cut (at an
// end mark, of a torn record) may have started: what a power loss leaves while it is flushed.
// They are taken from the first zero on, and only when the bytes before them are known.
TEST(FindTornRecord, ZerosAloneUpToARecordAreTaken) {
  const std::size_t longest = longest_record_size();
  struct Case {
    const char* name;
    std::string file;
    bool starts_file;
    std::optional<std::size_t> start;
  };
  const std::string lines = old_lines(700);
  // clang-format off
  const Case cases[] = {
      {"one zero at a line start", "EMP: OLD\r\n" + std::string(1, '\0'), true, 10},
      {"zeros after a line without its end", "Text" + std::string(52, '\0'), true,
       std::nullopt},
      {"zeros right after an end mark", "Text\x1a" + std::string(52, '\0'), true, 5},
      {"zeros after an end mark and part of its tail",
       "Text\x1a" + std::string(127, 'x') + std::string(52, '\0'), true, 132},
      {"zeros after an end mark too far before them",
       "Text\x1a" + std::string(128, 'x') + std::string(52, '\0'), true, std::nullopt},
      {"zeros after a whole record", expected_record("Alt") + std::string(20, '\0'), true,
       expected_record("Alt").size()},
      {"zeros as long as the longest record", lines + std::string(longest, '\0'), true,
       lines.size()},
      {"zeros longer than any record", lines + std::string(longest + 1, '\0'), true,
       std::nullopt},
      {"a file of zeros", std::string(30, '\0'), true, 0},
      {"zeros whose start is not read", std::string(30, '\0'), false, std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_torn_record(c.file, c.starts_file, c.file.size() + (c.starts_file ? 0 : 5000)),
              c.start);
  }
}

TEST(FindTornRecord, ForeignTailsAreNotTaken) {
  const std::string record = expected_record("MyMail");
  const auto changed = [&](std::string_view from, std::string_view to) {
    std::string bytes = record;
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
  };
  const std::string old = old_lines(700);
  // clang-format off
  const std::string tails[] = {
      "E",
      "EMP: Hallo",
      "EMP: /ANDERES/BRETT\r\n",
      "E" + std::string(3000, '\0'),
      "EMP:MyMail",
      "emp: MyMail\r\n",
      "EMP: \r\n",
      "EMP: " + std::string(256, 'B'),
      "EMP: My\nMail",
      changed("BET: Angelegt", "BET: Angelegt!"),
      changed("ABS: ", "ABS: x"),
      changed("19940305", "1994035"),
      changed("W+1", "W+2"),
      changed("MID: ", "MID: 1"),
      changed(" 749948\r\n", " 74994a\r\n"),
      changed(" 749948\r\n", " 123456789\r\n"),
      changed(" 749948\r\n", " \r\n"),
      changed("LEN: 25", "LEN: 26"),
      changed("\r\n\r\nPlease", "\r\nPlease"),
      record + "E",
  };
  // clang-format on
  for (const std::string& tail : tails) {
    SCOPED_TRACE(testing::PrintToString(tail.substr(0, 60)));
    EXPECT_EQ(torn_in(old + tail), std::nullopt);
    EXPECT_EQ(torn_in(old + tail.substr(0, tail.size() - 1)), std::nullopt);
  }
  // A start that the bytes read cannot show to be a line start.
  const std::string torn = record.substr(0, 30);
  EXPECT_EQ(find_torn_record(torn, false, 1024), std::nullopt);
  EXPECT_EQ(find_torn_record(torn, true, 1024), 0u);
}

}  // namespace
}  // namespace kalmorix
