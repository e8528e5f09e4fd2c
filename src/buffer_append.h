// The append of one record to the buffer file: open or create, lock, end-mark scan,
// reservation, write, and the put-back when any step fails.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_names.h"
#include "host.h"
#include "message_stamp.h"

namespace kalmorix {

// How long another program's lock on the buffer file is waited out, and how often it is tried.
inline constexpr std::chrono::milliseconds kLockWait{3000};
inline constexpr std::chrono::milliseconds kLockRetryInterval{50};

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

// Writes bytes to a disk file through a 512-byte output buffer: the buffer goes to the file
// when it is full and at flush, so fewer than 512 bytes take one write. Positioned at
// consecutive offsets, or appended at the file's end as the kernel finds it at each write. A
// failed write raises its failure; a short one raises "Disk full"; an appended part that does
// not follow the one before (another program appended between them) "Permission denied".
class BufferedFileWriter {
 public:
  static constexpr std::size_t kBufferSize = 512;

  BufferedFileWriter(FileSystem& files, Handle handle, std::uint64_t offset)
      : files_(files), handle_(handle), start_(offset), offset_(offset) {}
  // Appending.
  BufferedFileWriter(FileSystem& files, Handle handle)
      : files_(files), handle_(handle), appending_(true) {}
  void put(std::string_view bytes);
  void flush();

  // Where the bytes went, also after a failure: [start(), end()) when not scattered().
  std::uint64_t written() const { return written_; }
  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return offset_; }
  bool scattered() const { return scattered_; }

 private:
  void write_out();

  FileSystem& files_;
  Handle handle_;
  bool appending_ = false;
  std::uint64_t start_ = 0;   // where the first byte went
  std::uint64_t offset_ = 0;  // where the buffer's next byte goes (appending: went last)
  std::uint64_t written_ = 0;
  bool scattered_ = false;
  std::array<char, kBufferSize> buffer_{};
  std::size_t used_ = 0;
};

}  // namespace kalmorix
