// The Linux host: standard output, the keyboard's terminal and its modes, the break key and
// the terminating signals, the clock, the calendar and the seed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace kalmorix {

// What start-up does to the process, undone by undo_setup and by a terminating signal:
// the keyboard's terminal in its dialogue modes, the signal handlers.
class PosixProcess final : public Process {
 public:
  explicit PosixProcess(std::vector<std::string> arguments);
  ~PosixProcess() override;
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;

  // Installs the signal handlers and, when standard input is a terminal, puts it into the
  // dialogue's modes. False when the terminal cannot be set up.
  bool set_up();

  const std::vector<std::string>& arguments() const override { return arguments_; }
  void hold_termination_signals() override;
  void release_termination_signals() override;
  void undo_setup() override;

 private:
  std::vector<std::string> arguments_;
};

class PosixScreen final : public Screen {
 public:
  PosixScreen();
  bool stdout_is_terminal() const override { return stdout_terminal_; }
  void write_stdout(std::string_view bytes) override;
  void write_keyboard_terminal(std::string_view bytes) override;
  std::string cursor_shape_sequence(CursorShape shape) override;

 private:
  bool stdout_terminal_;
};

class PosixKeyboard final : public Keyboard {
 public:
  PosixKeyboard();
  bool is_terminal() const override { return terminal_; }
  ReadResult read_byte(std::optional<std::chrono::milliseconds> timeout) override;
  bool byte_waiting() override;
  void wait_for_new_input(std::chrono::steady_clock::time_point deadline) override;
  void discard_input() override;
  bool break_pending() override;
  void clear_break() override;
  void set_prompt_mode(bool at_prompt) override;

 private:
  // Waits up to `timeout_ms` (-1: forever) for input or a break request; reads what
  // arrived into the queue. False on timeout, end of input or a break request.
  enum class Wait { input, timed_out, end_of_input, break_request };
  Wait wait(int timeout_ms);
  bool fill_from_terminal();

  bool terminal_;
  bool ended_ = false;
  std::string queue_;
  std::size_t head_ = 0;
};

class PosixClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds length) override;
  Date local_date() override;
  std::uint32_t random_seed() override;
};

}  // namespace kalmorix
