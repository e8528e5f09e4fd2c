// The host's errno values mapped onto the program's failures, for every file operation.
#pragma once

#include "failures.h"

namespace kalmorix {

enum class FileOperation {
  open,    // opening an existing file, or a directory on the path
  create,  // creating the missing file in an existing directory
  lock,
  scan,  // positioning and reading for the end-mark scan
  reserve,
  write,
  sync,
  close,
};

// The failure for the errno of a host call made during `operation`. EIO and any errno without
// a row give "Device I/O error", except at the end-mark scan, where they are a failed
// positioning: "Bad record number".
FailureNumber failure_for_errno(int error, FileOperation operation);

}  // namespace kalmorix
