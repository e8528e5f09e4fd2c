// The keyboard's terminal: its dialogue modes, with or without signals from the keyboard, and
// what is put back when the program ends, stops or dies of a fault: the modes as found, the
// cursor shape, the echo's open row.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string_view>

namespace kalmorix {

// Writes every byte, retrying after a signal; a failed write to the screen is never
// reported. Async-signal-safe.
void write_all(int fd, const char* data, std::size_t size);

// The terminal was resized at the prompt, the program went on after a stop.
enum class ScreenEvent { none, resized, resumed };

class PosixTerminal {
 public:
  PosixTerminal() = default;
  PosixTerminal(const PosixTerminal&) = delete;
  PosixTerminal& operator=(const PosixTerminal&) = delete;

  // When standard input is a terminal, puts it into the dialogue modes and opens it for
  // writing. False when its modes cannot be set.
  bool set_up();
  // Whether set-up found standard input a terminal and put it into the dialogue modes.
  bool is_keyboard() const;
  // Whether the modes as found turned an Enter into LF: so came what was typed before set-up.
  bool enter_was_line_feed() const;
  // The keyboard's terminal opened for writing, for the echo and the cursor shape; -1 when
  // standard input is no terminal.
  int out_fd() const { return out_fd_; }

  // The dialogue modes with or without signals from the keyboard (without them at the prompt).
  // No effect unless set-up put the terminal into the dialogue modes.
  void set_prompt_mode(bool at_prompt);
  // SIGWINCH: kept as a screen event at the prompt.
  void resized();
  // However the program was stopped, the shell that brought it back may have set the terminal
  // as it likes it meanwhile: the dialogue modes again, and a screen event.
  void resumed();
  // take_screen_event takes what has happened since it was last called, a resumption before a
  // resize; both are forgotten when the prompt mode begins or ends.
  bool screen_event_pending() const { return resized_ || resumed_; }
  ScreenEvent take_screen_event();

  // The bytes that end the echo's open row on the terminal `fd` when the program ends (see
  // Screen::set_echo_row_end); longer ones than a cursor move and a line end are cut to their
  // line end.
  void set_row_end(int fd, std::string_view bytes);
  // The keypad of the terminal `fd` goes into application mode, or back into numeric mode;
  // while it is in application mode, restoring the terminal puts numeric mode back.
  void keypad_changed(int fd, bool application);
  // The cursor shape was changed on `fd`; `reset` (a string literal) puts it back when the
  // terminal is restored.
  void cursor_changed(int fd, const char* reset);
  // Puts back all that set-up and the dialogue changed, the echo's row ended first; once.
  void restore();

 private:
  // The dialogue modes as they stand: without signals from the keyboard at the prompt.
  termios current_dialogue_modes() const;

  termios dialogue_modes_{};
  bool at_prompt_ = false;
  bool resized_ = false;
  bool resumed_ = false;
  int out_fd_ = -1;
};

// Puts the terminal's modes, cursor shape and keypad back as found, and at the end (`at_end`) first
// ends the echo's row. Async-signal-safe, for the fault handlers too.
void restore_terminal(bool at_end);
// Ends the process by `signal_number` with its default action: the terminal as found, then the
// signal let through alone and raised.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace kalmorix
