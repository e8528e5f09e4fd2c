#include "termination.h"

#include <array>
#include <chrono>

#include "failures.h"
#include "number_text.h"

namespace kalmorix {

namespace {

// One segment for the main routine; each call in it has its own offset.
constexpr std::uint16_t kMainSegment = 0x1F3A;

constexpr std::array<std::pair<CallSite, std::uint16_t>, 12> kCallOffsets{{
    {CallSite::print_title, 0x0021},
    {CallSite::read_command_tail, 0x0038},
    {CallSite::print_usage, 0x0055},
    {CallSite::buffer_exists, 0x00A4},
    {CallSite::print_warning, 0x00C6},
    {CallSite::pause_for_key, 0x00E3},
    {CallSite::discard_typeahead, 0x00EB},
    {CallSite::print_instructions, 0x010E},
    {CallSite::read_line, 0x01B7},
    {CallSite::print_cancelled, 0x01D9},
    {CallSite::write_buffer_record, 0x0206},
    {CallSite::print_confirmation, 0x0231},
}};

constexpr char kExitPauseText[] = "Hit any key to return to system";

// The exit pause's short wait before the keyboard is emptied.
constexpr std::chrono::milliseconds kExitPauseSettle{100};

}  // namespace

CodeAddress address_of(CallSite site) {
  for (const auto& [call, offset] : kCallOffsets) {
    if (call == site) return {kMainSegment, offset};
  }
  return {kMainSegment, 0};
}

std::string failure_report(std::uint8_t failure_number, CodeAddress address) {
  std::string report = "\r\n";
  report += failure_text(failure_number);
  report += " in ";
  report += "module ";
  report += kModuleName;
  report += " at address ";
  append_number(report, address.segment, 16, 4);
  report += ':';
  append_number(report, address.offset, 16, 4);
  report += "\r\n";
  return report;
}

int Termination::report_runtime_error(std::uint8_t failure_number, CallSite site) {
  exit_status_ = 255;
  console_.write(failure_report(failure_number, address_of(site)));
  return stop_program(StopKind::failure);
}

int Termination::end_program() { return stop_program(StopKind::normal_end); }

int Termination::stop_on_break() {
  console_.discard_typeahead();
  console_.write("*Break*");
  return stop_program(StopKind::brk);
}

int Termination::stop_program(StopKind kind) {
  // Open files are closed (or put back) by their owners before a stop is reached. A signal
  // held while the record was written, or one that came after the last wait, ends the run
  // here, before the last output: neither a confirmation nor a report shows for a run it ended.
  process_.act_on_pending_signals();
  if (kind != StopKind::normal_end && !console_.stdin_redirected() &&
      !console_.stdout_redirected()) {
    pause_before_exit();
  }
  console_.flush();
  process_.undo_setup();
  return exit_status_;
}

void Termination::pause_before_exit() {
  console_.write("\r\n");
  console_.write(kExitPauseText);
  console_.flush();
  // A signal met in the pause ends the program: the shell's next text goes below the hint.
  console_.set_row_end_at_exit("\r\n");
  clock_.sleep_for(kExitPauseSettle);
  console_.discard_typeahead();
  console_.wait_for_any_key(kExitPauseText);
  console_.discard_typeahead();
  console_.set_row_end_at_exit("");
  console_.write("\r\n");
}

}  // namespace kalmorix
