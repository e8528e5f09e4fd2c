// The whole run: set-up, the main routine, and the stop that ends it.
#pragma once

#include "cp437.h"
#include "host.h"

namespace kalmorix {

// Runs the main routine on `host` and takes the stop it ends in; returns the exit status.
int run_program(Host& host, const TerminalCharset& charset);

// Called once the record is on stable storage: the run has succeeded, so from here on the
// memory reserve is spent on finishing it (the confirmation) instead of on reporting a
// shortage, and a shortage that still comes ends the run normally.
void finish_on_the_memory_reserve();

enum class SetupFailure { out_of_memory, initialization };
// The end of a run that failed before the main routine: the process's set-up undone, the
// failure's text alone on standard output, with no line end before or after it. Returns the
// exit status.
int stop_on_setup_failure(Process& process, Screen& screen, SetupFailure failure);

}  // namespace kalmorix
