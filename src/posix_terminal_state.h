// What the process set-up and its signal handlers own and the screen and the keyboard use:
// the break request, the keyboard's terminal and its modes, the keys typed before set-up,
// the cursor shape to put back at the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalmorix::posix_terminal {

// Writes every byte, retrying after a signal; a failed write to the screen is never
// reported. Async-signal-safe.
void write_all(int fd, const char* data, std::size_t size);

// The break request: set by SIGINT (the interrupt key outside the prompt).
bool break_pending();
void clear_break();
// Readable when SIGINT has arrived, so that a poll on it ends; -1 before set-up.
int break_wake_fd();
// Takes the bytes that made break_wake_fd readable.
void drain_break_wake();

// The keyboard's terminal opened for writing, for the echo and the cursor shape; -1 when
// standard input is no terminal.
int keyboard_out_fd();
// Keys typed before the terminal left its canonical mode, as the dialogue modes would have
// delivered them; empty after the first call.
std::string take_typed_before_setup();

// The dialogue modes with or without signals from the keyboard (without them at the prompt).
// No effect unless set-up put the terminal into the dialogue modes.
void set_prompt_mode(bool at_prompt);

// The bytes that end the keyboard terminal's open row when the program ends (see
// Screen::set_keyboard_terminal_row_end); longer ones than a cursor move and a line end are
// cut to their line end.
void set_row_end(std::string_view bytes);
// At the prompt: the terminal was resized (SIGWINCH), the program went on after a stop
// (SIGCONT). Each also makes break_wake_fd readable. take_screen_event takes what has
// happened since it was last called, a resumption before a resize; both are forgotten when
// the prompt mode begins or ends.
enum class ScreenEvent { none, resized, resumed };
bool screen_event_pending();
ScreenEvent take_screen_event();

// The cursor shape was changed on `fd`; `reset` (a string literal) puts it back when the
// terminal is restored.
void cursor_changed(int fd, const char* reset);

}  // namespace kalmorix::posix_terminal
