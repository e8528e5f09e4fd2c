// A FileSystem that refuses every call with one errno (ENOSYS unless given) and has no working
// directory. Tests derive from it and override only the calls that the code under test makes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace kalmorix {

class RefusingFileSystem : public FileSystem {
 public:
  explicit RefusingFileSystem(int error = ENOSYS) : error_(error) {}

  std::optional<std::string> working_directory() override { return std::nullopt; }
  int open_directory(Handle, const std::string&, Handle&) override { return error_; }
  int list_directory(Handle, ListingReader&) override { return error_; }
  int stat(Handle, const std::string&, FileInfo&) override { return error_; }
  int open(Handle, const std::string&, OpenMode, Handle&) override { return error_; }
  int info(Handle, FileInfo&) override { return error_; }
  int lock(Handle, std::chrono::milliseconds) override { return error_; }
  int read_at(Handle, std::uint64_t, char*, std::size_t, std::size_t&) override { return error_; }
  int write_stream(Handle, const char*, std::size_t, std::size_t&) override { return error_; }
  int append(Handle, const char*, std::size_t, std::size_t&, std::uint64_t&) override {
    return error_;
  }
  int reserve(Handle, std::uint64_t, std::uint64_t) override { return error_; }
  int truncate(Handle, std::uint64_t) override { return error_; }
  std::uint64_t size_limit() override { return UINT64_MAX; }
  int sync(Handle) override { return error_; }
  int set_raw_output(Handle, bool) override { return error_; }
  int close(Handle) override { return error_; }

 private:
  int error_;
};

}  // namespace kalmorix
