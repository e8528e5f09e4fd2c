// The whole run: set-up, the main routine, and the stop that ends it.
#pragma once

#include <string_view>

#include "cp437.h"
#include "platform.h"

namespace kalmorix {

// Runs the main routine on `host` and takes the stop it ends in; returns the exit status.
int run_program(Host& host, const TerminalCharset& charset);

enum class SetupFailure { out_of_memory, initialization };
// A failure before the main routine is reported by its text alone, with no line end before
// or after it.
std::string_view setup_failure_text(SetupFailure failure);
inline constexpr int kSetupFailureStatus = 255;

// Runs the program on the Linux host; returns the exit status.
int run_on_host(int argc, char** argv);

}  // namespace kalmorix
