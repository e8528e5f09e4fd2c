#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "buffer_append.h"
#include "failures.h"
#include "fake_file_system.h"
#include "fake_host.h"
#include "file_names.h"
#include "host_directory.h"
#include "posix_file_system.h"

// The walk of a typed name down the host's directories, on the real tree and in the fake.

namespace kalmorix {
namespace {

// The real tree through the host's file system, its working directory `directory`;
// directories named in `unlistable` refuse to be listed as a directory with search but no
// read permission does.
class PosixLookupFiles : public PosixFileSystem {
 public:
  explicit PosixLookupFiles(std::string directory) : directory_(std::move(directory)) {}
  std::set<std::string> unlistable;

  std::optional<std::string> working_directory() override { return directory_; }

  int open_directory(Handle parent, const std::string& name, Handle& directory) override {
    std::string base = directory_;
    if (name.starts_with('/')) base = "/";
    if (parent != kWorkingDirectory) base = paths_.at(parent);
    std::string path = std::filesystem::path(base + "/" + name).lexically_normal().string();
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    const int error = open_directory_at(*this, path, directory);
    if (error == 0) paths_[directory] = path;
    return error;
  }
  int list_directory(Handle directory, ListingReader& reader) override {
    if (unlistable.count(paths_.at(directory)) != 0) return EACCES;
    return PosixFileSystem::list_directory(directory, reader);
  }
  int close(Handle handle) override {
    paths_.erase(handle);
    return PosixFileSystem::close(handle);
  }

 private:
  std::string directory_;
  std::map<Handle, std::string> paths_;
};

// A small tree in a temporary directory:
//   data/    PUFFER puffer Puffer  Mixed mixed  pufferdatei  report.puf
//            long.name.txt a+b .hidden  Sub/note.puf  link.puf -> puffer  dangle -> (nothing)
//   twins/   pufferdatei pufferda.tei  LOGFILES-1 LOGFILES.-1
//   clash/   PUFFER/ puffer
//   onlydirs/ inner/ .hidden weird+name
//   locked/  PUFFER          (listed as unreadable by the adapter)
//   empty/
class FileNamesOnDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/file_names_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = new std::string(pattern);
    for (const char* dir : {"data", "data/Sub", "twins", "clash", "clash/PUFFER", "onlydirs",
                            "onlydirs/inner", "locked", "empty"}) {
      std::filesystem::create_directory(*root_ + "/" + dir);
    }
    for (const char* file :
         {"data/PUFFER", "data/puffer", "data/Puffer", "data/Mixed", "data/mixed",
          "data/pufferdatei", "data/report.puf", "data/long.name.txt", "data/a+b", "data/.hidden",
          "data/Sub/note.puf", "twins/pufferdatei", "twins/pufferda.tei", "twins/LOGFILES-1",
          "twins/LOGFILES.-1", "clash/puffer", "onlydirs/.hidden", "onlydirs/weird+name",
          "locked/PUFFER"}) {
      std::ofstream(*root_ + "/" + file) << file;
    }
    std::filesystem::create_symlink("puffer", *root_ + "/data/link.puf");
    std::filesystem::create_symlink("nothing-here", *root_ + "/data/dangle");
  }

  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete root_;
    root_ = nullptr;
  }

  FileNamesOnDisk() : files_(*root_ + "/data") { files_.unlistable.insert(*root_ + "/locked"); }

  static std::string at(const std::string& relative) { return *root_ + "/" + relative; }

  static std::string* root_;
  PosixLookupFiles files_;
};

std::string* FileNamesOnDisk::root_ = nullptr;

const char* state_name(BufferPath::State state) {
  switch (state) {
    case BufferPath::State::existing:
      return "existing";
    case BufferPath::State::missing:
      return "missing";
    case BufferPath::State::directory_missing:
      return "directory_missing";
    case BufferPath::State::unreachable:
      return "unreachable";
  }
  return "?";
}

TEST_F(FileNamesOnDisk, ResolvesTypedNamesToHostEntries) {
  struct Case {
    const char* name;
    BufferPath::State state;
    const char* host_path;  // relative to the tree; unchecked for a missing directory
  };
  using S = BufferPath::State;
  // clang-format off
  const Case cases[] = {
      {"PUFFER", S::existing, "data/PUFFER"},
      {"puffer", S::existing, "data/PUFFER"},  // the byte-identical name wins
      {"mixed", S::existing, "data/Mixed"},    // otherwise the first in byte order
      {"pufferdatei", S::existing, "data/pufferdatei"},
      {"PUFFERDA.TEI", S::existing, "data/pufferdatei"},
      {"../twins/PUFFERDATEI", S::existing, "twins/pufferda.tei"},
      // LOGFILES-1 comes first in byte order and has the same DOS form.
      {"../twins/logfiles.-1", S::existing, "twins/LOGFILES.-1"},
      {"../twins/logfiles-1", S::existing, "twins/LOGFILES.-1"},
      {"report.puf", S::existing, "data/report.puf"},
      {"sub/NOTE.PUF", S::existing, "data/Sub/note.puf"},
      {"SUB", S::existing, "data/Sub"},
      {"sub\\", S::existing, "data/Sub"},
      {".", S::existing, "data"},
      {"link.puf", S::existing, "data/link.puf"},
      {"dangle", S::existing, "data/dangle"},
      {"../clash/puffer", S::existing, "clash/PUFFER"},
      {"../DATA/../data/puffer", S::existing, "data/PUFFER"},
      // Missing files are named by their shaped form.
      {"neu", S::missing, "data/NEU"},
      {"../empty/pufferdatei", S::missing, "empty/PUFFERDA.TEI"},
      {"long.nam", S::missing, "data/LONG.NAM"},  // long.name.txt has no DOS form
      {"hidden", S::missing, "data/HIDDEN"},
      {"sub/neu.puf", S::missing, "data/Sub/NEU.PUF"},
      // Missing directories.
      {"nodir/PUFFER", S::directory_missing, nullptr},
      {"nodir/", S::directory_missing, nullptr},
      {"PUFFER/X", S::directory_missing, nullptr},
      {"S*/NOTE.PUF", S::directory_missing, nullptr},
      {"../locked/S*/X", S::directory_missing, nullptr},
      // A directory that cannot be listed is searched by the shaped name.
      {"../locked/puffer", S::existing, "locked/PUFFER"},
      {"../locked/other", S::missing, "locked/OTHER"},
      {"../locked/sub/x", S::directory_missing, nullptr},
  };
  // clang-format on
  for (const Case& c : cases) {
    const BufferPath host = walk_buffer_path(c.name, files_);
    EXPECT_STREQ(state_name(host.state), state_name(c.state)) << c.name;
    if (c.host_path != nullptr) {
      EXPECT_EQ(host.text, at(c.host_path)) << c.name;
    }
  }
}

TEST_F(FileNamesOnDisk, BufferExists) {
  struct Case {
    const char* name;
    bool exists;
  };
  // clang-format off
  const Case cases[] = {
      {"PUFFER", true},
      {"puffer", true},
      {"pufferdatei", true},
      {"PUFFERDA.TEI", true},
      {"sub/note.puf", true},
      {"../data/puffer", true},
      {"link.puf", true},          // a link to a regular file
      {"dangle", false},           // a dangling link
      {"SUB", false},              // a directory
      {"../clash/puffer", false},  // reaches the directory PUFFER, as the open would
      {"neu", false},
      {"hidden", false},
      {"long.nam", false},
      // Wildcards.
      {"*.PUF", true},
      {"L*.PUF", true},  // only through the link
      {"D*", false},     // only the dangling link
      {"PUFF?R", true},
      {"MIXE?", true},
      {"Q*", false},
      {"*", true},
      {"*.*", true},
      {"*.TXT", false},  // long.name.txt has no DOS form
      {"A*", false},     // a+b has no DOS form
      {"../clash/PUFF?R", true},
      {"../locked/*.*", false},  // the search cannot list the directory
      // A trailing separator, ".", "..": any ordinary file of the directory.
      {"sub/", true},
      {"SUB\\", true},
      {".", true},
      {"..", false},
      {"../onlydirs/", false},
      {"../onlydirs/*.*", false},
      {"../onlydirs/INNER", false},
      {"../empty/", false},
      // Directories that are missing, or a file in their place.
      {"../nodir/PUFFER", false},
      {"../nodir/", false},
      {"../nodir/*.*", false},
      {"PUFFER/X", false},
      {"PUFFER/*.*", false},
      {"S*/NOTE.PUF", false},
      // A directory that cannot be listed: the name itself still reaches the file.
      {"../locked/PUFFER", true},
      {"../locked/OTHER", false},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(buffer_exists(c.name, files_), c.exists) << c.name;
}

// A directory listing that finds no memory for its entries: bookkeeping of the file system.
class ListingOutOfMemory : public FakeFileSystem {
 public:
  ListingOutOfMemory() {
    add_directory("/xp");
    set_working_directory("/xp");
  }
  int list_directory(Handle, ListingReader&) override { throw std::bad_alloc(); }
};

TEST(BufferExists, MemoryRunningOutInTheListingIsOutOfMemory) {
  ListingOutOfMemory files;
  for (const char* name : {"puffer", "puf*"}) {
    SCOPED_TRACE(name);
    try {
      buffer_exists(name, files);
      ADD_FAILURE() << "no failure raised";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number, FailureNumber::out_of_memory);
    }
  }
}

TEST_F(FileNamesOnDisk, BufferExistsRaisesWhatFullPathRaises) {
  struct Case {
    const char* name;
    FailureNumber number;
  };
  // clang-format off
  const Case cases[] = {
      {".hidden", FailureNumber::bad_file_name},
      {"A+B", FailureNumber::bad_file_name},
      {"PUFFERDATEI.X", FailureNumber::bad_file_name},
      {"../../../../../../../../../../..", FailureNumber::bad_file_name},
      {"C:PUFFER", FailureNumber::device_unavailable},
  };
  // clang-format on
  for (const Case& c : cases) {
    try {
      buffer_exists(c.name, files_);
      ADD_FAILURE() << c.name << " raised nothing";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number, c.number) << c.name;
    }
  }
}

// --- The walk in the fake: what it looks up, and what a failing listing does ---------------

using Call = FakeFileSystem::Call;

TEST(Walk, EachDirectoryIsOpenedAndListedOnceForTheTestAndTheOpen) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing" : "new");
    FakeHost fake({"a/b/puffer"});
    fake.files.add_directory("/xp/a/b");
    if (existing) fake.files.add_file("/xp/a/b/PUFFER", "old");
    fake.keyboard.type("MyMail\r");
    EXPECT_EQ(fake.run(), 0) << fake.screen.stdout_bytes;
    EXPECT_EQ(fake.files.count(Call::open_directory), 3u);
    EXPECT_EQ(fake.files.count(Call::list_directory), 3u);
    EXPECT_EQ(fake.files.count(Call::close_directory), 3u);
    std::vector<std::string> listed;
    for (const auto& call : fake.files.calls_of(Call::list_directory)) listed.push_back(call.path);
    EXPECT_EQ(listed, (std::vector<std::string>{"/xp", "/xp/a", "/xp/a/b"}));
    EXPECT_EQ(fake.files.count(existing ? Call::open_existing : Call::create_new), 1u);
    EXPECT_EQ(fake.files.open_handle_count(), 0u);
    EXPECT_NE(fake.files.file_bytes("/xp/a/b/PUFFER")->find("EMP: MyMail"), std::string::npos);
  }
}

TEST(Walk, ParentStepsStartAtTheWorkingDirectory) {
  FakeFileSystem files;
  files.add_file("/data/PUFFER");
  files.add_directory("/home/me");
  files.set_working_directory("/home/me");
  const BufferPath where = walk_buffer_path("../../data/puffer", files);
  EXPECT_EQ(where.state, BufferPath::State::existing);
  EXPECT_TRUE(where.exists);
  EXPECT_EQ(where.text, "/data/PUFFER");
  std::vector<std::string> opened;
  for (const auto& call : files.calls_of(Call::open_directory)) opened.push_back(call.path);
  EXPECT_EQ(opened, (std::vector<std::string>{"/home/me", "/home", "/", "/data"}));
}

// A listing that fails for any reason but the user's permission ends the run with its report;
// the walk never goes on by the shaped name, which could reach or create a second file beside
// the one the listing would have shown.
TEST(Walk, AFailedListingIsAFailureOfTheRun) {
  struct Case {
    int error;
    std::optional<FailureNumber> failure;  // nullopt: the shaped name is used
  };
  // clang-format off
  const Case cases[] = {
      {ENOMEM, FailureNumber::out_of_memory},
      {EMFILE, FailureNumber::too_many_files},
      {ENFILE, FailureNumber::too_many_files},
      {EIO, FailureNumber::device_io_error},
      {ENOTDIR, FailureNumber::path_not_found},
      {EACCES, std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (const int nth : {1, 2}) {  // the directory on the way, the file's own directory
      for (const char* name : {"sub/puffer", "sub/puf*"}) {
        SCOPED_TRACE(::testing::Message()
                     << "errno " << c.error << " listing " << nth << " " << name);
        FakeHost fake({name});
        fake.files.add_file("/xp/Sub/puffer", "old");
        fake.files.fail(Call::list_directory, c.error, nth);
        fake.keyboard.type("MyMail\r");
        const std::vector<std::string> paths = fake.files.all_paths();
        const int status = fake.run();
        const bool wildcard = std::string_view(name).ends_with('*');
        if (c.failure) {
          EXPECT_EQ(status, 255);
          EXPECT_NE(
              fake.screen.stdout_bytes.find(
                  std::string(failure_text(static_cast<std::uint8_t>(*c.failure))) + " in module"),
              std::string::npos)
              << fake.screen.stdout_bytes;
          // Raised at the existence test, before the prompt.
          EXPECT_EQ(fake.screen.stdout_bytes.find("Name des"), std::string::npos);
        } else if (nth == 1 && !wildcard) {
          // "SUB" is not the entry's name: the directory cannot be entered by it.
          EXPECT_EQ(status, 255);
          EXPECT_NE(fake.screen.stdout_bytes.find("Path not found"), std::string::npos);
        } else if (!wildcard) {
          // The shaped name PUFFER is not the entry puffer: a new file, as on DOS.
          EXPECT_EQ(status, 0);
          EXPECT_TRUE(fake.files.exists("/xp/Sub/PUFFER"));
        }
        if (c.failure || wildcard) {
          EXPECT_EQ(fake.files.all_paths(), paths);
        }
        EXPECT_EQ(fake.files.file_bytes("/xp/Sub/puffer"), "old");
        EXPECT_EQ(fake.files.open_handle_count(), 0u);
      }
    }
  }
}

// Standard output is the buffer's own file (`>> PUFFER`, `> PUFFER`): found before the first
// byte of output; nothing goes to standard output, the report goes to standard error.
TEST(Walk, StandardOutputThatIsTheBufferGetsNothing) {
  struct Case {
    const char* name;
    const char* output;  // standard output's file
    bool refused;
  };
  // clang-format off
  const Case cases[] = {
      {"puffer", "/xp/PUFFER", true},
      {"PUFFER", "/xp/PUFFER", true},
      {"../xp/./puffer", "/xp/PUFFER", true},
      {"puffer", "/xp/OTHER", false},
      {"pipe", "/xp/PIPE", false},  // a FIFO takes the record as asked
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake({c.name});
    fake.files.add_file("/xp/PUFFER", "old");
    fake.files.add_file("/xp/OTHER");
    fake.files.add_fifo("/xp/PIPE");
    fake.files.set_standard_output(c.output);
    fake.keyboard.type("MyMail\r");
    const int status = fake.run();
    if (c.refused) {
      EXPECT_EQ(status, 255);
      EXPECT_EQ(fake.screen.stdout_bytes, "");
      EXPECT_EQ(fake.screen.stderr_bytes,
                "\r\nPermission denied in module KALMORIX at address 1F3A:0206\r\n");
      EXPECT_EQ(fake.files.file_bytes("/xp/PUFFER"), "old");
      EXPECT_EQ(fake.keyboard.bytes_read, 0u);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_FALSE(fake.screen.diverted);
    }
    EXPECT_EQ(fake.files.open_handle_count(), 0u);
  }
}

}  // namespace
}  // namespace kalmorix
