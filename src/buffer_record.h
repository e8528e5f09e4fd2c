// The nine-line message record and its append to the buffer file.
#pragma once

#include <string>
#include <string_view>

#include "message_stamp.h"
#include "platform.h"

namespace kalmorix {

// The record's bytes, CR LF after every line.
std::string compose_record(std::string_view board_name, std::string_view creation_stamp,
                           std::string_view message_number);

// Appends one record for `board_name` to the buffer file that `buffer_name` names. Returns
// only after the record is complete on stable storage and the file is closed; otherwise
// raises the failure with the file exactly as it was (a device cannot be put back).
// Terminating signals are held back from the open to the close.
void write_buffer_record(std::string_view buffer_name, std::string_view board_name, Host& host,
                         RandomGenerator& generator);

}  // namespace kalmorix
