// The Linux process: the command tail, the standard descriptors, and what start-up does to the
// process: the keyboard's terminal in its dialogue modes, the signals blocked for the whole
// run and met at its waits.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "posix_signals.h"
#include "posix_terminal.h"

namespace kalmorix {

// Opens each of the standard descriptors 0, 1 and 2 that is closed on /dev/null, so that no
// later file takes a standard number. Called before anything else opens a file; false when
// /dev/null cannot be opened.
bool open_closed_standard_descriptors();

// The status of descriptor `fd`; none when it is closed. Standard output's is read once, in
// main, for the screen and the file system: descriptor 1 keeps its open file for the run.
std::optional<struct stat> descriptor_status(int fd);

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
  // terminal, puts it into the dialogue's modes. False when the signals or the terminal cannot
  // be set up.
  bool set_up();
  PosixTerminal& terminal() { return terminal_; }
  PosixSignals& signals() { return signals_; }

  const std::vector<std::string>& arguments() const override { return arguments_; }
  void act_on_pending_signals() override { signals_.receive(); }
  void hold_termination_signals() override { signals_.hold(); }
  void release_termination_signals() override { signals_.release(); }
  void undo_setup() override;

 private:
  std::vector<std::string> arguments_;
  PosixTerminal terminal_;
  PosixSignals signals_{terminal_};
  bool undone_ = false;
};

}  // namespace kalmorix
