// Failure numbers, their texts, and the exception that carries a failure to the stop.
#pragma once

#include <cstdint>
#include <string_view>

namespace kalmorix {

enum class FailureNumber : std::uint8_t {
  device_timeout = 24,
  device_fault = 25,
  out_of_paper = 27,
  out_of_memory = 7,
  out_of_string_space = 14,
  file_not_found = 53,
  device_io_error = 57,
  disk_full = 61,
  input_past_end_of_file = 62,
  bad_record_number = 63,
  bad_file_name = 64,
  too_many_files = 67,
  device_unavailable = 68,
  permission_denied = 70,
  disk_not_ready = 71,
  disk_media_error = 72,
  path_file_access_error = 75,
  path_not_found = 76,
};

// The text of a failure number, in code page 437; "Unprintable error" for a number without one.
std::string_view failure_text(std::uint8_t number);

// Thrown by a failing step; the main routine hands it to the failure stop. A step never
// returns an error to its caller.
struct Failure {
  FailureNumber number;
};

[[noreturn]] void raise_failure(FailureNumber number);

}  // namespace kalmorix
