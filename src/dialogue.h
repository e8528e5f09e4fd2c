// The main routine and every text of the dialogue.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "host.h"
#include "message_stamp.h"
#include "termination.h"

namespace kalmorix {

// The buffer's name from the arguments, joined with blanks as a command tail: leading blanks
// skipped, a-z upper-cased, ended by a CR or NUL, every other byte as it is.
std::string read_command_tail(const std::vector<std::string>& arguments);

// The main flow, up to the normal end, where it returns. A failing step throws its Failure and
// a break request BreakRequest; `site` names the call that was under way.
void run_dialogue(Console& console, Host& host, RandomGenerator& generator, CallSite& site);

// The texts, in code page 437; an empty text is an empty line.
namespace texts {
std::span<const std::string_view> usage();
std::span<const std::string_view> warning();
std::span<const std::string_view> instructions();
}  // namespace texts

}  // namespace kalmorix
