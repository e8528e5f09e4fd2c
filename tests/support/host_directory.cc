/*
 * Gives file system tests a temporary directory that acts as the working directory, plus helpers
 * that reach host entries by absolute path. Names opened from the working directory become
 * absolute paths, which are cut into components and walked from the root, one directory handle at
 * a time. The entry helpers stop that walk one component early and pass the last name to their
 * call. The whole-file read and write use plain system calls instead.
 */
#include "host_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kalmorix {

TemporaryDirectoryFileSystem::TemporaryDirectoryFileSystem() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kalmorixXXXXXX").string();
  // mkdtemp fills in the X's in place. On failure directory_ stays empty, which the destructor
  // takes as nothing to remove.
  if (mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
}

TemporaryDirectoryFileSystem::~TemporaryDirectoryFileSystem() {
  std::error_code ignored;
  if (!directory_.empty()) {
    // A test may have taken write or search permission from the directory, which would keep an
    // ordinary user from emptying it.
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(directory_, ignored);
  }
}

int TemporaryDirectoryFileSystem::open_directory(Handle parent, const std::string& name,
                                                 Handle& directory) {
  if (parent != kWorkingDirectory || name == "/") {
    return PosixFileSystem::open_directory(parent, name, directory);
  }
  return open_directory_at(*this, name.starts_with('/') ? name : path(name), directory);
}

namespace {

// Empty and "." components are dropped, so "/a//b/./c" gives a, b, c, while ".." is kept and
// opened like a name.
std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  return components;
}

// On failure the handles opened here are closed already, so the caller must not close `directory`.
// The qualified calls bypass the override in TemporaryDirectoryFileSystem, which itself comes
// here.
int walk_to(PosixFileSystem& files, const std::vector<std::string>& components, std::size_t count,
            Handle& directory) {
  if (const int error = files.PosixFileSystem::open_directory(kWorkingDirectory, "/", directory);
      error != 0) {
    return error;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Handle next = -1;
    const int error = files.PosixFileSystem::open_directory(directory, components[i], next);
    files.close(directory);
    if (error != 0) return error;
    directory = next;
  }
  return 0;
}

template <typename Call>
int at_entry(PosixFileSystem& files, const std::string& path, Call call) {
  const std::vector<std::string> components = components_of(path);
  // "/" has no entry name, and size() - 1 below would wrap around on an empty list.
  if (components.empty()) return EINVAL;
  Handle directory = -1;
  if (const int error = walk_to(files, components, components.size() - 1, directory); error != 0) {
    return error;
  }
  const int error = call(directory, components.back());
  files.close(directory);
  return error;
}

}  // namespace

int open_directory_at(PosixFileSystem& files, const std::string& path, Handle& directory) {
  const std::vector<std::string> components = components_of(path);
  return walk_to(files, components, components.size(), directory);
}

int open_at(PosixFileSystem& files, const std::string& path, OpenMode mode, Handle& handle) {
  return at_entry(files, path, [&](Handle directory, const std::string& name) {
    return files.open(directory, name, mode, handle);
  });
}

int stat_at(PosixFileSystem& files, const std::string& path, FileInfo& info) {
  return at_entry(files, path, [&](Handle directory, const std::string& name) {
    return files.stat(directory, name, info);
  });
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

// The final chmod is needed because open applies `mode` only to a file it creates, and then less
// the umask.
void write_host_file(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

}  // namespace kalmorix
