// Tests on the host's own file system: a PosixFileSystem in a fresh temporary directory, and
// whole-file reads and writes that go around it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "posix_file_system.h"

namespace kalmorix {

// A PosixFileSystem whose working directory is a fresh temporary directory, removed with all
// it holds when the object goes.
class TemporaryDirectoryFileSystem : public PosixFileSystem {
 public:
  TemporaryDirectoryFileSystem();
  ~TemporaryDirectoryFileSystem() override;
  std::optional<std::string> working_directory() override { return directory_; }
  // Names that start at the working directory start at the temporary directory.
  int open_directory(Handle parent, const std::string& name, Handle& directory) override;
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

 private:
  std::string directory_;
};

// The bytes of a host file; nullopt when it cannot be opened.
std::optional<std::string> read_host_file(const std::string& path);
// Replaces a host file with `bytes` and gives it `mode`; a failure fails the test.
void write_host_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);

}  // namespace kalmorix
