// The append of one record to the buffer file: open or create, lock, end-mark scan,
// reservation, write, and the put-back when any step fails.
#pragma once

#include <chrono>
#include <string_view>

#include "file_names.h"
#include "host.h"
#include "message_stamp.h"

namespace kalmorix {

// How long another program's lock on the buffer file is waited out, and how often it is tried.
inline constexpr std::chrono::milliseconds kLockWait{3000};

// Appends one record for `board_name` to the buffer file that `buffer_name` names. Returns
// only after the record is complete on stable storage and the file is closed; otherwise
// raises the failure with the file as it was, less any part of a record that an earlier run
// was stopped in (a device cannot be put back; bytes that another program appended without
// the lock right after part of this run's record keep that part in place).
// Terminating signals are held back from the open to the close of a disk file; a device, which
// cannot be put back and may block for good, can be interrupted.
void write_buffer_record(std::string_view buffer_name, std::string_view board_name, Host& host,
                         RandomGenerator& generator);
// The same for a buffer that walk_buffer_path has found.
void write_buffer_record(const BufferPath& where, std::string_view board_name, Host& host,
                         RandomGenerator& generator);

}  // namespace kalmorix
