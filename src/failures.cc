/*
 * Turns failure numbers into message texts through one constant table, and starts a failure by
 * throwing its number, which a catcher can pass back in as a byte to get the text.
 */
#include "failures.h"

#include <array>
#include <utility>

namespace kalmorix {

namespace {

// The size must equal the number of rows: a larger one would add rows of number 0 with an empty
// text, a smaller one does not compile.
constexpr std::array<std::pair<FailureNumber, std::string_view>, 18> kFailureTexts{{
    {FailureNumber::out_of_memory, "Out of memory"},
    {FailureNumber::out_of_string_space, "Out of string space"},
    {FailureNumber::device_timeout, "Device timeout"},
    {FailureNumber::device_fault, "Device fault"},
    {FailureNumber::out_of_paper, "Out of paper"},
    {FailureNumber::file_not_found, "File not found"},
    {FailureNumber::device_io_error, "Device I/O error"},
    {FailureNumber::disk_full, "Disk full"},
    {FailureNumber::input_past_end_of_file, "Input past end of file"},
    {FailureNumber::bad_record_number, "Bad record number"},
    {FailureNumber::bad_file_name, "Bad file name"},
    {FailureNumber::too_many_files, "Too many files"},
    {FailureNumber::device_unavailable, "Device unavailable"},
    {FailureNumber::permission_denied, "Permission denied"},
    {FailureNumber::disk_not_ready, "Disk not ready"},
    {FailureNumber::disk_media_error, "Disk-media error"},
    {FailureNumber::path_file_access_error, "Path/File access error"},
    {FailureNumber::path_not_found, "Path not found"},
}};

}  // namespace

// The view points into a string literal, so it stays valid for the whole run.
std::string_view failure_text(std::uint8_t number) {
  for (const auto& [failure, text] : kFailureTexts) {
    if (static_cast<std::uint8_t>(failure) == number) return text;
  }
  // For example, 54 matches no row and ends here, while 53 gives "File not found".
  return "Unprintable error";
}

// Functions such as list and enter end in this call without a return value, so it must not return.
void raise_failure(FailureNumber number) { throw Failure{number}; }

}  // namespace kalmorix
