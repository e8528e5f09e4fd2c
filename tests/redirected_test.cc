// The real binary with standard input and output redirected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fault_tools.h"
#include "run_binary.h"

namespace kalmorix {
namespace {

const std::string kTitle =
    "Kalmorix 1.1 - legt interne Bretter f\x81r XP \x81"
    "ber einen Puffer an\r\n\r\n";
const std::string kPrompt = "Name des zu erstellenden Brettes:";
const std::string kConfirmation =
    "\r\nDer Puffer PUFFER wurde erstellt. Bitte XP starten und den Puffer \x81"
    "ber\r\n"
    "/XPoint/Import/Puffer einlesen.\r\n\r\n";
const std::string kWarningStart = "\aDieser Puffer existiert bereits.";

RunResult run_in(const TempDir& dir, std::vector<std::string> arguments, std::string input) {
  RunOptions options;
  options.arguments = std::move(arguments);
  options.input = std::move(input);
  options.directory = dir.path();
  options.environment = {"LC_ALL=C.UTF-8"};
  return run_redirected(options);
}

std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Redirected, WithoutANameTheUsageEndsTheRun) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"   "}}) {
    TempDir dir;
    const RunResult run = run_in(dir, arguments, "");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.output.starts_with(kTitle + "Der Sinn dieses Programmes"));
    EXPECT_TRUE(
        run.output.ends_with("\r\n/XPoint/Import/Puffer einlesen in XP eingelesen "
                             "werden mu\xE1.\r\n"));
    EXPECT_TRUE(entries(dir).empty());
  }
}

TEST(Redirected, ANewBufferHoldsOneRecordAndTheOutputIsCrLf) {
  TempDir dir;
  const RunResult run = run_in(dir, {"puffer"}, "MyMail\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"PUFFER"});
  EXPECT_TRUE(holds_records(read_file(dir.file("PUFFER")), {"MyMail"}));
  EXPECT_TRUE(run.output.starts_with(kTitle + "Nun geben Sie bitte"));
  EXPECT_TRUE(run.output.ends_with(kPrompt + "MyMail\r\n" + kConfirmation));
  // The 80-character instruction lines end right after their 80th character.
  EXPECT_NE(run.output.find("d.h.\r\nsolche Bretter"), std::string::npos);
  EXPECT_EQ(run.output.find("d.h.\r\n\r\n"), std::string::npos);
  EXPECT_EQ(run.output.find('\a'), std::string::npos);
}

// The permission bits of a buffer the run has just made are the umask's, not a read-only
// attribute: the record goes in.
TEST(Redirected, ANewBufferUnderAUmaskWithoutWriteBitsTakesTheRecord) {
  TempDir dir;
  const mode_t previous = ::umask(0277);
  const RunResult run = run_in(dir, {"puffer"}, "MyMail\n");
  ::umask(previous);
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_TRUE(holds_records(read_file(dir.file("PUFFER")), {"MyMail"}));
  EXPECT_TRUE(run.output.ends_with(kPrompt + "MyMail\r\n" + kConfirmation));
}

// A script that names several boards on one input gives each run its own line; what follows
// the answer is left to whatever reads the input next, from a file as from a pipe.
TEST(Redirected, TheRestOfTheInputStaysForTheNextReader) {
  const std::string runs = "{ \"$0\" a >/dev/null && \"$0\" b >/dev/null && cat; }";
  for (const std::string& script : {runs + " < answers", "cat answers | " + runs}) {
    SCOPED_TRACE(script);
    TempDir dir;
    write_file(dir.file("answers"), "eins\nzwei\ndrei\n");
    RunOptions options;
    options.binary = "/bin/sh";
    options.arguments = {"-c", script, KALMORIX_BINARY};
    options.directory = dir.path();
    options.environment = {"LC_ALL=C.UTF-8"};
    const RunResult run = run_redirected(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, "drei\n");
    EXPECT_TRUE(holds_records(read_file(dir.file("A")), {"eins"}));
    EXPECT_TRUE(holds_records(read_file(dir.file("B")), {"zwei"}));
  }
}

// Nobody can read the warning or press a key: the run does not wait.
TEST(Redirected, ASecondRunWarnsAndAppendsWithoutAPause) {
  TempDir dir;
  ASSERT_EQ(run_in(dir, {"puffer"}, "Eins\n").exit_status, 0);
  const auto start = std::chrono::steady_clock::now();
  const RunResult run = run_in(dir, {"PUFFER"}, "Zwei\r\n");
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.output.starts_with(kTitle + kWarningStart)) << run.output;
  EXPECT_TRUE(run.output.ends_with(kPrompt + "Zwei\r\n" + kConfirmation));
  EXPECT_TRUE(holds_records(read_file(dir.file("PUFFER")), {"Eins", "Zwei"}));
  EXPECT_LT(seconds.count(), 4.0);
}

TEST(Redirected, CancelAndEarlyEndChangeNothing) {
  // clang-format off
  struct Case {
    const char* what;
    std::string input;
    int status;
    std::string output_end;
  } cases[] = {
      {"empty answer", "\n", 0, kPrompt + "\r\n\r\nProgramm abgebrochen\r\n\r\n"},
      {"no input", "", 255,
       kPrompt + "\r\nInput past end of file in module KALMORIX at address 1F3A:01B7\r\n"},
      {"a line without its end", "MyMail", 255,
       kPrompt + "\r\nInput past end of file in module KALMORIX at address 1F3A:01B7\r\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    TempDir dir;
    const RunResult run = run_in(dir, {"puffer"}, c.input);
    EXPECT_EQ(run.exit_status, c.status) << c.what;
    EXPECT_TRUE(run.output.ends_with(c.output_end)) << c.what << "\n" << run.output;
    EXPECT_TRUE(entries(dir).empty()) << c.what;
  }
}

// A name of `length` characters that shaping leaves as long: "/PPPPPPPP/PPPPPPPP/...".
std::string long_path(std::size_t length) {
  std::string name;
  while (name.size() < length) name += name.size() % 9 == 0 ? '/' : 'P';
  return name;
}

TEST(Redirected, BadNamesAreReportedAndCreateNothing) {
  // clang-format off
  struct Case {
    std::string name;
    std::string failure;
    bool after_answer;
  } cases[] = {
      {"c:puffer", "Device unavailable", false},
      {"1:x", "Device unavailable", false},
      {"puf;fer", "Bad file name", false},
      {"\tpuffer", "Bad file name", false},
      {"LPT1:", "Bad file name", false},
      {"pufferdatei.x", "Bad file name", false},
      {"...", "Bad file name", false},
      {long_path(130), "Bad file name", false},
      {"puff*", "Bad file name", true},
      {"puff?r", "Bad file name", true},
      {"fehlt/puffer", "Path not found", true},
      {"sub", "Path/File access error", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("SUB").c_str(), 0755), 0);
    const RunResult run = run_in(dir, {c.name}, "MyMail\n");
    EXPECT_EQ(run.exit_status, 255) << c.name;
    const std::string report_start = "\r\n" + c.failure + " in module KALMORIX at address 1F3A:";
    const std::string before = c.after_answer ? kPrompt + "MyMail\r\n" : kTitle;
    EXPECT_NE(run.output.find(before + report_start), std::string::npos) << c.name << "\n"
                                                                         << run.output;
    EXPECT_TRUE(run.output.ends_with("\r\n")) << c.name;
    EXPECT_EQ(entries(dir), std::vector<std::string>{"SUB"}) << c.name;
  }
}

TEST(Redirected, LongNamesAreShapedAndReachExistingFilesCaseInsensitively) {
  TempDir dir;
  ASSERT_EQ(run_in(dir, {"pufferdatei"}, "A\n").exit_status, 0);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"PUFFERDA.TEI"});
  // An existing directory is reached whatever its case; the buffer in it is new, so the run
  // does not pause.
  ASSERT_EQ(::mkdir(dir.file("lower.dir").c_str(), 0755), 0);
  const RunResult run = run_in(dir, {"Lower.Dir/puffer"}, "B\n");
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_TRUE(run.output.starts_with(kTitle + "Nun geben Sie bitte"));
  EXPECT_TRUE(holds_records(read_file(dir.file("lower.dir/PUFFER")), {"B"}));
}

// A directory of 100,000 entries made at test time: the walk picks the same entry as in a
// small one, and its peak memory does not grow with the entries (it keeps only the best match
// so far; a whole listing would take several MiB more).
TEST(Redirected, ALargeDirectoryCostsNoMoreMemoryThanASmallOne) {
  constexpr int kEntries = 100000;
  // The same DOS form four times: the first in byte order, "SUB.", is the one reached ("sub"
  // is a file, not a directory to enter).
  const auto run_beside = [&](int fillers) {
    TempDir dir;
    for (const char* twin : {"sUB", "SUB.", "Sub"}) {
      EXPECT_EQ(::mkdir(dir.file(twin).c_str(), 0755), 0);
    }
    write_file(dir.file("sub"), "");
    // Hard links of a few files: entries without an inode each (ext4 allows 65,000 links).
    std::string original;
    for (int i = 0; i < fillers; ++i) {
      if (i % 50000 == 0) {
        original = dir.file("original" + std::to_string(i));
        write_file(original, "");
      }
      const std::string name = "entry" + std::to_string(i) + (i % 3 == 0 ? ".dat" : "");
      EXPECT_EQ(::link(original.c_str(), dir.file(name).c_str()), 0) << name;
    }
    RunOptions options;
    options.arguments = {"sub/neu"};
    options.input = "MyMail\n";
    options.directory = dir.path();
    options.environment = {"LC_ALL=C.UTF-8"};
    options.measure_peak = true;
    // The leak checker of a sanitizer build refuses to run under a tracer.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.environment.push_back("ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                                  ":detect_leaks=0");
    const RunResult run = run_redirected(options);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_TRUE(holds_records(read_file(dir.file("SUB./NEU")), {"MyMail"}));
    for (const char* other : {"sUB", "Sub"}) {
      EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(other) + "/NEU"))) << other;
    }
    return run.peak_kib;
  };
  const long small = run_beside(10);
  const long large = run_beside(kEntries);
#ifdef KALMORIX_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory: no peak to compare";
#endif
  if (small < 0 || large < 0) GTEST_SKIP() << "tracing is refused here: no peak to compare";
  EXPECT_LE(large, small + 1024) << "peak " << small << " KiB with 10 entries, " << large
                                 << " KiB with " << kEntries;
}

TEST(Redirected, ConfirmationBreaksByTheLengthOfTheName) {
  const std::string end =
      " wurde erstellt. Bitte XP starten und den Puffer \x81"
      "ber\r\n";
  // clang-format off
  struct Case {
    std::size_t length;
    std::string layout;  // N stands for the name
  } cases[] = {
      {16, "Der Puffer N" + end},
      {17, "Der Puffer N\r\n" + end},
      {69, "Der Puffer N\r\n" + end},
      {70, "Der Puffer \r\nN\r\n" + end},
  };
  // clang-format on
  for (const Case& c : cases) {
    TempDir dir;
    std::string name;
    while (c.length - name.size() > 8) {
      name += "D000000" + std::to_string(name.size() / 9);
      ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0755), 0);
      name += "/";
    }
    name += std::string(c.length - name.size(), 'P');
    const RunResult run = run_in(dir, {name}, "B\n");
    EXPECT_EQ(run.exit_status, 0) << name << "\n" << run.output;
    std::string expected = c.layout;
    expected.replace(expected.find('N'), 1, name);
    EXPECT_NE(run.output.find("\r\n\r\n" + expected + "/XPoint"), std::string::npos)
        << c.length << "\n"
        << run.output;
  }
}

// The name is host bytes: the file is named by them, the confirmation shows them in code
// page 437 when every character has a byte there, and as they are otherwise.
TEST(Redirected, ANameOutsideAsciiIsConfirmedInCodePage437WhereItCanBe) {
  const std::string end =
      " wurde erstellt. Bitte XP starten und den Puffer \x81"
      "ber\r\n";
  // clang-format off
  struct Case {
    const char* what;
    std::string argument;
    std::string file;
    std::string shown;
  } cases[] = {
      {"an umlaut", "puffer\xC3\xA4", "PUFFER\xC3\xA4", "Der Puffer PUFFER\x84" + end},
      // 16 characters in 17 bytes still fit beside "Der Puffer " and the rest.
      {"16 characters", "abcdefghijklmno\xC3\xA4", "ABCDEFGH.IJK",
       "Der Puffer ABCDEFGHIJKLMNO\x84" + end},
      {"a euro sign", "puf\xE2\x82\xAC", "PUF\xE2\x82\xAC", "Der Puffer PUF\xE2\x82\xAC" + end},
      {"not UTF-8", "puffer\xE4", "PUFFER\xE4", "Der Puffer PUFFER\xE4" + end},
      // 8.3 counts characters: never a cut inside one.
      {"8 characters", "pufferd\xC3\xA4", "PUFFERD\xC3\xA4", "Der Puffer PUFFERD\x84" + end},
      {"10 characters", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4.\xC3\xA4\xC3\xA4",
       "Der Puffer \x84\x84\x84\x84\x84\x84\x84\x84\x84\x84" + end},
  };
  // clang-format on
  for (const Case& c : cases) {
    TempDir dir;
    const RunResult run = run_in(dir, {c.argument}, "B\n");
    EXPECT_EQ(run.exit_status, 0) << c.what << "\n" << run.output;
    EXPECT_EQ(entries(dir), std::vector<std::string>{c.file}) << c.what;
    EXPECT_NE(run.output.find("B\r\n\r\n" + c.shown + "/XPoint"), std::string::npos)
        << c.what << "\n"
        << ::testing::PrintToString(run.output);
  }
}

// In the C locale a name's bytes are its characters, as DOS counts them.
TEST(Redirected, InTheCLocaleShapingCountsBytes) {
  TempDir dir;
  RunOptions options;
  options.arguments = {"pufferd\xC3\xA4"};
  options.input = "B\n";
  options.directory = dir.path();
  options.environment = {"LC_ALL=C"};
  EXPECT_EQ(run_redirected(options).exit_status, 0);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"PUFFERD\xC3.\xA4"});
}

TEST(Redirected, HelpAndVersionCreateNothing) {
  const std::string usage_end =
      "/XPoint/Import/Puffer einlesen in XP eingelesen werden mu\xE1.\r\n";
  for (const char* option : {"--help", "--version"}) {
    TempDir dir;
    const RunResult run = run_in(dir, {option}, "MyMail\n");
    EXPECT_EQ(run.exit_status, 0) << option;
    EXPECT_TRUE(entries(dir).empty()) << option;
    if (std::string(option) == "--help") {
      EXPECT_EQ(run.output, run_in(dir, {}, "").output);
      EXPECT_TRUE(run.output.ends_with(usage_end));
    } else {
      EXPECT_EQ(run.output, "kalmorix 1.1\n");
    }
  }
  // After "--" every name is a buffer name; any other use of the options is the command tail.
  struct Case {
    std::vector<std::string> arguments;
    std::string file;
  };
  const Case cases[] = {
      {{"--", "--help"}, "--HELP"},
      {{"--", "--version"}, "--VERSIO.N"},
      {{"--", "puffer"}, "PUFFER"},
      {{"--help", "x"}, "--HELP X"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const RunResult run = run_in(dir, c.arguments, "MyMail\n");
    EXPECT_EQ(run.exit_status, 0) << c.file << "\n" << run.output;
    EXPECT_EQ(entries(dir), std::vector<std::string>{c.file});
  }
}

TEST(Redirected, AVersionThatCannotBeWrittenIsNoSuccess) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) ::_exit(125);
    exec_binary(KALMORIX_BINARY, {"--version"}, "", {});
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
}

TEST(Redirected, EditingBytesShapeTheAnswer) {
  // clang-format off
  struct Case {
    const char* what;
    std::string input;
    std::string board;
  } cases[] = {
      {"Backspace", "abcd\b\n", "abc"},
      {"Left and overwrite", "abc\x1d\x1dX\n", "aXc"},
      {"Ins", "abc\x1d\x1d\x12X\n", "aXbc"},
      {"Tab", "ab\tc\n", "ab      c"},
      {"Esc", "abc\x1b" "d\n", "d"},
      {"Ctrl-End", "abcdef\x0b\x1c\x05\n", "a"},
      {"Right at the end", "a\x1c" "b\n", "a b"},
      {"Ctrl-B and Ctrl-F", "one two\x02\x02\x06X\n", "one Xwo"},
      {"UTF-8", "Gr\xC3\xBC\xC3\x9F" "e\xC2\xBB\n", "Gr\x81\xE1" "e\xAF"},
      {"glyphs of control bytes", "a§¶←♥→b\n", "a\x15\x14\x1B\x03\x1A" "b"},
      {"the glyphs of CR and LF are refused", "a♪◙b\n", "ab"},
  };
  // clang-format on
  for (const Case& c : cases) {
    TempDir dir;
    const RunResult run = run_in(dir, {"puffer"}, c.input);
    EXPECT_EQ(run.exit_status, 0) << c.what;
    EXPECT_TRUE(holds_records(read_file(dir.file("PUFFER")), {c.board}))
        << c.what << "\n"
        << read_file(dir.file("PUFFER"));
    EXPECT_TRUE(run.output.ends_with(kPrompt + c.board + "\r\n" + kConfirmation)) << c.what;
  }
}

TEST(Redirected, AFullStandardOutputIsIgnored) {
  TempDir dir;
  RunOptions options;
  options.arguments = {"puffer"};
  options.directory = dir.path();
  options.binary = "/bin/sh";
  options.arguments = {"-c",
                       std::string("echo MyMail | ") + KALMORIX_BINARY + " puffer >/dev/full"};
  const RunResult run = run_redirected(options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(holds_records(read_file(dir.file("PUFFER")), {"MyMail"}));
}

// Standard output a pipe whose reader has gone: each write fails with EPIPE, and the run is not
// ended by SIGPIPE for it.
TEST(Redirected, AStandardOutputWithoutAReaderIsIgnored) {
  TempDir dir;
  int output[2];
  int input[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ::close(output[0]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    exec_binary(KALMORIX_BINARY, {"puffer"}, dir.path(), {});
  }
  ::close(input[0]);
  ::close(output[1]);
  write_input(input[1], "MyMail\n");
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(holds_records(read_file(dir.file("PUFFER")), {"MyMail"}));
}

// A closed standard descriptor is /dev/null to the run: nothing else it opens takes its number.
TEST(Redirected, ClosedStandardDescriptorsActAsDevNull) {
  // clang-format off
  struct Case {
    const char* closing;
    int status;
    bool buffer;
    std::string output_end;
  } cases[] = {
      {"<&-", 255, false,
       kPrompt + "\r\nInput past end of file in module KALMORIX at address 1F3A:01B7\r\n"},
      {">&-", 0, true, ""},
      {"2>&-", 0, true, kPrompt + "MyMail\r\n" + kConfirmation},
      {"<&- >&- 2>&-", 255, false, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    TempDir dir;
    RunOptions options;
    options.directory = dir.path();
    options.binary = "/bin/sh";
    // A run that waits for good fails the case instead of the whole suite.
    options.arguments = {
        "-c", std::string("exec timeout -s KILL 10 ") + KALMORIX_BINARY + " puffer " + c.closing};
    options.input = "MyMail\n";
    options.environment = {"LC_ALL=C.UTF-8"};
    const RunResult run = run_redirected(options);
    EXPECT_EQ(run.exit_status, c.status) << c.closing;
    EXPECT_TRUE(run.output.ends_with(c.output_end)) << c.closing << "\n" << run.output;
    if (c.output_end.empty()) {
      EXPECT_EQ(run.output, "") << c.closing;
    }
    if (c.buffer) {
      EXPECT_TRUE(holds_records(read_file(dir.file("PUFFER")), {"MyMail"})) << c.closing;
    } else {
      EXPECT_TRUE(entries(dir).empty()) << c.closing;
    }
  }
}

// Outside a UTF-8 locale redirected bytes are read in the locale's set: ISO-8859-1 bytes are
// characters, and in the C locale UTF-8 is still read as UTF-8. Redirected output keeps its
// code page 437 bytes whatever the locale.
TEST(Redirected, OtherLocalesReadTheAnswerInTheirSet) {
  TempDir locales;
  const bool latin1 = make_locale(locales.path(), "de_DE", "ISO-8859-1");
  // clang-format off
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string input;
    std::string board;
  } cases[] = {
      {"C: UTF-8", {"LC_ALL=C"}, "Gr\xC3\xBC\xC3\x9F" "e\n", "Gr\x81\xE1" "e"},
      {"C: other bytes as they are", {"LC_ALL=C"}, "\x84\xFF\n", "\x84\xFF"},
      {"POSIX by LANG", {"LC_ALL=", "LC_CTYPE=", "LANG=POSIX"}, "\xC2\xBB\n", "\xAF"},
      {"ISO-8859-1",
       {"LOCPATH=" + locales.path(), "LC_ALL=de_DE.ISO-8859-1"},
       "Gr\xFC\xDF" "e\xBB\n",
       "Gr\x81\xE1" "e\xAF"},
      {"ISO-8859-1 without the code page's character",
       {"LOCPATH=" + locales.path(), "LC_ALL=de_DE.ISO-8859-1"},
       "a\xA4" "b\n",
       "ab"},
      {"a locale that is not installed: C",
       {"LOCPATH=" + locales.path(), "LC_ALL=xx_XX.ISO-8859-1"},
       "\xC3\xA4\n",
       "\x84"},
  };
  // clang-format on
  for (const Case& c : cases) {
    if (!latin1 && c.environment[0].starts_with("LOCPATH")) {
      ADD_FAILURE() << c.what << ": localedef cannot make de_DE.ISO-8859-1 (package locales)";
      continue;
    }
    TempDir dir;
    RunOptions options;
    options.arguments = {"puffer"};
    options.input = c.input;
    options.directory = dir.path();
    options.environment = c.environment;
    const RunResult run = run_redirected(options);
    EXPECT_EQ(run.exit_status, 0) << c.what;
    EXPECT_TRUE(holds_records(read_file(dir.file("PUFFER")), {c.board}))
        << c.what << "\n"
        << read_file(dir.file("PUFFER"));
    EXPECT_TRUE(run.output.starts_with(kTitle)) << c.what;
    EXPECT_TRUE(run.output.ends_with(kPrompt + c.board + "\r\n" + kConfirmation)) << c.what;
  }
}

// A standard handle that is the buffer, or a name that leads to standard output. Writing the
// record into standard output's file would put the dialogue's texts around it and the
// confirmation over it: found before the first byte of output and refused, nothing written to
// standard output, the report on standard error. Through a pipe or a device, writing the
// record into the output is what was asked for.
TEST(Redirected, StandardHandlesThatAreTheBuffer) {
  const std::string report_end = " in module KALMORIX at address 1F3A:0206\r\n";
  struct Case {
    const char* what;
    std::string old_bytes;  // the buffer PUFFER before the run, when not empty
    std::string command;    // "$0" is the binary; the answer comes on standard input
    int exit_status;
    // `errors`: what went to standard error (the file ERR).
    std::function<void(const std::string& buffer, const RunResult& run, const std::string& errors)>
        check;
  };
  const std::string eins = [] {
    TempDir dir;
    run_in(dir, {"puffer"}, "Eins\n");
    return read_file(dir.file("PUFFER"));
  }();
  const auto refused = [&](std::size_t kept) {
    return [&, kept](const std::string& buffer, const RunResult&, const std::string& errors) {
      EXPECT_EQ(buffer, eins.substr(0, kept));  // not a byte of the dialogue
      EXPECT_EQ(errors, "\r\nPermission denied" + report_end);
    };
  };
  // clang-format off
  const Case cases[] = {
      // The shell has emptied the file before the program starts.
      {"output written over", "", "exec \"$0\" puffer >PUFFER 2>ERR", 255, refused(0)},
      {"output appended", eins, "exec \"$0\" puffer >>PUFFER 2>ERR", 255, refused(eins.size())},
      {"a name for standard output's file", "", "exec \"$0\" /proc/self/fd/1 >PUFFER 2>ERR", 255,
       refused(0)},
      // The answer is read whole before the buffer is opened, and input is not read again.
      {"input", "MyMail\n", "exec \"$0\" puffer <PUFFER", 0,
       [](const std::string& buffer, const RunResult& run, const std::string&) {
         EXPECT_TRUE(buffer.starts_with("MyMail\n"));
         EXPECT_TRUE(holds_records(buffer.substr(7), {"MyMail"})) << buffer;
         EXPECT_TRUE(run.output.ends_with(kConfirmation));
       }},
      {"output a pipe", "", "exec \"$0\" /dev/stdout", 0,
       [](const std::string& buffer, const RunResult& run, const std::string&) {
         EXPECT_EQ(buffer, "");
         const std::size_t record = run.output.find(kPrompt + "MyMail\r\nEMP: MyMail\r\n");
         ASSERT_NE(record, std::string::npos) << run.output;
         const std::size_t start = record + kPrompt.size() + 8;
         const std::size_t end = run.output.find("\r\nDer Puffer /DEV/STDOUT wurde erstellt.");
         ASSERT_NE(end, std::string::npos) << run.output;
         EXPECT_TRUE(holds_records(run.output.substr(start, end - start), {"MyMail"}));
       }},
  };
  // clang-format on
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<StartedBinary>> runs;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    if (!c.old_bytes.empty()) write_file(dirs.back()->file("PUFFER"), c.old_bytes);
    RunOptions options;
    options.binary = "/bin/sh";
    options.arguments = {"-c", c.command, KALMORIX_BINARY};
    options.input = "MyMail\n";
    options.directory = dirs.back()->path();
    options.environment = {"LC_ALL=C.UTF-8"};
    runs.push_back(std::make_unique<StartedBinary>(options, false));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const RunResult run = runs[i]->finish();
    EXPECT_EQ(run.exit_status, cases[i].exit_status) << run.output;
    const std::string path = dirs[i]->file("PUFFER");
    const std::string errors = dirs[i]->file("ERR");
    cases[i].check(std::filesystem::exists(path) ? read_file(path) : "", run,
                   std::filesystem::exists(errors) ? read_file(errors) : "");
  }
}

}  // namespace
}  // namespace kalmorix
