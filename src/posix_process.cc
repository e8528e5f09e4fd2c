#include "posix_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kalmorix {

bool open_closed_standard_descriptors() {
  // One poll asks after all three: a closed descriptor comes back as POLLNVAL.
  pollfd standard[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  while (::poll(standard, 3, 0) < 0) {
    if (errno != EINTR && errno != EAGAIN) return false;
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if ((standard[fd].revents & POLLNVAL) == 0) continue;
    // The lowest free number: this one, as those below it are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

std::optional<struct stat> descriptor_status(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status;
}

PosixProcess::~PosixProcess() { undo_setup(); }

bool PosixProcess::set_up() { return signals_.set_up() && terminal_.set_up(); }

void PosixProcess::undo_setup() {
  if (undone_) return;
  undone_ = true;
  terminal_.restore();
}

}  // namespace kalmorix
