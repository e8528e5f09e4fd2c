// The Linux process: the command tail, the keyboard's terminal in its dialogue modes, the
// break key and the signals, blocked for the whole run and met at its waits.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host.h"

namespace kalmorix {

// Opens each of the standard descriptors 0, 1 and 2 that is closed on /dev/null, so that no
// later file takes a standard number. Called before anything else opens a file; false when
// /dev/null cannot be opened.
bool open_closed_standard_descriptors();

// What start-up does to the process, undone by undo_setup and by a terminating signal:
// the keyboard's terminal in its dialogue modes, the signals blocked and read from a signal
// descriptor, and, once the terminal has been changed, the handlers for the faults.
class PosixProcess final : public Process {
 public:
  PosixProcess() = default;
  ~PosixProcess() override;
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;

  void set_arguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  // Blocks the signals the program meets at its waits and, when standard input is a
  // terminal, puts it into the dialogue's modes and takes what was typed before. False when the
  // signals or the terminal cannot be set up.
  bool set_up();

  const std::vector<std::string>& arguments() const override { return arguments_; }
  void act_on_pending_signals() override;
  void hold_termination_signals() override;
  void release_termination_signals() override;
  void undo_setup() override;

 private:
  std::vector<std::string> arguments_;
  bool undone_ = false;
};

}  // namespace kalmorix
