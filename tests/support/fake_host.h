// Fakes of the screen, keyboard, clock and process for in-process tests of the dialogue.
// Time is virtual: it moves only when the code under test waits or sleeps.
//
//   FakeHost host({"puffer"});
//   host.keyboard.type("MyMail\r");                          // waiting before the run
//   host.keyboard.type_at(std::chrono::seconds(1), "x");     // arrives one second in
//   int status = host.run();
//   EXPECT_EQ(host.screen.stdout_bytes, "...");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "host.h"

namespace kalmorix {

class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds length) override { now_ += length; }
  Date local_date() override { return date; }
  std::uint32_t random_seed() override { return seed; }

  void advance_to(std::chrono::steady_clock::time_point t) {
    if (t > now_) now_ = t;
  }
  std::chrono::nanoseconds elapsed() const { return now_ - start_; }
  std::chrono::steady_clock::time_point start() const { return start_; }

  Date date{1994, 3, 5};
  std::uint32_t seed = 0;

 private:
  std::chrono::steady_clock::time_point start_{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point now_{start_};
};

class FakeScreen : public Screen {
 public:
  bool stdout_is_terminal() const override { return stdout_terminal; }
  void write_stdout(std::string_view bytes) override {
    (diverted ? stderr_bytes : stdout_bytes).append(bytes);
  }
  // What standard error or the terminal would get is kept in stderr_bytes.
  bool divert_stdout(StdoutRisk risk) override {
    if (risk == StdoutRisk::maybe_buffer && !stdout_file) return false;
    diverted = true;
    return true;
  }
  void write_keyboard_terminal(std::string_view bytes) override {
    keyboard_terminal_bytes.append(bytes);
  }
  std::string cursor_shape_sequence(CursorShape shape) override {
    return shape == CursorShape::underline ? "<U>" : "<B>";
  }
  TerminalSize echo_terminal_size() override { return size; }
  bool echo_cursor_control() override { return cursor_control; }
  bool echo_terminal_rewraps() override { return rewraps; }
  bool wait_until_stdout_read(std::chrono::milliseconds) override { return stdout_pipe; }

  bool stdout_terminal = false;
  TerminalSize size;  // unknown unless a test sets it
  bool cursor_control = true;
  bool rewraps = false;
  bool stdout_pipe = false;
  bool stdout_file = false;  // standard output is a regular file
  std::string stdout_bytes;
  bool diverted = false;
  std::string stderr_bytes;  // what went to standard error once diverted
  std::string keyboard_terminal_bytes;
};

// Input events arrive at virtual times; bytes typed "before the run" arrive at time zero.
class FakeKeyboard : public Keyboard {
 public:
  explicit FakeKeyboard(FakeClock& clock) : clock_(clock) {}

  void type(std::string_view bytes) { type_at(std::chrono::milliseconds(0), bytes); }
  void type_at(std::chrono::milliseconds at, std::string_view bytes);
  // A break request (the interrupt key outside the prompt, or SIGINT) at a virtual time.
  void break_at(std::chrono::milliseconds at);
  // The terminal resized to `size` on `screen` at a virtual time; the program going on after
  // a stop.
  void resize_at(std::chrono::milliseconds at, FakeScreen& screen, TerminalSize size);
  void resume_at(std::chrono::milliseconds at);

  bool is_terminal() const override { return terminal; }
  ReadResult read_byte(std::optional<std::chrono::milliseconds> timeout) override;
  bool byte_waiting() override;
  void wait_for_new_input(std::chrono::steady_clock::time_point deadline) override;
  void discard_input() override;
  void clear_break() override { break_pending_ = false; }
  // The terminal answers at once with the report `report` gives and its device attributes;
  // nullopt: it sends the attributes when `attributes_without_report`, else nothing.
  std::optional<std::size_t> request_cursor_report() override;
  ReadResult read_answer_byte(std::chrono::milliseconds timeout) override;
  void set_prompt_mode(bool at_prompt) override { prompt_mode_log.push_back(at_prompt); }

  bool terminal = false;
  // A terminal that answers at once, the cursor in column 1, unless a test says otherwise.
  std::function<std::optional<TerminalPosition>()> report = [] {
    return std::optional<TerminalPosition>(TerminalPosition{1, 1});
  };
  bool attributes_without_report = false;
  int reports_asked = 0;
  std::vector<bool> prompt_mode_log;
  std::string discarded;       // every byte dropped by discard_input
  std::size_t bytes_read = 0;  // every byte read_byte has taken

 private:
  struct Event {
    std::chrono::steady_clock::time_point at;
    std::optional<std::uint8_t> byte;               // nullopt: the `status` below
    ReadStatus status = ReadStatus::break_request;  // or resized, resumed
    FakeScreen* screen = nullptr;                   // resized: where, and to what
    TerminalSize size;
  };
  void insert(Event event);
  // Moves every event due by now into the queue (or the break flag, or the screen events).
  void deliver();

  FakeClock& clock_;
  std::deque<Event> events_;  // ordered by time
  std::deque<std::uint8_t> queue_;
  bool break_pending_ = false;
  std::deque<ReadStatus> screen_events_;
};

class FakeProcess : public Process {
 public:
  const std::vector<std::string>& arguments() const override { return args; }
  void hold_termination_signals() override {
    ++holds;
    held = true;
  }
  void release_termination_signals() override { held = false; }
  void undo_setup() override { ++undo_count; }

  std::vector<std::string> args;
  int holds = 0;
  bool held = false;
  int undo_count = 0;
};

// Everything wired together, with an in-memory file system whose working directory is /xp.
struct FakeHost {
  explicit FakeHost(std::vector<std::string> arguments);
  // Runs the program in the UTF-8 character set; returns its exit status.
  int run();

  FakeFileSystem files;
  FakeScreen screen;
  FakeClock clock;
  FakeKeyboard keyboard{clock};
  FakeProcess process;
  Host host{files, screen, keyboard, clock, process};
};

}  // namespace kalmorix
