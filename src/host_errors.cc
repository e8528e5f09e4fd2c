#include "host_errors.h"

#include <cerrno>

#include "host.h"

namespace kalmorix {

namespace {

using Operations = unsigned;

constexpr Operations bit(FileOperation operation) { return 1u << static_cast<unsigned>(operation); }

constexpr Operations kAnyOperation = ~0u;

struct ErrnoRow {
  int error;
  Operations operations;
  FailureNumber failure;
};

// The first row that matches both the errno and the operation wins, so the rows that hold for
// one operation only come before the general ones.
constexpr ErrnoRow kErrnoRows[] = {
    // Another open file description holds the lock.
    {EAGAIN, bit(FileOperation::lock), FailureNumber::permission_denied},
    // At the open a missing entry is a missing directory on the path: the caller creates a
    // missing file itself. Creating in an existing directory that vanished is "not found".
    {ENOENT, bit(FileOperation::open), FailureNumber::path_not_found},
    {ENOENT, bit(FileOperation::create), FailureNumber::file_not_found},
    {ENOTDIR, bit(FileOperation::open) | bit(FileOperation::create), FailureNumber::path_not_found},
    // The rules of a shared directory refuse another user's entry, and a file that replaced
    // the buffer by another kind of entry is not the buffer.
    {kEntryRefused, kAnyOperation, FailureNumber::permission_denied},
    // No room for a new directory entry is "too many files"; no room for data is "disk full".
    {ENOSPC, bit(FileOperation::create), FailureNumber::too_many_files},
    {EDQUOT, bit(FileOperation::create), FailureNumber::too_many_files},
    {ENOSPC, kAnyOperation, FailureNumber::disk_full},
    {EDQUOT, kAnyOperation, FailureNumber::disk_full},
    {EFBIG, kAnyOperation, FailureNumber::disk_full},
    {EACCES, kAnyOperation, FailureNumber::path_file_access_error},
    {EPERM, kAnyOperation, FailureNumber::path_file_access_error},
    {EISDIR, kAnyOperation, FailureNumber::path_file_access_error},
    {ELOOP, kAnyOperation, FailureNumber::path_file_access_error},
    {ETXTBSY, kAnyOperation, FailureNumber::path_file_access_error},
    {EMFILE, kAnyOperation, FailureNumber::too_many_files},
    {ENFILE, kAnyOperation, FailureNumber::too_many_files},
    {EROFS, kAnyOperation, FailureNumber::permission_denied},
    {ENAMETOOLONG, kAnyOperation, FailureNumber::bad_file_name},
    {ENXIO, kAnyOperation, FailureNumber::device_unavailable},
    {ENODEV, kAnyOperation, FailureNumber::device_unavailable},
    {ENOMEDIUM, kAnyOperation, FailureNumber::disk_not_ready},
    {EMEDIUMTYPE, kAnyOperation, FailureNumber::disk_media_error},
    {ETIMEDOUT, kAnyOperation, FailureNumber::device_timeout},
    {ENOMEM, kAnyOperation, FailureNumber::out_of_memory},
    {EIO, kAnyOperation, FailureNumber::device_io_error},
};

}  // namespace

FailureNumber failure_for_errno(int error, FileOperation operation) {
  for (const ErrnoRow& row : kErrnoRows) {
    if (row.error == error && (row.operations & bit(operation)) != 0) return row.failure;
  }
  // Of the end-mark scan's failures, all but the device conditions above are failures to
  // position in the file (ESPIPE, EINVAL, EOVERFLOW).
  if (operation == FileOperation::scan) return FailureNumber::bad_record_number;
  return FailureNumber::device_io_error;
}

}  // namespace kalmorix
