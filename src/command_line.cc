/*
 * Separates the program's own options from the dialogue's arguments and builds the version line.
 */
#include "command_line.h"

#include <utility>

#include "build_settings.h"

namespace kalmorix {

CommandLine read_command_line(std::vector<std::string> arguments) {
  CommandLine line;
  if (arguments.size() == 1 && arguments[0] == "--help") return line;
  if (arguments.size() == 1 && arguments[0] == "--version") {
    line.request = CommandLine::Request::version;
    return line;
  }
  // Only the first "--" goes: "-- --" leaves one, and "--" alone leaves no arguments, as "--help"
  // does.
  if (!arguments.empty() && arguments[0] == "--") arguments.erase(arguments.begin());
  line.arguments = std::move(arguments);
  return line;
}

std::string version_text() { return std::string("kalmorix ") + VERSION + "\n"; }

}  // namespace kalmorix
