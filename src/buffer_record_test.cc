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


}  // namespace
}  // namespace kalmorix
