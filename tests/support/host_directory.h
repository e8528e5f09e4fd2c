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
  // From kWorkingDirectory, "." and a path (relative ones start at the temporary directory)
  // are opened by open_directory_at.
  int open_directory(Handle parent, const std::string& name, Handle& directory) override;
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

 private:
  std::string directory_;
};

// The directory at the absolute `path`, opened a component at a time from the root with
// PosixFileSystem::open_directory, so that each link on the way is judged by its rules.
int open_directory_at(PosixFileSystem& files, const std::string& path, Handle& directory);
// The calls that take an entry, on the entry at the absolute `path`: its directory opened by
// open_directory_at for the call and closed after it.
int open_at(PosixFileSystem& files, const std::string& path, OpenMode mode, Handle& handle);
int stat_at(PosixFileSystem& files, const std::string& path, FileInfo& info);

// The bytes of a host file; nullopt when it cannot be opened.
std::optional<std::string> read_host_file(const std::string& path);
// Replaces a host file with `bytes` and gives it `mode`; a failure fails the test.
void write_host_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);

}  // namespace kalmorix
