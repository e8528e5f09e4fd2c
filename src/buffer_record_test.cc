#include "buffer_record.h"

#include <gtest/gtest.h>

#include <string>

#include "build_settings.h"
#include "expected_record.h"

namespace kalmorix {
namespace {

TEST(ComposeRecord, NineLinesExactly) {
  const std::string expected =
      std::string("EMP: MyMail\r\n") + "BET: Angelegt von Kalmorix 1.1 by Tessu\r\n" +
      "ABS: " + SENDER_ADDRESS + "\r\n" + "EDA: 19940305120000W+1\r\n" + "MID: " + SENDER_NODE +
      " 749948\r\n" + "ROT:\r\n" + "LEN: 25\r\n" + "\r\n" + "Please delete me... |-]\r\n";
  EXPECT_EQ(expected_record("MyMail"), expected);
}

TEST(ComposeRecord, BoardNameBytesUnchangedOnOneLine) {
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

TEST(IsRecordPrefix, EveryStrictPrefixOfEveryFormAndNothingElse) {
  const std::string records[] = {
      compose_record("MyMail", kFakeStamp, "1"),
      compose_record(std::string(255, '\xAF'), "99991231120000W+1", "FFFFFFFF"),
      compose_record(std::string("a\x1A\0b", 4), kFakeStamp, "A0"),
  };
  for (const std::string& record : records) {
    EXPECT_FALSE(is_record_prefix(""));
    for (std::size_t length = 1; length < record.size(); ++length) {
      EXPECT_TRUE(is_record_prefix(record.substr(0, length))) << record.substr(0, length);
    }
    EXPECT_FALSE(is_record_prefix(record));  // whole: not cut short
    EXPECT_FALSE(is_record_prefix(record + "E"));
  }
  const std::string record = compose_record("MyMail", kFakeStamp, "1");
  const auto changed = [&](std::string_view from, std::string_view to) {
    std::string bytes = record;
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes.substr(0, bytes.size() - 3);
  };
  const std::string others[] = {
      "EMP:MyMail",                     // no blank
      "emp: MyMail\r\n",                // another case
      "EMP: \r\n",                      // no name
      "EMP: " + std::string(256, 'B'),  // a name too long
      "EMP: My\nMail",                  // a line end in the name
      "Zeile\r\n",
      changed("BET: Angelegt", "BET: Angelegt!"),  // another subject
      changed("ABS: ", "ABS: x"),                  // another sender
      changed("19940305", "1994035"),              // a stamp of another form
      changed("W+1", "W+2"),
      changed("MID: ", "MID: 1"),           // another node
      changed(" 1\r\n", " 1a\r\n"),         // lower-case hex
      changed(" 1\r\n", " 123456789\r\n"),  // nine digits
      changed(" 1\r\n", " \r\n"),           // no number
      changed("LEN: 25", "LEN: 26"),
      changed("\r\n\r\nPlease", "\r\nPlease"),  // no empty line
  };
  for (const std::string& bytes : others) {
    EXPECT_FALSE(is_record_prefix(bytes)) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace kalmorix
