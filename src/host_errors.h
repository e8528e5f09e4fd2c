// The host's errno values mapped onto the program's failures, for every file operation.
#pragma once

#include "failures.h"

namespace kalmorix {

enum class FileOperation {
  open,        // opening an existing file, or a directory on the path
  create,      // creating the missing file in an existing directory
  lock,
  scan,        // positioning and reading for the end-mark scan
  reserve,
  write,
  sync,
  close,
};

FailureNumber failure_for_errno(int error, FileOperation operation);

}  // namespace kalmorix
