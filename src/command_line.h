// What the command line asks for, before the dialogue: the dialogue with its command tail,
// the usage text, or the program's version.
#pragma once

#include <string>
#include <vector>

namespace kalmorix {

struct CommandLine {
  enum class Request { dialogue, version };
  Request request = Request::dialogue;
  // The dialogue's arguments; none for the usage text.
  std::vector<std::string> arguments;
};

// Exactly "--help" as the only argument is the usage text (the dialogue without arguments),
// exactly "--version" the version. A first argument "--" is dropped, so that the rest is the
// command tail whatever it holds ("-- --help" names the buffer "--HELP"). Every other command
// line is the command tail as it stands.
CommandLine read_command_line(std::vector<std::string> arguments);

// "kalmorix 1.1" and a line end.
std::string version_text();

}  // namespace kalmorix
