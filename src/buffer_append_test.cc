#include "buffer_append.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "expected_record.h"
#include "failures.h"
#include "fake_file_system.h"
#include "fake_host.h"
#include "host_directory.h"

namespace kalmorix {
namespace {

using Call = FakeFileSystem::Call;
using namespace std::chrono_literals;

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

// A board name with a byte 26 in it, and the record a device gets for a board: without its
// bytes 26.
const std::string kBoardWithEndMark(
    "Br\x1A"
    "ett",
    6);

std::string device_record(std::string_view board) {
  std::string record = expected_record(board);
  std::erase(record, '\x1A');
  return record;
}

// The failure that `action` raises; fails the test when it raises none.
std::optional<FailureNumber> failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.number;
  }
  ADD_FAILURE() << "no failure was raised";
  return std::nullopt;
}

// The fake host's other parts around a file system of a test's own.
struct HostAround {
  explicit HostAround(FileSystem& files) : host{files, screen, keyboard, clock, process} {}
  FakeScreen screen;
  FakeClock clock;
  FakeKeyboard keyboard{clock};
  FakeProcess process;
  Host host;
};

// --- Appending on the in-memory file system -------------------------------------------------

class WriteBufferRecord : public ::testing::Test {
 protected:
  void write(std::string_view buffer_name, std::string_view board_name = "MyMail") {
    write_buffer_record(buffer_name, board_name, fake_.host, generator_);
  }
  std::optional<FailureNumber> failure(std::string_view buffer_name,
                                       std::string_view board_name = "MyMail") {
    return failure_of([&] { write(buffer_name, board_name); });
  }
  // After any run: no handle left open, the signals no longer held.
  void expect_closed_and_released() {
    EXPECT_EQ(files_.open_handle_count(), 0u);
    EXPECT_FALSE(fake_.process.held);
  }

  FakeHost fake_{{}};  // working directory /xp
  FakeFileSystem& files_ = fake_.files;
  RandomGenerator generator_{0};
};

TEST_F(WriteBufferRecord, NewBufferHoldsOneRecordInOneWrite) {
  write("puffer");
  const std::string record = expected_record("MyMail");
  EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), record);
  ASSERT_EQ(files_.count(Call::append), 1u);
  EXPECT_EQ(files_.calls_of(Call::append)[0].offset, 0u);
  EXPECT_EQ(files_.calls_of(Call::append)[0].size, record.size());
  EXPECT_EQ(files_.count(Call::read_at), 0u);  // an empty file has nothing to scan
  EXPECT_EQ(files_.count(Call::lock), 1u);
  EXPECT_EQ(files_.count(Call::sync), 1u);
  EXPECT_EQ(files_.count(Call::close), 1u);
  EXPECT_EQ(files_.count(Call::truncate), 0u);
  EXPECT_EQ(fake_.process.holds, 1);
  // The new entry is flushed before any byte goes into the file.
  ASSERT_EQ(files_.count(Call::sync_directory), 1u);
  EXPECT_EQ(files_.calls_of(Call::sync_directory)[0].path, "/xp");
  expect_closed_and_released();
}

TEST_F(WriteBufferRecord, NewEntryThatCannotBeMadeDurableIsAFailure) {
  files_.fail(Call::sync_directory, EIO);
  EXPECT_EQ(failure("puffer"), FailureNumber::device_io_error);
  EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), "");
  EXPECT_EQ(files_.count(Call::append), 0u);
  expect_closed_and_released();
}

TEST_F(WriteBufferRecord, LongNameGetsTheInsertedDot) {
  write("PUFFERDATEI");
  EXPECT_EQ(files_.file_bytes("/xp/PUFFERDA.TEI"), expected_record("MyMail"));
  files_.clear_log();
  write("pufferdatei");  // the same file, appended to
  EXPECT_EQ(files_.count(Call::create_new), 0u);
}

TEST_F(WriteBufferRecord, EndMarkDecidesWhereTheRecordStarts) {
  struct Case {
    const char* name;
    std::string old_bytes;
    std::size_t record_start;
  };
  const std::string x200 = repeated('x', 200);
  // clang-format off
  const Case cases[] = {
      {"empty file", "", 0},
      {"no end mark", "abc\r\n", 5},
      {"end mark last", "abc\r\n\x1A", 5},
      {"end mark then tail",
       std::string("ab\x1A"
                   "cd\x1A"
                   "ef"),
       2},
      {"mark further back than 128", repeated('x', 10) + "\x1A" + repeated('y', 189), 200},
      {"mark exactly 128 from the end", x200.substr(0, 72) + "\x1A" + x200.substr(0, 127), 72},
      {"mark 129 from the end", x200.substr(0, 71) + "\x1A" + x200.substr(0, 128), 200},
      {"two marks in the window",
       repeated('x', 250) + "\x1A" + repeated('y', 20) + "\x1A" + repeated('z', 28), 250},
      {"longer than a page", repeated('x', 5000) + "\x1A" + repeated('y', 99), 5000},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_.add_file("/xp/PUFFER", c.old_bytes);
    files_.clear_log();
    generator_ = RandomGenerator(0);
    write("PUFFER");
    EXPECT_EQ(files_.file_bytes("/xp/PUFFER"),
              c.old_bytes.substr(0, c.record_start) + expected_record("MyMail"));
    const std::size_t length = c.old_bytes.size();
    if (length == 0) {
      EXPECT_EQ(files_.count(Call::read_at), 0u);
    } else {
      ASSERT_EQ(files_.count(Call::read_at), 1u);
      // One read of at most a page, of which the last 128 bytes are searched.
      EXPECT_EQ(files_.calls_of(Call::read_at)[0].offset, length > 4096 ? length - 4096 : 0);
      EXPECT_EQ(files_.calls_of(Call::read_at)[0].size, std::min<std::size_t>(length, 4096));
    }
    EXPECT_EQ(files_.count(Call::append), 1u);
    expect_closed_and_released();
  }
}

TEST_F(WriteBufferRecord, TwoRunsGiveTwoRecordsBackToBack) {
  RandomGenerator expected_numbers(0);
  const std::string first = expected_record("Eins", make_message_number(expected_numbers));
  const std::string second = expected_record("Zwei", make_message_number(expected_numbers));
  ASSERT_NE(first.substr(first.find("MID")), second.substr(second.find("MID")));
  write("PUFFER", "Eins");
  write("PUFFER", "Zwei");
  EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), first + second);
}

TEST_F(WriteBufferRecord, BoardNameBytesReachTheFileUnchanged) {
  const std::string board(
      "\xAF"
      "Brett\x1A\x80\xFF",
      9);
  write("PUFFER", board);
  EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), expected_record(board));
}

TEST_F(WriteBufferRecord, LongestBoardNameIsStillOneWrite) {
  const std::string board = repeated('B', 255);
  write("PUFFER", board);
  const std::string bytes = *files_.file_bytes("/xp/PUFFER");
  EXPECT_EQ(bytes, expected_record(board));
  EXPECT_EQ(bytes.find("\r\n"), 260u);
  EXPECT_EQ(files_.count(Call::append), 1u);
}

TEST_F(WriteBufferRecord, StampBeforeNumberWhileTheRecordIsMade) {
  fake_.clock.date = {2001, 7, 9};
  generator_ = RandomGenerator(0);
  write("PUFFER");
  const std::string bytes = *files_.file_bytes("/xp/PUFFER");
  EXPECT_NE(bytes.find("\r\nEDA: 20010709120000W+1\r\n"), std::string::npos);
  EXPECT_EQ(generator_.state(), 12820163u);  // exactly one draw
}

TEST_F(WriteBufferRecord, DeviceGetsEachLineAtOnceWithoutEndMarks) {
  files_.add_char_device("/dev/null");
  write("/dev/null", kBoardWithEndMark);
  EXPECT_EQ(files_.device_output("/dev/null"), device_record(kBoardWithEndMark));
  EXPECT_EQ(files_.count(Call::write_stream), 9u);
  for (Call untouched : {Call::read_at, Call::lock, Call::reserve, Call::sync, Call::append,
                         Call::truncate, Call::set_raw_output}) {
    EXPECT_EQ(files_.count(untouched), 0u) << static_cast<int>(untouched);
  }
  expect_closed_and_released();
}

TEST_F(WriteBufferRecord, TerminalIsRawOnlyWhileTheRecordIsSent) {
  files_.add_char_device("/dev/tty5", /*is_terminal=*/true);
  write("/dev/tty5");
  EXPECT_EQ(files_.device_output("/dev/tty5"), expected_record("MyMail"));
  std::vector<Call> order;
  for (const auto& call : files_.calls()) {
    if (call.call == Call::set_raw_output || call.call == Call::write_stream ||
        call.call == Call::close) {
      order.push_back(call.call);
    }
  }
  ASSERT_EQ(order.size(), 12u);
  EXPECT_EQ(order.front(), Call::set_raw_output);
  EXPECT_EQ(order[10], Call::set_raw_output);
  EXPECT_EQ(order[11], Call::close);
  EXPECT_FALSE(files_.raw_output("/dev/tty5"));
}

TEST_F(WriteBufferRecord, FifoIsWrittenLikeADeviceOnlyWhileSomeoneReads) {
  struct Case {
    const char* what;
    bool has_reader;
    std::function<void(FakeFileSystem&)> setup;
    std::optional<FailureNumber> failure;
    std::string received;
  };
  // clang-format off
  const Case cases[] = {
      {"a reader", true, [](FakeFileSystem&) {}, std::nullopt, device_record(kBoardWithEndMark)},
      {"no reader", false, [](FakeFileSystem&) {}, FailureNumber::device_unavailable, ""},
      {"the reader goes away", true,
       [](FakeFileSystem& fs) { fs.fail(Call::write_stream, EPIPE, 2); },
       FailureNumber::device_io_error, "EMP: Brett\r\n"},  // the first line only
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files_.add_fifo("/xp/PIPE", c.has_reader);
    files_.clear_log();
    generator_ = RandomGenerator(0);
    c.setup(files_);
    if (c.failure) {
      EXPECT_EQ(failure("PIPE", kBoardWithEndMark), c.failure);
    } else {
      write("PIPE", kBoardWithEndMark);
    }
    EXPECT_EQ(files_.device_output("/xp/PIPE"), c.received);
    EXPECT_EQ(files_.count(Call::open_existing), 1u);
    EXPECT_EQ(files_.count(Call::read_at), 0u);
    expect_closed_and_released();
  }
}

TEST_F(WriteBufferRecord, StandardOutputAsTheBufferIsRefusedUnlessADevice) {
  struct Case {
    const char* what;
    std::string standard_output;
    std::optional<FailureNumber> failure;
  };
  // clang-format off
  const Case cases[] = {
      {"the buffer file", "/xp/PUFFER", FailureNumber::permission_denied},
      {"another file", "/xp/OUTPUT", std::nullopt},
      {"a terminal, the buffer too", "/dev/tty5", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files_.add_file("/xp/PUFFER", "old\x1A");
    files_.add_file("/xp/OUTPUT");
    files_.add_char_device("/dev/tty5", /*is_terminal=*/true);
    files_.set_standard_output(c.standard_output);
    files_.clear_log();
    generator_ = RandomGenerator(0);
    const std::string buffer = c.standard_output == "/dev/tty5" ? "/dev/tty5" : "PUFFER";
    if (c.failure) {
      EXPECT_EQ(failure(buffer), c.failure);
      EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), "old\x1A");
      // Refused before the lock and the end-mark scan: nothing touched the file.
      EXPECT_EQ(files_.count(Call::lock), 0u);
      EXPECT_EQ(files_.count(Call::read_at), 0u);
    } else {
      write(buffer);
      if (buffer == "PUFFER") {
        EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), "old" + expected_record("MyMail"));
      } else {
        EXPECT_EQ(files_.device_output("/dev/tty5"), expected_record("MyMail"));
      }
    }
    expect_closed_and_released();
  }
}

TEST_F(WriteBufferRecord, DeviceWriteFailureIsMapped) {
  files_.add_char_device("/dev/lp0");
  files_.fail(Call::write_stream, EIO, 3);
  EXPECT_EQ(failure("/dev/lp0"), FailureNumber::device_io_error);
  files_.fail(Call::write_stream, ETIMEDOUT);
  EXPECT_EQ(failure("/dev/lp0"), FailureNumber::device_timeout);
  expect_closed_and_released();
}

// --- Refusals at the open: nothing is created or changed ------------------------------------

TEST_F(WriteBufferRecord, RefusalsLeaveTheTreeUnchanged) {
  struct Case {
    const char* buffer_name;
    std::function<void(FakeFileSystem&)> setup;
    FailureNumber failure;
  };
  // An entry PUFFER of that type, whose open fails with `error`.
  const auto open_fails = [](EntryType type, int error) {
    return [=](FakeFileSystem& fs) {
      if (type == EntryType::regular) {
        fs.add_file("/xp/PUFFER", "old");
      } else {
        fs.add_other("/xp/PUFFER");
      }
      fs.fail(Call::open_existing, error);
    };
  };
  // clang-format off
  const Case cases[] = {
      {"PUFF?R", [](FakeFileSystem&) {}, FailureNumber::bad_file_name},
      {"PUFFER*", [](FakeFileSystem& fs) { fs.add_file("/xp/PUFFER", "old"); },
       FailureNumber::bad_file_name},
      {"NODIR/PUFFER", [](FakeFileSystem&) {}, FailureNumber::path_not_found},
      {"PUFFER", [](FakeFileSystem& fs) { fs.add_directory("/xp/PUFFER"); },
       FailureNumber::path_file_access_error},
      {"PUFFER", [](FakeFileSystem& fs) { fs.add_file("/xp/PUFFER", "old\x1A", false); },
       FailureNumber::path_file_access_error},
      {"PUFFER",
       [](FakeFileSystem& fs) {
         fs.add_file("/xp/PUFFER", "old\x1A", false);
         fs.set_superuser();
       },
       FailureNumber::path_file_access_error},
      {"PUFFER", [](FakeFileSystem& fs) { fs.fail(Call::create_new, ENOSPC); },
       FailureNumber::too_many_files},
      {"PUFFER", [](FakeFileSystem& fs) { fs.fail(Call::create_new, ENOENT); },
       FailureNumber::file_not_found},
      {"PUFFER", [](FakeFileSystem& fs) { fs.fail(Call::create_new, EROFS); },
       FailureNumber::permission_denied},
      {"PUFFER", open_fails(EntryType::regular, EMFILE), FailureNumber::too_many_files},
      // A listed entry that leads nowhere (a dangling symbolic link).
      {"PUFFER", open_fails(EntryType::other, ENOENT), FailureNumber::file_not_found},
      {"PUFFER", open_fails(EntryType::other, ENOTDIR), FailureNumber::file_not_found},
      // Another user's entry in a shared directory.
      {"PUFFER", open_fails(EntryType::regular, kEntryRefused), FailureNumber::permission_denied},
      {"PUFFER", [](FakeFileSystem& fs) { fs.fail(Call::create_new, kEntryRefused); },
       FailureNumber::permission_denied},
      // The host's own EPERM (an immutable file) is no shared directory's refusal.
      {"PUFFER", open_fails(EntryType::regular, EPERM), FailureNumber::path_file_access_error},
      // The name was taken between the lookup and the create, by no regular file.
      {"PUFFER",
       [](FakeFileSystem& fs) {
         fs.fail(Call::create_new, EEXIST);
         fs.fail(Call::open_regular_file, kEntryRefused);
       },
       FailureNumber::permission_denied},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer_name);
    FakeHost fake({});
    c.setup(fake.files);
    const std::vector<std::string> paths = fake.files.all_paths();
    const std::optional<std::string> old_bytes = fake.files.file_bytes("/xp/PUFFER");
    RandomGenerator generator(0);
    EXPECT_EQ(
        failure_of([&] { write_buffer_record(c.buffer_name, "MyMail", fake.host, generator); }),
        c.failure);
    EXPECT_EQ(fake.files.all_paths(), paths);
    EXPECT_EQ(fake.files.file_bytes("/xp/PUFFER"), old_bytes);
    EXPECT_EQ(fake.files.count(Call::append), 0u);
    EXPECT_EQ(fake.files.open_handle_count(), 0u);
    EXPECT_FALSE(fake.process.held);
  }
}

TEST_F(WriteBufferRecord, WildcardIsRefusedBeforeAnyLookup) {
  EXPECT_EQ(failure("PUFF?R"), FailureNumber::bad_file_name);
  EXPECT_EQ(files_.count(Call::create_new), 0u);
  EXPECT_EQ(files_.count(Call::open_existing), 0u);
  EXPECT_EQ(fake_.process.holds, 0);
}

TEST_F(WriteBufferRecord, LockHeldPastTheWaitIsPermissionDenied) {
  files_.add_file("/xp/PUFFER", "old\x1A");
  files_.set_locked_elsewhere("/xp/PUFFER");
  EXPECT_EQ(failure("PUFFER"), FailureNumber::permission_denied);
  EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), "old\x1A");
  EXPECT_EQ(files_.count(Call::read_at), 0u);  // nothing is scanned without the lock
  EXPECT_EQ(files_.count(Call::append), 0u);
  EXPECT_EQ(fake_.clock.elapsed(), kLockWait);
  expect_closed_and_released();
}

TEST_F(WriteBufferRecord, LockReleasedWithinTheWaitIsTaken) {
  files_.add_file("/xp/PUFFER", "old\x1A");
  files_.set_locked_elsewhere("/xp/PUFFER", std::chrono::milliseconds(150));
  write("PUFFER");
  EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), "old" + expected_record("MyMail"));
  EXPECT_EQ(files_.count(Call::lock), 1u);
  EXPECT_EQ(fake_.clock.elapsed(), std::chrono::milliseconds(150));
}

TEST_F(WriteBufferRecord, LengthIsReadUnderTheLock) {
  // Another copy appends while this one waits for the lock: the record goes after its record.
  files_.add_file("/xp/PUFFER", "old\x1A");
  files_.set_locked_elsewhere("/xp/PUFFER", std::chrono::milliseconds(50));
  Handle other = -1;
  ASSERT_EQ(files_.open(kWorkingDirectory, "/xp/PUFFER", OpenMode::existing, other), 0);
  const std::string theirs = repeated('t', 140);
  std::size_t done = 0;
  std::uint64_t landed_at = 0;
  ASSERT_EQ(files_.truncate(other, 3), 0);
  ASSERT_EQ(files_.append(other, theirs.data(), theirs.size(), done, landed_at), 0);
  ASSERT_EQ(files_.close(other), 0);
  write("PUFFER");
  EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), "old" + theirs + expected_record("MyMail"));
}

TEST_F(WriteBufferRecord, FileSystemWithoutLocksIsWrittenUnlocked) {
  files_.fail(Call::lock, EOPNOTSUPP);
  write("PUFFER");
  EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), expected_record("MyMail"));
}

// --- Failures after the open: the file is put back ------------------------------------------

TEST_F(WriteBufferRecord, FailureAfterTheOpenPutsTheFileBack) {
  struct Case {
    const char* name;
    std::optional<std::string> old_bytes;  // nullopt: the buffer does not exist yet
    std::function<void(FakeFileSystem&)> fault;
    FailureNumber failure;
  };
  const std::string tail_file = std::string("line\r\n\x1A") + "left over";
  // clang-format off
  const Case cases[] = {
      {"short write, mark at the end", "abc\r\n\x1A",
       [](FakeFileSystem& fs) { fs.fail(Call::append, 0, 1, 10); }, FailureNumber::disk_full},
      {"short write, mark with tail", tail_file,
       [](FakeFileSystem& fs) { fs.fail(Call::append, 0, 1, 3); }, FailureNumber::disk_full},
      {"failed write, no mark", "abc",
       [](FakeFileSystem& fs) { fs.fail(Call::append, EIO, 1, 50); },
       FailureNumber::device_io_error},
      {"disk full at reserve", "abc\x1A", [](FakeFileSystem& fs) { fs.set_capacity(4 + 20); },
       FailureNumber::disk_full},
      {"disk full at the write", tail_file,
       [&tail_file](FakeFileSystem& fs) {
         fs.set_reserve_unsupported();
         fs.set_capacity(tail_file.size() + 20);
       },
       FailureNumber::disk_full},
      {"sync fails, mark at the end", "abc\x1A",
       [](FakeFileSystem& fs) { fs.fail(Call::sync, EIO); }, FailureNumber::device_io_error},
      {"sync fails, mark with tail", tail_file,
       [](FakeFileSystem& fs) { fs.fail(Call::sync, EDQUOT); }, FailureNumber::disk_full},
      {"close fails, mark at the end", "abc\x1A",
       [](FakeFileSystem& fs) { fs.fail(Call::close, EIO); }, FailureNumber::device_io_error},
      {"close fails, mark with tail", tail_file,
       [](FakeFileSystem& fs) { fs.fail(Call::close, ENOSPC); }, FailureNumber::disk_full},
      {"close fails, no mark", "abc", [](FakeFileSystem& fs) { fs.fail(Call::close, EIO); },
       FailureNumber::device_io_error},
      {"scan fails to position", "abc\x1A",
       [](FakeFileSystem& fs) { fs.fail(Call::read_at, EINVAL); },
       FailureNumber::bad_record_number},
      {"scan reads short", "abc\x1A", [](FakeFileSystem& fs) { fs.fail(Call::read_at, 0, 1, 2); },
       FailureNumber::bad_record_number},
      {"scan meets a device failure", "abc\x1A",
       [](FakeFileSystem& fs) { fs.fail(Call::read_at, EIO); }, FailureNumber::device_io_error},
      {"lock refused otherwise", "abc\x1A",
       [](FakeFileSystem& fs) { fs.fail(Call::lock, EIO); }, FailureNumber::device_io_error},
      {"new buffer, short write", std::nullopt,
       [](FakeFileSystem& fs) { fs.fail(Call::append, 0, 1, 100); }, FailureNumber::disk_full},
      {"new buffer, close fails", std::nullopt,
       [](FakeFileSystem& fs) { fs.fail(Call::close, EIO); }, FailureNumber::device_io_error},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake({});
    if (c.old_bytes) fake.files.add_file("/xp/PUFFER", *c.old_bytes);
    c.fault(fake.files);
    RandomGenerator generator(0);
    EXPECT_EQ(failure_of([&] { write_buffer_record("PUFFER", "MyMail", fake.host, generator); }),
              c.failure);
    // A buffer that this run created stays, empty: another copy may be waiting for its lock.
    EXPECT_EQ(fake.files.file_bytes("/xp/PUFFER"), c.old_bytes.value_or(""));
    EXPECT_EQ(fake.files.open_handle_count(), 0u);
    EXPECT_FALSE(fake.process.held);
    EXPECT_EQ(fake.process.holds, 1);
  }
}

TEST_F(WriteBufferRecord, DiskFullAtReserveChangesNoByte) {
  files_.add_file("/xp/PUFFER", "abc\x1A");
  files_.set_capacity(100);
  EXPECT_EQ(failure("PUFFER"), FailureNumber::disk_full);
  EXPECT_EQ(files_.count(Call::append), 0u);
  EXPECT_EQ(files_.count(Call::truncate), 0u);
}

TEST_F(WriteBufferRecord, FileSystemWithoutReserveIsWrittenAll) {
  files_.add_file("/xp/PUFFER", "abc\x1A");
  files_.set_reserve_unsupported();
  write("PUFFER");
  EXPECT_EQ(files_.file_bytes("/xp/PUFFER"), "abc" + expected_record("MyMail"));
}

TEST_F(WriteBufferRecord, FileSizeLimitIsMetBeforeAnyByteChanges) {
  const std::string record = expected_record("MyMail");
  struct Case {
    std::string old_bytes;
    std::uint64_t limit;
    bool fits;
  };
  // clang-format off
  const Case cases[] = {
      {"abc", 3 + record.size() - 1, false},
      {"abc", 3 + record.size(), true},
      {"abc\x1A" + repeated('t', 50), 3 + record.size() - 1, false},
      {"abc\x1A" + repeated('t', 50), 3 + record.size(), true},
      {repeated('x', 5000), 100, false},  // already longer than the limit
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_bytes.size());
    FakeHost fake({});
    fake.files.add_file("/xp/PUFFER", c.old_bytes);
    fake.files.set_size_limit(c.limit);
    RandomGenerator generator(0);
    const auto run = [&] { write_buffer_record("PUFFER", "MyMail", fake.host, generator); };
    if (c.fits) {
      run();
      EXPECT_EQ(fake.files.file_bytes("/xp/PUFFER"), "abc" + record);
      continue;
    }
    EXPECT_EQ(failure_of(run), FailureNumber::disk_full);
    EXPECT_EQ(fake.files.file_bytes("/xp/PUFFER"), c.old_bytes);
    for (Call untouched : {Call::reserve, Call::truncate, Call::append}) {
      EXPECT_EQ(fake.files.count(untouched), 0u) << static_cast<int>(untouched);
    }
  }
}

// The file calls that change the file, in order.
std::vector<Call> changing_calls(const FakeFileSystem& files) {
  std::vector<Call> order;
  for (const auto& call : files.calls()) {
    if (call.call == Call::truncate || call.call == Call::sync || call.call == Call::append) {
      order.push_back(call.call);
    }
  }
  return order;
}

// Runs the append on a buffer holding `old_bytes`; returns the buffer's bytes after it.
std::string append_after(const std::string& old_bytes, std::vector<Call>* order = nullptr) {
  FakeHost fake({});
  fake.files.add_file("/xp/PUFFER", old_bytes);
  RandomGenerator generator(0);
  write_buffer_record("PUFFER", "MyMail", fake.host, generator);
  if (order != nullptr) *order = changing_calls(fake.files);
  return fake.files.file_bytes("/xp/PUFFER").value_or("(none)");
}

// A record torn after each of its bytes, at a line start or right after a line without its
// line end, the file ending on a 512-byte boundary (where a killed write stops) or off it
// (where it stops when the copy faults on the record's page). A tear is removed at a line
// start on a boundary, and anywhere once it holds the record's first two lines; the cut is on
// stable storage before the new record is written.
TEST_F(WriteBufferRecord, RecordTornAfterAnyByteIsRemovedWhereACrashCanLeaveIt) {
  const std::string record = expected_record("MyMail");
  for (const std::string& board : {std::string("A"), repeated('B', 255)}) {
    const std::string torn = expected_record(board, "1");
    const std::size_t third_line = torn.find("\r\nABS") + 2;
    for (const bool line_start : {true, false}) {
      for (const bool on_boundary : {true, false}) {
        for (std::size_t kept = 1; kept < torn.size(); ++kept) {
          SCOPED_TRACE(testing::Message()
                       << "board of " << board.size() << ", line start " << line_start
                       << ", on a boundary " << on_boundary << ", torn after " << kept);
          const std::size_t before = 2048 - kept - (on_boundary ? 0 : 3);
          std::string old_bytes = repeated('x', before);
          if (line_start) old_bytes.replace(before - 2, 2, "\r\n");
          const bool removed = (line_start && on_boundary) || kept >= third_line;
          std::vector<Call> order;
          const std::string bytes = append_after(old_bytes + torn.substr(0, kept), &order);
          EXPECT_EQ(bytes, (removed ? old_bytes : old_bytes + torn.substr(0, kept)) + record);
          const std::vector<Call> expected =
              removed ? std::vector<Call>{Call::truncate, Call::sync, Call::append, Call::sync}
                      : std::vector<Call>{Call::append, Call::sync};
          EXPECT_EQ(order, expected);
        }
      }
    }
  }
}

// What a power loss between the record's write and its flush leaves: zeros where pages did
// not reach the disk, the length at a page boundary or the write's end.
TEST_F(WriteBufferRecord, WhatAPowerLossLeftIsRemoved) {
  const std::string torn = expected_record(repeated('B', 126), "1");  // 294 bytes
  const std::string zeros(torn.size(), '\0');
  struct Case {
    const char* name;
    std::string old_bytes;
    std::string tail;
  };
  std::string lines;
  while (lines.size() < 3900) lines += "Zeile einer alten Nachricht\r\n";
  lines.resize(3900 - 2);
  lines += "\r\n";
  const std::string short_lines = lines.substr(lines.size() - 1000);
  // clang-format off
  const Case cases[] = {
      {"zeros", short_lines, zeros},
      {"zeros up to the page boundary", lines, zeros.substr(0, 196)},
      {"zeros, then the record's last page", lines, zeros.substr(0, 196) + torn.substr(196)},
      {"zeros, then the rest from a sector boundary", short_lines,
       zeros.substr(0, 24) + torn.substr(24)},
      {"a part, then zeros", short_lines, torn.substr(0, 24) + zeros.substr(24)},
      {"a part up to the page boundary", lines, torn.substr(0, 196)},
      {"a new buffer of zeros", "", zeros},
      // What a power loss leaves while a cut is flushed: the pre-cut length, zeros from the cut.
      {"zeros after a whole record", short_lines + expected_record("Alt"), zeros.substr(0, 20)},
      {"zeros after an end mark and part of its tail", "Text", "\x1Att" + zeros.substr(0, 52)},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(append_after(c.old_bytes + c.tail), c.old_bytes + expected_record("MyMail"));
  }
}

// Tails that no interrupted append of this program leaves stay byte for byte.
TEST_F(WriteBufferRecord, ForeignTailsStayByteForByte) {
  const std::string whole = expected_record("Alt", "1");
  std::string page_of_lines = repeated('x', 5000);
  page_of_lines += "\n";
  // clang-format off
  const std::string tails[] = {
      "Text\r\nE",                       // a body ending in a line that begins with "E"
      "> Text\r\nEMP: Hallo",            // a quoted header line
      "EMP: /ANDERES/BRETT\r\n",         // another program's record caught after its EMP line
      "Text\r\nE" + repeated('\0', 3000),
      whole + whole,
      "Zeile " + whole.substr(0, 40),    // not at a line start, short of the subject line
      page_of_lines + whole.substr(0, 50),
      "EMP: Alt\r\n" + std::string(kRecordSubjectLine) + "\r\nABS: x@1:2/3.4",  // another sender
      "Binary" + repeated('\0', 52),    // a body that ends in zeros, inside a line
  };
  // clang-format on
  for (const std::string& tail : tails) {
    SCOPED_TRACE(testing::PrintToString(tail.substr(0, 60)));
    std::vector<Call> order;
    EXPECT_EQ(append_after(tail, &order), tail + expected_record("MyMail"));
    EXPECT_EQ(order, (std::vector<Call>{Call::append, Call::sync}));
  }
}

// Another program appends a line without the lock after this run has read the end, before it
// cuts a torn record off: the cut would take that line with it.
class AppendsAfterTheRead : public FakeFileSystem {
 public:
  int read_at(Handle handle, std::uint64_t offset, char* data, std::size_t size,
              std::size_t& done) override {
    const int error = FakeFileSystem::read_at(handle, offset, data, size, done);
    if (appends_left > 0) {
      --appends_left;
      std::size_t appended = 0;
      std::uint64_t landed_at = 0;
      FakeFileSystem::append(handle, theirs.data(), theirs.size(), appended, landed_at);
    }
    return error;
  }
  int appends_left = 1;
  std::string theirs = "fremde Zeile\r\n";
};

TEST(WriteBufferRecordWithForeignAppends, ATornRecordWithALineAfterItStays) {
  const std::string torn = expected_record("Halb", "1").substr(0, 90);
  // Once, or after every read of the end.
  for (const int appends : {1, 100}) {
    SCOPED_TRACE(appends);
    AppendsAfterTheRead files;
    files.appends_left = appends;
    files.add_file("/xp/PUFFER", "Zeile\r\n" + torn);
    files.set_working_directory("/xp");
    HostAround around(files);
    RandomGenerator generator(0);
    write_buffer_record("PUFFER", "MyMail", around.host, generator);
    std::string theirs;
    const auto reads = static_cast<int>(files.count(Call::read_at));
    for (int i = 0; i < std::min(appends, reads); ++i) theirs += files.theirs;
    EXPECT_EQ(files.file_bytes("/xp/PUFFER"),
              "Zeile\r\n" + torn + theirs + expected_record("MyMail"));
    EXPECT_EQ(files.count(Call::truncate), 0u);
    EXPECT_EQ(files.count(Call::reserve), 1u);
  }
  // Left behind, it still has the file size limit met before the write.
  AppendsAfterTheRead files;
  files.appends_left = 100;
  files.add_file("/xp/PUFFER", "Zeile\r\n" + torn);
  files.set_working_directory("/xp");
  files.set_size_limit(200);
  HostAround around(files);
  RandomGenerator generator(0);
  EXPECT_EQ(failure_of([&] { write_buffer_record("PUFFER", "MyMail", around.host, generator); }),
            FailureNumber::disk_full);
  EXPECT_EQ(files.file_bytes("/xp/PUFFER")->find("EMP: MyMail"), std::string::npos);
}

// A buffer that may only grow (the append-only attribute) takes a record where nothing has to
// be cut; where something has to (an end mark, a torn record) the run is refused unchanged.
TEST_F(WriteBufferRecord, AppendOnlyBufferIsAppendedToOrRefusedUnchanged) {
  const std::string torn = expected_record("Halb", "1").substr(0, 90);
  struct Case {
    const char* name;
    std::string old_bytes;
    std::optional<FailureNumber> failure;
  };
  // clang-format off
  const Case cases[] = {
      {"no cut needed", "Zeile\r\n", std::nullopt},
      {"new end after a record", expected_record("Alt"), std::nullopt},
      {"end mark", "Zeile\r\n\x1A", FailureNumber::permission_denied},
      {"end mark and tail", "Zeile\r\n\x1A" "Rest", FailureNumber::permission_denied},
      {"torn record", "Zeile\r\n" + torn, FailureNumber::permission_denied},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake({});
    fake.files.add_file("/xp/PUFFER", c.old_bytes);
    fake.files.set_append_only("/xp/PUFFER");
    RandomGenerator generator(0);
    const auto run = [&] { write_buffer_record("PUFFER", "MyMail", fake.host, generator); };
    if (c.failure) {
      EXPECT_EQ(failure_of(run), c.failure);
      EXPECT_EQ(fake.files.file_bytes("/xp/PUFFER"), c.old_bytes);
      EXPECT_EQ(fake.files.count(Call::append), 0u);
    } else {
      run();
      EXPECT_EQ(fake.files.file_bytes("/xp/PUFFER"), c.old_bytes + expected_record("MyMail"));
    }
    EXPECT_EQ(fake.files.open_handle_count(), 0u);
  }
}

// Another program appends without the lock just before this run's write, or right after it.
class AppendsAroundTheWrite : public FakeFileSystem {
 public:
  int append(Handle handle, const char* data, std::size_t size, std::size_t& done,
             std::uint64_t& landed_at) override {
    if (!after) foreign_append(handle);
    const int error = FakeFileSystem::append(handle, data, size, done, landed_at);
    if (after) foreign_append(handle);
    return error;
  }
  bool after = false;
  std::string theirs = "fremde Zeile\r\n";

 private:
  void foreign_append(Handle handle) {
    if (appended_) return;
    appended_ = true;
    std::size_t done = 0;
    std::uint64_t landed_at = 0;
    FakeFileSystem::append(handle, theirs.data(), theirs.size(), done, landed_at);
  }
  bool appended_ = false;
};

TEST(WriteBufferRecordWithForeignAppends, TheirBytesStayAndOnlyOursAreRemoved) {
  const std::string record = expected_record("MyMail");
  struct Case {
    const char* name;
    bool after;
    bool short_write;
    std::string result;  // after "old"
  };
  const std::string theirs = "fremde Zeile\r\n";
  // clang-format off
  const Case cases[] = {
      {"before a whole write", false, false, theirs + record},
      {"before a short write", false, true, theirs},
      {"after a whole write", true, false, record + theirs},
      // The part of the record cannot be cut away without theirs: both stay.
      {"after a short write", true, true, record.substr(0, 40) + theirs},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppendsAroundTheWrite files;
    files.after = c.after;
    files.add_file("/xp/PUFFER", "old");
    files.set_working_directory("/xp");
    if (c.short_write) files.fail(Call::append, 0, c.after ? 1 : 2, 40);
    HostAround around(files);
    RandomGenerator generator(0);
    const auto run = [&] { write_buffer_record("PUFFER", "MyMail", around.host, generator); };
    if (c.short_write) {
      EXPECT_EQ(failure_of(run), FailureNumber::disk_full);
    } else {
      run();
    }
    EXPECT_EQ(files.file_bytes("/xp/PUFFER"), "old" + c.result);
  }
}

// The host cannot tell where the record went (the position's query fails after the write):
// the length under the lock says it, so the record is kept once, or put back when a later step
// fails, and never cut where another program's bytes came before it.
TEST(WriteBufferRecordWithoutItsPosition, TheLengthUnderTheLockFindsTheRecord) {
  const std::string record = expected_record("MyMail");
  const std::string theirs = "fremde Zeile\r\n";
  struct Case {
    const char* name;
    bool foreign_before;
    bool sync_fails;
    std::string result;  // after "old"
  };
  // clang-format off
  const Case cases[] = {
      {"nothing fails", false, false, record},
      {"the flush fails", false, true, ""},
      {"another program appended before it, nothing fails", true, false, theirs + record},
      // Where the record starts is not known then: nothing is cut.
      {"another program appended before it, the flush fails", true, true, theirs + record},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppendsAroundTheWrite files;
    files.after = !c.foreign_before;
    if (!c.foreign_before) files.theirs.clear();
    files.add_file("/xp/PUFFER", "old");
    files.set_working_directory("/xp");
    files.set_landing_untold();
    if (c.sync_fails) files.fail(Call::sync, EIO);
    HostAround around(files);
    RandomGenerator generator(0);
    const auto run = [&] { write_buffer_record("PUFFER", "MyMail", around.host, generator); };
    if (c.sync_fails) {
      EXPECT_EQ(failure_of(run), FailureNumber::device_io_error);
    } else {
      run();
    }
    EXPECT_EQ(files.file_bytes("/xp/PUFFER"), "old" + c.result);
  }
}

// Another copy appends its record after this run's close has failed and before this run has
// reopened the file to put it back.
class AppendsBeforeTheReopen : public FakeFileSystem {
 public:
  int open(Handle directory, const std::string& name, OpenMode mode, Handle& handle) override {
    if (mode == OpenMode::existing && ++opens_ == 2) {
      Handle other = -1;
      std::size_t done = 0;
      std::uint64_t landed_at = 0;
      if (FakeFileSystem::open(directory, name, mode, other) == 0) {
        FakeFileSystem::append(other, theirs.data(), theirs.size(), done, landed_at);
        FakeFileSystem::close(other);
      }
    }
    return FakeFileSystem::open(directory, name, mode, handle);
  }
  std::string theirs;

 private:
  int opens_ = 0;
};

// The fake host's other parts around a file system of the test's own.
TEST(WriteBufferRecordAfterFailedClose, AnotherRecordIsNotCutAway) {
  AppendsBeforeTheReopen files;
  files.add_file("/xp/PUFFER", "abc\x1A");
  files.set_working_directory("/xp");
  files.theirs = expected_record("Other", "1");
  files.fail(Call::close, EIO);
  HostAround around(files);
  RandomGenerator generator(0);
  EXPECT_EQ(failure_of([&] { write_buffer_record("PUFFER", "MyMail", around.host, generator); }),
            FailureNumber::device_io_error);
  // This run's record is complete and synced; cutting the file back would destroy theirs.
  EXPECT_EQ(files.file_bytes("/xp/PUFFER"), "abc" + expected_record("MyMail") + files.theirs);
  EXPECT_EQ(files.open_handle_count(), 0u);
}

// --- Crashes at every file operation --------------------------------------------------------

// The run (its repair of a torn record, its cut at an end mark, its append, or on a full disk
// its put-back) is stopped at each file operation in turn, the operation in flight cut at each
// page boundary; the process is killed there, or the power fails and only what was made
// durable stays (perhaps with the length and the first pages of unsynced appended bytes, the
// rest zeros; or, for an unsynced cut, the old length with the cut's block of 1 or 4 KiB
// written, zeros from the cut on). The next run must then leave only whole records: the old
// ones, perhaps the unconfirmed one, and its own.
TEST(WriteBufferRecordCrash, NextRunLeavesOnlyWholeRecords) {
  std::string records;
  while (records.size() < 3900) records += expected_record("Alt");  // the next one crosses 4096
  const std::string torn = expected_record("Halb").substr(0, 60);
  // Old lines of `size` bytes, the last one `last` (with its line end or without).
  const auto lines_of = [](std::size_t size, const std::string& last) {
    std::string lines;
    while (lines.size() < size) lines += "Zeile einer alten Nachricht\r\n";
    lines.resize(size - last.size());
    lines.replace(lines.size() - 2, 2, "\r\n");
    return lines + last;
  };
  const std::string long_torn = expected_record("Halb").substr(0, 150);
  struct Start {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no buffer yet
    std::string kept;                  // what a run keeps of the old bytes
    bool disk_full = false;  // the record's write stops at the page boundary, the put-back runs
    // Only killed: after a power loss zeros may stand where the record's first two lines were,
    // which after an old line without its end nothing tells from foreign zeros.
    bool killed_only = false;
    // The cut starts inside a line: a power loss during its last step leaves zeros there,
    // which nothing tells from foreign zeros either, and which stay before the next record.
    bool cut_inside_a_line = false;
  };
  // clang-format off
  const Start starts[] = {
      {"new buffer", std::nullopt, ""},
      {"whole records", records, records},
      {"end mark", records + "\x1A", records},
      {"end mark and tail", records + "\x1A" + repeated('t', 90), records},
      {"torn record at the end", records + torn, records},
      {"torn record and zeros", records + torn + repeated('\0', 40), records},
      {"disk full", records, records, true},
      {"disk full, end mark and tail", records + "\x1A" + repeated('t', 90), records, true},
      {"old line without its end", records + "Text", records + "Text", false, true},
      // Cuts across a sector and a block boundary (4096).
      {"end mark and tail across a block", lines_of(4090, "\r\n") + "\x1A" + repeated('t', 90),
       lines_of(4090, "\r\n")},
      // (Across 3072, a 1 KiB block: its record then stays inside a page, where a killed
      // write cannot cut a record short after a line without its end.)
      {"end mark after a line without its end", lines_of(3066, "Text") + "\x1A" + repeated('t', 90),
       lines_of(3066, "Text"), false, false, true},
      {"torn record across a block", lines_of(4000, "\r\n") + long_torn, lines_of(4000, "\r\n")},
      {"torn record across a block in its first line", lines_of(4076, "\r\n") + long_torn,
       lines_of(4076, "\r\n")},
  };
  // clang-format on
  using Survival = FakeFileSystem::Survival;
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    const auto set_up = [&](FakeHost& fake) {
      if (start.bytes) fake.files.add_file("/xp/PUFFER", *start.bytes);
      if (start.disk_full) {
        fake.files.set_reserve_unsupported();
        fake.files.set_capacity(4096);
      }
    };
    const auto append = [](FakeHost& fake, std::string_view board) {
      RandomGenerator generator(0);
      write_buffer_record("PUFFER", board, fake.host, generator);
    };
    std::size_t operations = 0;
    {
      FakeHost fake({});
      set_up(fake);
      if (start.disk_full) {
        EXPECT_EQ(failure_of([&] { append(fake, "Neu"); }), FailureNumber::disk_full);
        EXPECT_EQ(fake.files.file_bytes("/xp/PUFFER"), start.bytes);
      } else {
        append(fake, "Neu");
      }
      operations = fake.files.operations();
    }
    const std::string unconfirmed = expected_record("Neu");
    const std::string after = expected_record("Danach");
    int crashes = 0;
    for (std::size_t operation = 0; operation < operations; ++operation) {
      bool whole = false;  // the operation in flight took its whole effect
      for (std::size_t pages = 0; !whole; ++pages) {
        for (const auto& [survival, cut_block] :
             {std::pair{Survival::process_killed, 0}, std::pair{Survival::power_lost, 0},
              std::pair{Survival::power_lost, 1024}, std::pair{Survival::power_lost, 4096}}) {
          if (start.killed_only && survival == Survival::power_lost) continue;
          // After a power loss: nothing unsynced, or up to each page boundary of it.
          for (std::uint64_t written_back_to = 0;; written_back_to += 4096) {
            SCOPED_TRACE(testing::Message()
                         << "operation " << operation << ", pages " << pages << ", "
                         << (survival == Survival::power_lost ? "power loss" : "killed")
                         << ", written back to " << written_back_to << ", cut's block "
                         << cut_block);
            FakeHost fake({});
            set_up(fake);
            fake.files.crash_at(operation, pages);
            // A crash in the put-back of a full disk ends the run while its failure unwinds.
            try {
              append(fake, "Neu");
              ADD_FAILURE() << "no crash";
            } catch (const FakeFileSystem::SimulatedCrash&) {
            } catch (const Failure& failure) {
              EXPECT_TRUE(start.disk_full && fake.files.crashed())
                  << static_cast<int>(failure.number);
            }
            whole = fake.files.crash_kept_everything();
            const std::size_t length = fake.files.file_bytes("/xp/PUFFER").value_or("").size();
            fake.files.restart(survival, written_back_to, static_cast<std::uint64_t>(cut_block));
            fake.files.set_capacity(UINT64_MAX);  // room again for the next run
            ++crashes;
            append(fake, "Danach");
            const std::string bytes = fake.files.file_bytes("/xp/PUFFER").value_or("(none)");
            const auto zeros_left = [&] {
              if (!start.cut_inside_a_line || survival != Survival::power_lost) return false;
              if (!bytes.starts_with(start.kept) || !bytes.ends_with(after)) return false;
              const std::string_view left = std::string_view(bytes).substr(
                  start.kept.size(), bytes.size() - start.kept.size() - after.size());
              return !left.empty() && left.size() <= 512 &&
                     left.find_first_not_of('\0') == std::string_view::npos;
            };
            EXPECT_TRUE(bytes == start.kept + after || bytes == start.kept + unconfirmed + after ||
                        zeros_left())
                << testing::PrintToString(bytes.substr(std::min(bytes.size(), start.kept.size())));
            if (survival == Survival::process_killed || written_back_to >= length) break;
          }
        }
      }
    }
    EXPECT_GT(crashes, 0);
  }
}

// --- On the host's own file system ----------------------------------------------------------

class WriteBufferRecordOnHost : public ::testing::Test {
 protected:
  void write(std::string_view buffer_name, std::string_view board_name = "MyMail") {
    write_buffer_record(buffer_name, board_name, host_, generator_);
  }

  TemporaryDirectoryFileSystem files_;
  FakeScreen screen_;
  FakeClock clock_;
  FakeKeyboard keyboard_{clock_};
  FakeProcess process_;
  Host host_{files_, screen_, keyboard_, clock_, process_};
  RandomGenerator generator_{0};
};

TEST_F(WriteBufferRecordOnHost, CreatesThenAppendsOverTheEndMark) {
  write("pufferdatei", "Eins");
  const std::string first = expected_record("Eins");
  EXPECT_EQ(read_host_file(files_.path("PUFFERDA.TEI")), first);
  struct stat status {};
  ASSERT_EQ(::stat(files_.path("PUFFERDA.TEI").c_str(), &status), 0);
  EXPECT_NE(status.st_mode & S_IWUSR, 0u);

  write_host_file(files_.path("PUFFERDA.TEI"), first + "\x1A" + "junk");
  RandomGenerator numbers(12820163);  // the state after the first draw
  write("PUFFERDATEI", "Zwei");
  EXPECT_EQ(read_host_file(files_.path("PUFFERDA.TEI")),
            first + expected_record("Zwei", make_message_number(numbers)));
}

TEST_F(WriteBufferRecordOnHost, ExistingFileOfAnotherCaseIsFound) {
  write_host_file(files_.path("puffer"), "old\x1A");
  write("PUFFER");
  EXPECT_EQ(read_host_file(files_.path("puffer")), "old" + expected_record("MyMail"));
  EXPECT_FALSE(read_host_file(files_.path("PUFFER")));
}

TEST_F(WriteBufferRecordOnHost, ReadOnlyFileAndDirectoryAreRefused) {
  write_host_file(files_.path("PUFFER"), "old\x1A", 0444);
  EXPECT_EQ(failure_of([&] { write("PUFFER"); }), FailureNumber::path_file_access_error);
  EXPECT_EQ(read_host_file(files_.path("PUFFER")), "old\x1A");

  ASSERT_EQ(::mkdir(files_.path("BRETTER").c_str(), 0755), 0);
  EXPECT_EQ(failure_of([&] { write("BRETTER"); }), FailureNumber::path_file_access_error);
  EXPECT_EQ(failure_of([&] { write("NODIR/PUFFER"); }), FailureNumber::path_not_found);
}

TEST_F(WriteBufferRecordOnHost, LinkThatLeadsNowhereIsFileNotFoundAndNothingIsMade) {
  write_host_file(files_.path("FILE"), "");
  for (const char* target : {"MISSING", "NODIR/MISSING", "FILE/MISSING"}) {
    SCOPED_TRACE(target);
    ::unlink(files_.path("PUFFER").c_str());
    ASSERT_EQ(::symlink(target, files_.path("PUFFER").c_str()), 0);
    EXPECT_EQ(failure_of([&] { write("puffer"); }), FailureNumber::file_not_found);
    EXPECT_FALSE(read_host_file(files_.path("MISSING")));
  }
  EXPECT_EQ(read_host_file(files_.path("FILE")), "");
}

TEST_F(WriteBufferRecordOnHost, EveryKindOfLockIsWaitedOut) {
  // Each holder locks the whole file on an open file description of its own.
  const auto record_lock = [](int command) {
    return [command](int fd) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      return fcntl(fd, command, &lock);
    };
  };
  const auto flock_lock = [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); };
  const struct {
    const char* kind;
    std::function<int(int)> take;
  } holders[] = {{"OFD", record_lock(F_OFD_SETLK)},
                 {"process-associated", record_lock(F_SETLK)},
                 {"flock", flock_lock}};
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.kind);
    write_host_file(files_.path("PUFFER"), "old\x1A");
    const int other = ::open(files_.path("PUFFER").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(holder.take(other), 0);
    // The holder lets go a little into the wait; until then the file is as it was.
    std::optional<std::string> while_held;
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while_held = read_host_file(files_.path("PUFFER"));
      ::close(other);
    });
    generator_ = RandomGenerator(0);
    write("PUFFER");
    release.join();
    EXPECT_EQ(while_held, "old\x1A");
    EXPECT_EQ(read_host_file(files_.path("PUFFER")), "old" + expected_record("MyMail"));
  }
}

TEST_F(WriteBufferRecordOnHost, FifoAndNullDevice) {
  ASSERT_EQ(::mkfifo(files_.path("PIPE").c_str(), 0644), 0);
  // A reader keeps what is written in the pipe after the writer has closed it.
  const int reader = ::open(files_.path("PIPE").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  write("PIPE", kBoardWithEndMark);
  std::string received(4096, '\0');
  const ssize_t count = ::read(reader, received.data(), received.size());
  ::close(reader);
  ASSERT_GT(count, 0);
  received.resize(static_cast<std::size_t>(count));
  EXPECT_EQ(received, device_record(kBoardWithEndMark));

  write("/dev/null");  // the scan and the lock are skipped; a disk scan would find nothing
}

// Another program makes an entry under the buffer's name after this run found none and before
// its create.
class TakenBeforeTheCreate : public TemporaryDirectoryFileSystem {
 public:
  std::function<void(const std::string& path)> take;
  int open(Handle directory, const std::string& name, OpenMode mode, Handle& handle) override {
    if (mode == OpenMode::create && take) std::exchange(take, nullptr)(path(name));
    return TemporaryDirectoryFileSystem::open(directory, name, mode, handle);
  }
};

constexpr uid_t kStranger = 65534;

TEST(WriteBufferRecordTakenBeforeTheCreate, OnlyAnotherCopysRegularFileIsAppendedTo) {
  struct Case {
    const char* name;
    bool shared;  // the directory is sticky and world-writable, as /tmp
    std::function<void(const std::string& path, const std::string& target)> take;
    std::optional<FailureNumber> failure;
  };
  const auto stranger = [](const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), kStranger, kStranger), 0);
  };
  // clang-format off
  const Case cases[] = {
      {"another copy's buffer", false,
       [](const std::string& path, const std::string&) { write_host_file(path, ""); },
       std::nullopt},
      {"own link", false,
       [](const std::string& path, const std::string& target) {
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       FailureNumber::permission_denied},
      {"fifo", false,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       },
       FailureNumber::permission_denied},
      {"directory", false,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
       },
       FailureNumber::permission_denied},
      {"stranger's link", true,
       [&](const std::string& path, const std::string& target) {
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         stranger(path);
       },
       FailureNumber::permission_denied},
      {"stranger's file", true,
       [&](const std::string& path, const std::string&) {
         write_host_file(path, "");
         stranger(path);
       },
       FailureNumber::permission_denied},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shared && ::geteuid() != 0) continue;  // only root can give an entry another owner
    TakenBeforeTheCreate files;
    HostAround around(files);
    RandomGenerator generator(0);
    const std::string target = files.path("TARGET");
    write_host_file(target, "mine");
    if (c.shared) {
      ASSERT_EQ(::chmod(files.working_directory()->c_str(), 01777), 0);
    }
    files.take = [&](const std::string& path) { c.take(path, target); };
    std::optional<FailureNumber> failure;
    try {
      write_buffer_record("puffer", "MyMail", around.host, generator);
    } catch (const Failure& raised) {
      failure = raised.number;
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(read_host_file(target), "mine");
    if (!c.failure) {
      EXPECT_EQ(read_host_file(files.path("PUFFER")), expected_record("MyMail"));
    }
  }
}

}  // namespace
}  // namespace kalmorix
