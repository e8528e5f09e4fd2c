// Prints what one append of a record costs on the file system of a directory, through the
// program's own append on the host's file system, for a new buffer and for existing ones:
// plain, ending in an end mark, ending in a record that an earlier run left unfinished, and
// ending in zeros (what a power loss leaves, and the torn-record check's dearest case).
//
//   append_cost [--rounds N] [--dir DIR]      DIR defaults to the current directory
//
// KALMORIX_BENCH_ROUNDS in the environment, when set, is the number of rounds whatever
// --rounds says.
//
// Each round writes the old buffer afresh and flushes it before the timed append, so the
// append pays only for itself. No pass or fail: the figures are for reading.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "buffer_append.h"
#include "buffer_record.h"
#include "failures.h"
#include "message_stamp.h"
#include "posix_file_system.h"
#include "posix_host.h"
#include "posix_process.h"

namespace kalmorix {
namespace {

constexpr char kBuffer[] = "PUFFER";

struct Case {
  const char* name;
  std::optional<std::string> old_bytes;  // nullopt: no buffer before the append
};

void write_old(const std::string& bytes) {
  const int fd = ::open(kBuffer, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fdatasync(fd) != 0) {
    std::perror("append_cost: old buffer");
    std::exit(1);
  }
  ::close(fd);
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, index)];
}

int run(int argc, char** argv) {
  int rounds = 200;
  const char* directory = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) directory = argv[i + 1];
  }
  if (const char* forced = std::getenv("KALMORIX_BENCH_ROUNDS"); forced != nullptr && *forced) {
    rounds = std::max(1, std::atoi(forced));
  }
  if (::chdir(directory) != 0) {
    std::perror("append_cost: --dir");
    return 1;
  }
  if (::access(kBuffer, F_OK) == 0) {
    std::fprintf(stderr, "append_cost: %s/%s exists; give an empty directory\n", directory,
                 kBuffer);
    return 1;
  }

  std::string records;
  while (records.size() < 3900) records += compose_record("Alt", "19940305120000W+1", "1A2B3C");
  const std::string torn = compose_record("Halb", "19940305120000W+1", "1").substr(0, 60);
  const Case cases[] = {
      {"new buffer", std::nullopt},
      {"existing buffer", records},
      {"existing, end mark", records + "\x1A"},
      {"existing, record cut short", records + torn},
      // Zeros after a line end are a torn record; after a line without its end every one of
      // them is a start that the torn-record check has to rule out.
      {"existing, ending in zeros", records + std::string(longest_record_size() - 1, '\0')},
      {"existing, zeros mid-line", records + "x" + std::string(longest_record_size() - 1, '\0')},
  };

  PosixFileSystem files;
  PosixProcess process;
  PosixScreen screen(process.terminal(), process.signals());
  PosixKeyboard keyboard(process.terminal(), process.signals());
  PosixClock clock(process.signals());
  Host host{files, screen, keyboard, clock, process};
  RandomGenerator generator(clock.random_seed());

  std::printf("%d rounds per case, buffer %s/%s (%zu old bytes where it exists)\n", rounds,
              directory, kBuffer, records.size());
  std::printf("%-30s %10s %10s %10s\n", "case", "median ms", "p10", "p90");
  for (const Case& c : cases) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
      if (c.old_bytes) {
        write_old(*c.old_bytes);
      } else {
        ::unlink(kBuffer);
      }
      const auto start = std::chrono::steady_clock::now();
      try {
        write_buffer_record(kBuffer, "MyMail", host, generator);
      } catch (const Failure& failure) {
        std::fprintf(stderr, "append_cost: the append failed (%d)\n",
                     static_cast<int>(failure.number));
        return 1;
      }
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      times.push_back(took.count());
    }
    std::printf("%-30s %10.3f %10.3f %10.3f\n", c.name, percentile(times, 0.5),
                percentile(times, 0.1), percentile(times, 0.9));
  }
  ::unlink(kBuffer);
  return 0;
}

}  // namespace
}  // namespace kalmorix

int main(int argc, char** argv) { return kalmorix::run(argc, argv); }
