// What the process set-up owns and the screen, the keyboard, the clock and the file system
// use: the signals met at every wait, the break request, the keyboard's terminal and its
// modes, the keys typed before set-up, the cursor shape to put back at the end.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kalmorix::posix_terminal {

// Writes every byte, retrying after a signal; a failed write to the screen is never
// reported. Async-signal-safe.
void write_all(int fd, const char* data, std::size_t size);

// The status of descriptor `fd`; none when it is closed. Standard output's is read once, in
// main, for the screen and the file system: descriptor 1 keeps its open file for the run.
std::optional<struct stat> descriptor_status(int fd);

// The signals the program meets (ending, SIGINT, SIGTSTP, SIGCONT, SIGWINCH) are blocked from
// set-up on and met at every wait. Acts on every pending one: an ending signal ends the process
// here (the terminal restored first), SIGINT makes the break request, SIGTSTP stops the program
// until it is continued, SIGCONT and SIGWINCH are kept as screen events. Never waits.
void receive_signals();

// The moment a wait ends. kNoDeadline: never; kAtOnce: it only looks, without waiting.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
inline constexpr Deadline kAtOnce = Deadline::min();
bool passed(Deadline deadline);

// The one wait of the program: until `fd` (-1: none) reports one of `events`, `deadline`
// passes or signals have been received (the caller looks at what they changed). Returns the
// revents of `fd`; 0 when it is not ready; -1 when the poll fails. While the Process holds the
// terminating signals, those are left pending; the others are met as always.
short wait(int fd, short events, Deadline deadline);
// The same until `fd` is ready or `timeout_ms` has passed (-1: never; 0 is returned).
short wait_until_ready(int fd, short events, int timeout_ms);
// Waits for `length` on the monotonic clock, receiving the signals meanwhile.
void sleep_for(std::chrono::milliseconds length);

// The break request: made by SIGINT (the interrupt key outside the prompt).
bool break_pending();
void clear_break();

// Whether set-up found standard input a terminal and put it into the dialogue modes.
bool keyboard_is_terminal();
// The keyboard's terminal opened for writing, for the echo and the cursor shape; -1 when
// standard input is no terminal.
int keyboard_out_fd();
// Keys typed before the terminal left its canonical mode, as the dialogue modes would have
// delivered them; empty after the first call.
std::string take_typed_before_setup();

// The dialogue modes with or without signals from the keyboard (without them at the prompt).
// No effect unless set-up put the terminal into the dialogue modes.
void set_prompt_mode(bool at_prompt);

// The bytes that end the echo's open row on the terminal `fd` when the program ends (see
// Screen::set_echo_row_end); longer ones than a cursor move and a line end are cut to their
// line end.
void set_row_end(int fd, std::string_view bytes);
// The terminal was resized at the prompt (SIGWINCH), the program went on after a stop
// (SIGCONT; only with the keyboard a terminal). take_screen_event takes what has happened
// since it was last called, a resumption before a resize; both are forgotten when the prompt
// mode begins or ends.
enum class ScreenEvent { none, resized, resumed };
bool screen_event_pending();
ScreenEvent take_screen_event();

// The keypad of the terminal `fd` goes into application mode, or back into numeric mode;
// while it is in application mode, restoring the terminal puts numeric mode back.
void keypad_changed(int fd, bool application);

// The cursor shape was changed on `fd`; `reset` (a string literal) puts it back when the
// terminal is restored.
void cursor_changed(int fd, const char* reset);

}  // namespace kalmorix::posix_terminal
