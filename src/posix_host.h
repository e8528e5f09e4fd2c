// The Linux host's screen, keyboard and clock: standard output and the keyboard's terminal,
// standard input, the clock, the calendar and the seed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cp437.h"
#include "host.h"
#include "posix_process.h"
#include "posix_signals.h"
#include "posix_terminal.h"

namespace kalmorix {

// The terminal's character set as the environment names it for character handling (LC_ALL,
// else LC_CTYPE, else LANG). A name that says UTF-8, C or POSIX is read as it stands; any
// other has its locale loaded for its character set, and LC_CTYPE is the C locale again after.
TerminalCharset terminal_charset_from_environment();

class PosixScreen final : public Screen {
 public:
  // `standard_output`: descriptor 1's status, none when it is closed.
  PosixScreen(PosixTerminal& terminal, PosixSignals& signals,
              const std::optional<struct stat>& standard_output = descriptor_status(STDOUT_FILENO));
  bool stdout_is_terminal() const override { return stdout_terminal_; }
  void write_stdout(std::string_view bytes) override;
  bool divert_stdout(StdoutRisk risk) override;
  void write_keyboard_terminal(std::string_view bytes) override;
  std::string cursor_shape_sequence(CursorShape shape) override;
  std::string keypad_sequence(bool application) override;
  void set_echo_row_end(std::string_view bytes) override;
  TerminalSize echo_terminal_size() override;
  bool echo_cursor_control() override;
  bool echo_terminal_rewraps() override;
  bool wait_until_stdout_read(std::chrono::milliseconds limit) override;

 private:
  PosixTerminal& tty_;  // the keyboard's terminal
  PosixSignals& signals_;
  bool stdout_terminal_ = false;
  std::optional<struct stat> stdout_status_;
  int output_fd_ = STDOUT_FILENO;  // elsewhere once diverted; -1: nowhere
  bool stdout_may_block_ = false;  // output_fd_ is a terminal, a pipe or a socket
};

class PosixKeyboard final : public Keyboard {
 public:
  // Takes what was typed before set-up changed the terminal's modes.
  PosixKeyboard(PosixTerminal& terminal, PosixSignals& signals);
  bool is_terminal() const override { return terminal_; }
  ReadResult read_byte(std::optional<std::chrono::milliseconds> timeout) override;
  bool byte_waiting() override;
  void wait_for_new_input(std::chrono::steady_clock::time_point deadline) override;
  void discard_input() override;
  std::optional<std::size_t> request_cursor_report() override;
  ReadResult read_answer_byte(std::chrono::milliseconds timeout) override;
  void clear_break() override;
  void set_prompt_mode(bool at_prompt) override;

 private:
  // Waits until `deadline`, until standard input can be read without blocking, input has
  // ended, a break request is pending or the screen has changed at the prompt; reads nothing
  // from it.
  enum class Wait { input, timed_out, end_of_input, break_request, screen_event };
  Wait wait(Deadline deadline);
  // One read of standard input into the queue; false (and ended) when it has ended.
  bool fill();
  // The queue's next byte, which must be there.
  ReadResult take_queued();

  PosixTerminal& tty_;
  PosixSignals& signals_;
  bool terminal_;
  // Redirected input that can be repositioned (a file), so that what follows the answer can be
  // given back.
  bool seekable_;
  bool ended_ = false;
  std::string queue_;
  std::size_t head_ = 0;
};

class PosixClock final : public Clock {
 public:
  explicit PosixClock(PosixSignals& signals) : signals_(signals) {}
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds length) override;
  Date local_date() override;
  std::uint32_t random_seed() override;

 private:
  PosixSignals& signals_;
};

}  // namespace kalmorix
