// The file system's ways to the process's wait (PosixSignals), until it is handed the signals
// as the screen, the keyboard and the clock are.
#pragma once

#include <chrono>

namespace kalmorix::posix_terminal {

// Waits until `fd` reports one of `events` (the revents are returned), `timeout_ms` passes
// (-1: never; 0 is returned) or the poll fails (-1 is returned), meeting the process's signals
// meanwhile as every wait does.
short wait_until_ready(int fd, short events, int timeout_ms);
// Waits for `length`, meeting the process's signals meanwhile.
void sleep_for(std::chrono::milliseconds length);

}  // namespace kalmorix::posix_terminal
