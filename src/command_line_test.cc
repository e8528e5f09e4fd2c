/*
 * Checks which command lines count as options and which reach the dialogue unchanged, and pins the
 * version line.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalmorix {
namespace {

TEST(CommandLine, OnlyTheExactOptionsAreOptions) {
  using Request = CommandLine::Request;
  struct Case {
    std::vector<std::string> arguments;
    Request request;
    std::vector<std::string> dialogue_arguments;
  };
  // Near misses stand beside the exact options: another case, a trailing "=", a second argument or
  // a "--" that is not first must all leave the command tail untouched.
  const Case cases[] = {
      {{}, Request::dialogue, {}},
      {{"--help"}, Request::dialogue, {}},
      {{"--version"}, Request::version, {}},
      {{"puffer"}, Request::dialogue, {"puffer"}},
      // "--" keeps whatever follows a buffer name.
      {{"--", "--help"}, Request::dialogue, {"--help"}},
      {{"--", "--version"}, Request::dialogue, {"--version"}},
      {{"--", "--"}, Request::dialogue, {"--"}},
      {{"--"}, Request::dialogue, {}},
      {{"--", "a", "b"}, Request::dialogue, {"a", "b"}},
      // Anything else is the command tail as it stands.
      {{"--help", "puffer"}, Request::dialogue, {"--help", "puffer"}},
      {{"puffer", "--version"}, Request::dialogue, {"puffer", "--version"}},
      {{"puffer", "--"}, Request::dialogue, {"puffer", "--"}},
      {{"-h"}, Request::dialogue, {"-h"}},
      {{"--HELP"}, Request::dialogue, {"--HELP"}},
      {{"--help="}, Request::dialogue, {"--help="}},
      {{"-"}, Request::dialogue, {"-"}},
  };
  for (const Case& c : cases) {
    // The arguments are passed by value, so the case keeps its own list for the message printed on
    // a failure.
    const CommandLine line = read_command_line(c.arguments);
    EXPECT_EQ(line.request, c.request) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(line.arguments, c.dialogue_arguments) << ::testing::PrintToString(c.arguments);
  }
}

TEST(CommandLine, VersionTextNamesTheProgramAndItsVersion) {
  // The number is written out, so a new VERSION in the build settings fails here until this text
  // is changed too.
  EXPECT_EQ(version_text(), "kalmorix 1.1\n");
}

}  // namespace
}  // namespace kalmorix
