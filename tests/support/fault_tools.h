// Host conditions for end-to-end fault tests: mounts, full disks, inode flags, a lock held by
// another process, and the binary started in the background so that a test can act on it
// while it runs. Most of these need root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run_binary.h"

namespace kalmorix {

bool running_as_root();

// The full path of a program found on PATH, or "" when there is none.
std::string find_tool(const std::string& name);

// Runs a program with its output discarded; its exit status, or -1 when it did not exit.
int run_tool(const std::vector<std::string>& arguments);

// Moves this process (and the children it starts later) into a mount namespace of its own, so
// that no mount of a test outlives the test process. Call before any thread starts; false when
// the host does not allow it (the mounts are then made, and removed, in the caller's namespace).
bool enter_private_mount_namespace();

// A file system mounted on a directory, unmounted when this goes out of scope. Each mount
// call returns "" on success, else the reason it could not be done.
class MountPoint {
 public:
  explicit MountPoint(std::string directory);
  ~MountPoint();
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // A tmpfs with mount options such as "size=64k" or "nr_inodes=4".
  std::string mount_tmpfs(const std::string& options);
  // `source` seen here read-only.
  std::string bind_read_only(const std::string& source);
  // A fresh ext2 file system of `kibibytes` in 1 KiB blocks, none reserved for root, kept in
  // the file `image` and mounted through a loop device. ext2 cannot reserve space ahead.
  std::string mount_ext2_image(const std::string& image, unsigned kibibytes);

 private:
  std::string path_;
  bool mounted_ = false;
};

// Writes zeros into a new file `path` until its file system has no byte left. Returns the
// errno that ended it (ENOSPC when the disk is full).
int fill_file_system(const std::string& path);

// The block size of the file system that holds `path` (the unit of its space).
std::uint64_t block_size_of(const std::string& path);

// Sets or clears inode flags (FS_IMMUTABLE_FL, FS_APPEND_FL) on `path`; 0 or the errno.
int change_inode_flags(const std::string& path, int flags, bool set);

// The kinds of lock another program may hold on the buffer.
enum class LockKind {
  ofd,    // an open-file-description write lock on the whole file, as another copy takes
  flock,  // an exclusive flock(2) lock, as flock(1) in a shell script takes
};

// A child process that holds a lock of `kind` on a file until it is killed.
class LockHolder {
 public:
  // Returns once the lock is taken; held() tells whether that worked.
  explicit LockHolder(const std::string& path, LockKind kind = LockKind::ofd);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  // SIGKILL: the kernel drops the lock with the process. Returns after it has been reaped.
  void kill_now();

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The binary (or a tracer in front of it) started in the background with standard output a
// pipe and standard input a pipe that either closes after the input or stays open.
class StartedBinary {
 public:
  StartedBinary(const RunOptions& options, bool keep_input_open);
  ~StartedBinary();
  StartedBinary(const StartedBinary&) = delete;
  StartedBinary& operator=(const StartedBinary&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal_number) const;
  // Reads standard output until it holds `text`; false when the time runs out or the output
  // ends first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  // Waits for the process `pid` to hold a descriptor on the file `path`.
  static bool wait_for_open_file(pid_t pid, const std::string& path,
                                 std::chrono::milliseconds limit);
  // Waits for the process `pid` to stand in the system call `number`.
  static bool wait_for_system_call(pid_t pid, long number, std::chrono::milliseconds limit);
  // The child of this process that runs `program` (the traced program when a tracer was
  // started: a tracer may start short-lived children of its own first).
  std::optional<pid_t> wait_for_child(const std::string& program,
                                      std::chrono::milliseconds limit) const;
  // Whether the process is still running (not yet ended; it is not reaped here).
  bool running() const;
  // Waits for the process to end, without reaping it.
  bool wait_for_end(std::chrono::milliseconds limit) const;
  // Closes standard input, reads the rest of the output and reaps the process.
  RunResult finish();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string output_text_;
  bool finished_ = false;
};

}  // namespace kalmorix
