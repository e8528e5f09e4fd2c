// The whole run: set-up, the main routine, and the stop that ends it.
#pragma once

#include "cp437.h"
#include "host.h"

namespace kalmorix {

// Runs the main routine on `host` and takes the stop it ends in; returns the exit status.
int run_program(Host& host, const TerminalCharset& charset);

enum class SetupFailure { out_of_memory, initialization };
// The end of a run that failed before the main routine: the process's set-up undone, the
// failure's text alone on standard output, with no line end before or after it. Returns the
// exit status.
int stop_on_setup_failure(Process& process, Screen& screen, SetupFailure failure);

}  // namespace kalmorix
