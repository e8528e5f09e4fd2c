// The program's stops: the normal end, the failure stop and the break stop, the failure
// report, and the pause before the exit.
#pragma once

#include <cstdint>
#include <string>

#include "console.h"
#include "host.h"

namespace kalmorix {

// The calls of the main routine through which a failing operation can be reached.
enum class CallSite : std::uint8_t {
  read_command_tail,
  buffer_exists,
  print_warning,
  pause_for_key,
  discard_typeahead,
  print_instructions,
  read_line,
  write_buffer_record,
  print_confirmation,
  print_cancelled,
  print_usage,
  print_title,
};

// Where in the code a failure is reported from, as the report's "address SSSS:OOOO" gives it.
struct CodeAddress {
  std::uint16_t segment;
  std::uint16_t offset;
};

CodeAddress address_of(CallSite site);

inline constexpr char kModuleName[] = "KALMORIX";

// CR LF, the failure's text, " in module KALMORIX at address SSSS:OOOO", CR LF.
std::string failure_report(std::uint8_t failure_number, CodeAddress address);

enum class StopKind { normal_end, failure, brk };

class Termination {
 public:
  Termination(Console& console, Clock& clock, Process& process)
      : console_(console), clock_(clock), process_(process) {}

  // The failure stop: the report, then the stop sequence; the exit status becomes 255.
  int report_runtime_error(std::uint8_t failure_number, CallSite site);
  // The normal end.
  int end_program();
  // The break stop: typed-ahead keys dropped, "*Break*", then the stop sequence.
  int stop_on_break();

 private:
  // Shared by every stop; returns the exit status to hand to the host.
  int stop_program(StopKind kind);
  void pause_before_exit();

  Console& console_;
  Clock& clock_;
  Process& process_;
  std::uint8_t exit_status_ = 0;
};

}  // namespace kalmorix
