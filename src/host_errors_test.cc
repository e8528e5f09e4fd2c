#include "host_errors.h"

#include "host.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kalmorix {
namespace {

// Only the errno values whose failure depends on the operation; the rest is one row each in
// the table and would only restate it.
TEST(FailureForErrno, DependsOnTheOperation) {
  struct Case {
    int error;
    FileOperation operation;
    FailureNumber failure;
  };
  // clang-format off
  const Case cases[] = {
      {ENOENT, FileOperation::open, FailureNumber::path_not_found},
      {ENOENT, FileOperation::create, FailureNumber::file_not_found},
      {ENOENT, FileOperation::write, FailureNumber::device_io_error},
      {ENOTDIR, FileOperation::open, FailureNumber::path_not_found},
      {ENOTDIR, FileOperation::create, FailureNumber::path_not_found},
      {ENOSPC, FileOperation::create, FailureNumber::too_many_files},
      {EDQUOT, FileOperation::create, FailureNumber::too_many_files},
      {ENOSPC, FileOperation::reserve, FailureNumber::disk_full},
      {ENOSPC, FileOperation::write, FailureNumber::disk_full},
      {EDQUOT, FileOperation::sync, FailureNumber::disk_full},
      {ENOSPC, FileOperation::close, FailureNumber::disk_full},
      {EAGAIN, FileOperation::lock, FailureNumber::permission_denied},
      {EACCES, FileOperation::open, FailureNumber::path_file_access_error},
      // A refused entry (a shared directory's rules) is no access error; the host's own EPERM
      // (an immutable file) is one at every step.
      {kEntryRefused, FileOperation::open, FailureNumber::permission_denied},
      {kEntryRefused, FileOperation::create, FailureNumber::permission_denied},
      {EPERM, FileOperation::open, FailureNumber::path_file_access_error},
      {EPERM, FileOperation::create, FailureNumber::path_file_access_error},
      {EPERM, FileOperation::write, FailureNumber::path_file_access_error},
      {EAGAIN, FileOperation::write, FailureNumber::device_io_error},
      {ESPIPE, FileOperation::scan, FailureNumber::bad_record_number},
      {EINVAL, FileOperation::scan, FailureNumber::bad_record_number},
      {ESPIPE, FileOperation::write, FailureNumber::device_io_error},
      {EIO, FileOperation::scan, FailureNumber::device_io_error},
      {ENOMEDIUM, FileOperation::scan, FailureNumber::disk_not_ready},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(failure_for_errno(c.error, c.operation), c.failure)
        << "errno " << c.error << " operation " << static_cast<int>(c.operation);
  }
}

}  // namespace
}  // namespace kalmorix
