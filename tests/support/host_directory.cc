/*
 * Makes a temporary directory for the life of an object and sends relative names opened from the
 * working directory into it, while two free functions read and write host files by the exact paths
 * they are given.
 */
#include "host_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace kalmorix {

TemporaryDirectoryFileSystem::TemporaryDirectoryFileSystem() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kalmorixXXXXXX").string();
  // mkdtemp fills in the Xs in place, so `pattern` now holds the real name. On failure directory_
  // stays empty and the destructor removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
}

TemporaryDirectoryFileSystem::~TemporaryDirectoryFileSystem() {
  std::error_code ignored;
  if (!directory_.empty()) {
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(directory_, ignored);
  }
}

int TemporaryDirectoryFileSystem::open_directory(Handle parent, const std::string& name,
                                                 Handle& directory) {
  // Absolute names and names below another handle pass through unchanged.
  if (parent == kWorkingDirectory && !name.starts_with('/')) {
    return PosixFileSystem::open_directory(parent, path(name), directory);
  }
  return PosixFileSystem::open_directory(parent, name, directory);
}

std::optional<std::string> read_host_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return bytes;
}

void write_host_file(const std::string& path, const std::string& bytes, mode_t mode) {
  // The umask cuts this mode and an existing file ignores it, hence the chmod at the end.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

}  // namespace kalmorix
