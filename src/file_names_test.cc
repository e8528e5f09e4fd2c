#include "file_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failures.h"
#include "posix_file_system.h"
#include "refusing_file_system.h"

namespace kalmorix {
namespace {

// Only a working directory; every other call is refused.
class WorkingDirectoryOnly : public RefusingFileSystem {
 public:
  explicit WorkingDirectoryOnly(std::optional<std::string> directory)
      : directory_(std::move(directory)) {}
  std::optional<std::string> working_directory() override { return directory_; }

 private:
  std::optional<std::string> directory_;
};

// The real tree through the host's file system; directories named in `unlistable` refuse to
// be listed as a directory with search but no read permission does.
class PosixLookupFiles : public PosixFileSystem {
 public:
  explicit PosixLookupFiles(std::string directory) : directory_(std::move(directory)) {}
  std::set<std::string> unlistable;

  std::optional<std::string> working_directory() override { return directory_; }

  int list_directory(const std::string& path, std::vector<DirEntry>& entries) override {
    if (unlistable.count(path) != 0) return EACCES;
    return PosixFileSystem::list_directory(path, entries);
  }

 private:
  std::string directory_;
};

// The outcome of full_path as one string: the path's text, or the failure's text.
std::string full_path_outcome(const std::string& name, std::optional<std::string> directory) {
  WorkingDirectoryOnly files(std::move(directory));
  try {
    return full_path(name, files).text();
  } catch (const Failure& failure) {
    return std::string(failure_text(static_cast<std::uint8_t>(failure.number)));
  }
}

constexpr const char* kBad = "Bad file name";
constexpr const char* kNoDevice = "Device unavailable";
constexpr const char* kHome = "/home/me/xp";

TEST(FullPath, NamesAgainstWorkingDirectory) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // clang-format off
  const Case cases[] = {
      {"PUFFER", "/home/me/xp/PUFFER"},
      {"puffer", "/home/me/xp/PUFFER"},
      {"Puffer.Dat", "/home/me/xp/PUFFER.DAT"},
      // 8.3 shaping: the ninth character of the name part starts the extension.
      {"PUFFERDATEI", "/home/me/xp/PUFFERDA.TEI"},
      {"pufferdatei", "/home/me/xp/PUFFERDA.TEI"},
      {"PUFFERDATEIXYZ", "/home/me/xp/PUFFERDA.TEI"},
      {"ABCDEFGHI", "/home/me/xp/ABCDEFGH.I"},
      {"PUFFER.DATEI", "/home/me/xp/PUFFER.DAT"},
      {"PUFFERDA.TEI", "/home/me/xp/PUFFERDA.TEI"},
      {"PUFFERDATEI.X", kBad},
      {"ABCDEFGHI.J", kBad},
      {"PUFFER.", "/home/me/xp/PUFFER"},
      {"longdirectory/pufferdatei", "/home/me/xp/LONGDIRE.CTO/PUFFERDA.TEI"},
      // Dots.
      {"...", kBad},
      {".X", kBad},
      {"..X", kBad},
      {"A.B.C", kBad},
      {"A..B", kBad},
      {"A/.X/B", kBad},
      {".", "/home/me/xp/"},
      {"..", "/home/me/"},
      {"../puffer", "/home/me/PUFFER"},
      {"../../../PUFFER", "/PUFFER"},
      {"../../../..", kBad},
      {"A/./B", "/home/me/xp/A/B"},
      {"A/../B", "/home/me/xp/B"},
      {"A/B/..", "/home/me/xp/A/"},
      {"A/B/.", "/home/me/xp/A/B/"},
      {"A/../../../../PUFFER", "/PUFFER"},
      // Separators and absolute names.
      {"DIR\\", "/home/me/xp/DIR/"},
      {"DIR/", "/home/me/xp/DIR/"},
      {"\\data/Xp\\puffer", "/DATA/XP/PUFFER"},
      {"/", "/"},
      {"\\", "/"},
      {"/..", kBad},
      {"/A/../..", kBad},
      {"A//B", "/home/me/xp/A/B"},
      {"", "/home/me/xp/"},
      // Drives; a colon anywhere else is a forbidden character.
      {"A:", kNoDevice},
      {"c:\\PUFFER", kNoDevice},
      {"z:<>", kNoDevice},
      {"1:PUFFER", kNoDevice},
      {"1:x", kNoDevice},
      {"::", kNoDevice},
      {"\x84:PUFFER", kNoDevice},
      {"/:PUFFER", kNoDevice},
      {"LPT1:", kBad},
      {":", kBad},
      {"A/B:C", kBad},
      // Bytes other than a-z are kept; wildcards pass here (the open refuses them).
      {"m\x81ll", "/home/me/xp/M\x81LL"},
      {"\xE4\xFF\x80", "/home/me/xp/\xE4\xFF\x80"},
      {"A B", "/home/me/xp/A B"},
      {"*.PUF", "/home/me/xp/*.PUF"},
      {"puff?r", "/home/me/xp/PUFF?R"},
      {"\tPUFFER", kBad},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(full_path_outcome(c.name, kHome), c.expected) << "name: " << c.name;
  }
}

TEST(FullPath, EveryForbiddenByteFails) {
  std::string forbidden = "\"+,;<=>[]|";
  for (int byte = 0; byte < 0x20; ++byte) forbidden += static_cast<char>(byte);
  for (char c : forbidden) {
    for (const std::string& name : {std::string(1, c) + "PUFFER", "PUF" + std::string(1, c),
                                    "DIR" + std::string(1, c) + "/PUFFER"}) {
      EXPECT_EQ(full_path_outcome(name, kHome), kBad) << "byte " << int(c);
    }
  }
}

TEST(FullPath, WorkingDirectory) {
  // Host components keep their spelling and are never shaped.
  EXPECT_EQ(full_path_outcome("puffer", "/Home/My Documents.old/x+y"),
            "/Home/My Documents.old/x+y/PUFFER");
  EXPECT_EQ(full_path_outcome("../puffer", "/Home/My Documents.old/x+y"),
            "/Home/My Documents.old/PUFFER");
  EXPECT_EQ(full_path_outcome("puffer", "/"), "/PUFFER");
  EXPECT_EQ(full_path_outcome("..", "/"), kBad);
  EXPECT_EQ(full_path_outcome("puffer", std::nullopt), kNoDevice);
  EXPECT_EQ(full_path_outcome("", std::nullopt), kNoDevice);
  EXPECT_EQ(full_path_outcome("puffer", "relative/dir"), kNoDevice);
  // An absolute name does not need the working directory.
  EXPECT_EQ(full_path_outcome("/tmp/puffer", std::nullopt), "/TMP/PUFFER");

  WorkingDirectoryOnly files("/home/me/xp");
  const FullPath path = full_path("..\\..\\data\\puffer", files);
  EXPECT_EQ(path.host_components, std::vector<std::string>{"home"});
  EXPECT_EQ(path.typed_components, (std::vector<std::string>{"DATA", "PUFFER"}));
  EXPECT_EQ(full_path("DIR/..", files).typed_components, std::vector<std::string>{""});
}

// A name of `length` characters that shaping leaves as it is: "PPPPPPPP/PPPPPPPP/PP", with a
// leading separator when `absolute`.
std::string name_of_length(std::size_t length, bool absolute) {
  std::string name = absolute ? "/" : "";
  std::size_t run = 0;
  while (name.size() < length) {
    if (run == 8) {
      name += '/';
      run = 0;
    } else {
      name += 'P';
      ++run;
    }
  }
  return name;
}

TEST(FullPath, LengthLimitCountsTheShapedTypedPartAsItStands) {
  const std::string twelve = "ABCDEFGH.IJK/";  // 12 characters and a separator
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += twelve;  // 117
  struct Case {
    const char* what;
    std::string name;
    bool fits;
  };
  // clang-format off
  const Case cases[] = {
      {"relative, 128", name_of_length(128, false), true},
      {"relative, 129", name_of_length(129, false), true},
      {"relative, 130", name_of_length(130, false), false},
      {"absolute, 128", name_of_length(128, true), true},
      {"absolute, 129", name_of_length(129, true), true},
      {"absolute, 130", name_of_length(130, true), false},
      {"relative, 129 with 8.3 names", nine + "ABCDEFGH.IJK", true},
      {"absolute, 130 with 8.3 names", "/" + nine + "ABCDEFGH.IJK", false},
      // Counted after shaping: 129 typed characters grow to 130.
      {"a dot put in", nine + "X/ABCDEFGHIJ", false},
      // A trailing separator counts; doubled separators count as one.
      {"a trailing separator, 130", nine + "ABCDEFGH.IJK/", false},
      {"a trailing separator, 129", nine + "ABCDEFGH.IJ/", true},
      {"a doubled separator", "//" + nine + "ABCDEFGH.IJ", true},
      // Counted after "." and ".." are applied and after dropped extension characters.
      {"after ..", "LONGLONG.LON/../" + nine + "ABCDEFGH.IJK", true},
      {"after .", "./" + nine + "ABCDEFGH.IJK", true},
      {"dropped extension characters", "ABCDEFGH.IJKXXXXXXX/" + nine.substr(13) + "ABCDEFGHIJ",
       true},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string outcome = full_path_outcome(c.name, kHome);
    if (c.fits) {
      EXPECT_NE(outcome, kBad) << c.what << ": " << c.name;
    } else {
      EXPECT_EQ(outcome, kBad) << c.what << ": " << c.name;
    }
  }
  // The whole text is kept as shaped.
  EXPECT_EQ(full_path_outcome(nine + "ABCDEFGH.IJK", kHome),
            "/home/me/xp/" + nine + "ABCDEFGH.IJK");
  // The working directory is not counted.
  const std::string deep = "/" + std::string(300, 'd');
  EXPECT_EQ(full_path_outcome("puffer", deep), deep + "/PUFFER");
}

TEST(DosForm, HostNames) {
  struct Case {
    std::string host_name;
    std::string form;
  };
  // clang-format off
  const Case cases[] = {
      {"puffer", "PUFFER"},
      {"PUFFER", "PUFFER"},
      {"Puffer.Datei", "PUFFER.DAT"},
      {"pufferdatei", "PUFFERDA.TEI"},
      {"pufferda.tei", "PUFFERDA.TEI"},
      {"readme.", "README"},
      {"m\xC3\xBCll.txt", "M\xC3\xBCLL.TXT"},
      {"a b", "A B"},
      // No DOS form.
      {"", ""},
      {".hidden", ""},
      {"..x", ""},
      {"...", ""},
      {"archive.tar.gz", ""},
      {"pufferdatei.x", ""},
      {"a+b", ""},
      {"a:b", ""},
      {"x[1]", ""},
      {"say\"hi\"", ""},
      {"tab\there", ""},
      {"back\\slash", ""},
      {"star*", ""},
      {"what?", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(dos_form(c.host_name), c.form) << c.host_name;
}

TEST(Matches83Pattern, FixedWidthFields) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // clang-format off
  const Case cases[] = {
      {"PUFFER", "PUFFER", true},
      {"PUFFER", "PUFFE", false},
      {"PUFFE", "PUFFER", false},
      {"PUFFER", "PUFFER.DAT", false},
      {"PUFFER.DAT", "PUFFER", false},
      {"*.*", "PUFFER", true},
      {"*.*", "PUFFERDA.TEI", true},
      {"*", "PUFFER", true},
      {"*", "PUFFER.DAT", false},  // no extension in the pattern: only names without one
      {"*.PUF", "NOTE.PUF", true},
      {"*.PUF", "NOTE.PUX", false},
      {"*.PUF", "NOTE", false},
      {"P*", "PUFFER", true},
      {"P*", "QUFFER", false},
      {"P*X", "PUFFER", true},  // what follows "*" in its part is ignored
      {"PUFFER.*", "PUFFER", true},
      {"PUFFER.*", "PUFFER.DAT", true},
      {"PUFF?R", "PUFFER", true},
      {"PUFF?R", "PUFFAR", true},
      {"PUFF?R", "PUFFR", false},
      {"PUFF?R", "PUFFERR", false},
      {"?UFFER", "UFFER", false},
      // "?" at the end of a part also matches no character at all.
      {"PUFF?", "PUFF", true},
      {"PUFF?", "PUFFE", true},
      {"PUFF?", "PUFFER", false},
      {"PUFF??", "PUFF", true},
      {"PUFFER.?", "PUFFER", true},
      {"PUFFER.D?", "PUFFER.DA", true},
      {"PUFFER.D?", "PUFFER.D", true},
      {"PUFFER.D?", "PUFFER.DAT", false},
      {"????????.???", "PUFFERDA.TEI", true},
      {"????????", "PUFFERDA.TEI", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(matches_83_pattern(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

// In a UTF-8 locale the widths count characters; bytes again afterwards.
class Utf8Names : public ::testing::Test {
 protected:
  Utf8Names() { set_name_characters(NameCharacters::utf8); }
  ~Utf8Names() override { set_name_characters(NameCharacters::bytes); }
};

TEST_F(Utf8Names, ShapingCountsAndCutsCharacters) {
  const std::string ae = "\xC3\xA4";            // ä, two bytes
  const std::string euro = "\xE2\x82\xAC";      // €, three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes
  struct Case {
    std::string name;
    std::string expected;
  };
  // clang-format off
  const Case cases[] = {
      {"pufferd" + ae, "/home/me/xp/PUFFERD" + ae},
      {"puffer" + ae + ae + ae, "/home/me/xp/PUFFER" + ae + ae + "." + ae},
      {std::string() + ae + ae + ae + ae + ae + ae + ae + ae + ae + ae,
       "/home/me/xp/" + ae + ae + ae + ae + ae + ae + ae + ae + "." + ae + ae},
      {"x." + euro + euro + euro + euro, "/home/me/xp/X." + euro + euro + euro},
      {clef + "abcdefghij", "/home/me/xp/" + clef + "ABCDEFG.HIJ"},
      {"dir" + ae + "ectory/m" + ae + "ll", "/home/me/xp/DIR" + ae + "ECTO.RY/M" + ae + "LL"},
      // A byte that starts no well-formed sequence is one character; so is each byte of an
      // overlong form, a surrogate and a cut sequence.
      {"abcdefg\xFF\xFEhi", "/home/me/xp/ABCDEFG\xFF.\xFEHI"},
      {"abcdefg\xC0\x80x", "/home/me/xp/ABCDEFG\xC0.\x80X"},
      {"abcdefg\xED\xA0\x80", "/home/me/xp/ABCDEFG\xED.\xA0\x80"},
      {"abcdefg\xC3", "/home/me/xp/ABCDEFG\xC3"},
      {"abcdefg\xE2\x82x", "/home/me/xp/ABCDEFG\xE2.\x82X"},
      // Only a-z are upper-cased.
      {ae + "bc", "/home/me/xp/" + ae + "BC"},
      // A drive is a colon after the first character, whatever its bytes.
      {ae + ":PUFFER", kNoDevice},
      {"\xFF:PUFFER", kNoDevice},
      {"a" + ae + ":x", kBad},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(full_path_outcome(c.name, kHome), c.expected) << "name: " << c.name;
  }
  EXPECT_EQ(dos_form("pufferd" + ae + "tei"), "PUFFERD" + ae + ".TEI");
  EXPECT_EQ(dos_form(euro + euro + euro + euro + euro + euro + euro + euro + euro),
            euro + euro + euro + euro + euro + euro + euro + euro + "." + euro);
}

TEST_F(Utf8Names, LengthLimitCountsCharacters) {
  // 129 characters, two bytes each but for the separators.
  std::string name;
  for (int i = 0; i < 14; ++i)
    name += "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4/";
  name += "\xC3\xA4\xC3\xA4\xC3\xA4";  // 14 x 9 + 3 = 129
  EXPECT_NE(full_path_outcome(name, kHome), kBad);
  EXPECT_EQ(full_path_outcome(name + "\xC3\xA4", kHome), kBad);
  set_name_characters(NameCharacters::bytes);
  EXPECT_EQ(full_path_outcome("\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", kHome),
            "/home/me/xp/\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4.\xC3\xA4");  // bytes: cut inside
  EXPECT_EQ(full_path_outcome(name, kHome), kBad);
}

TEST_F(Utf8Names, QuestionMarkMatchesOneCharacter) {
  EXPECT_TRUE(matches_83_pattern("PUFF?R", "PUFF\xC3\xA4R"));
  EXPECT_TRUE(matches_83_pattern("PUFFER.?", "PUFFER.\xE2\x82\xAC"));
  EXPECT_FALSE(matches_83_pattern("PUFF?", "PUFF\xC3\xA4R"));
  EXPECT_TRUE(matches_83_pattern("PUFF\xC3\xA4?", "PUFF\xC3\xA4R"));
  EXPECT_FALSE(matches_83_pattern("PUFF\xC3\xA4", "PUFF\xC3\xB6"));
  set_name_characters(NameCharacters::bytes);
  EXPECT_FALSE(matches_83_pattern("PUFF?R", "PUFF\xC3\xA4R"));
}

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

const char* state_name(HostPath::State state) {
  switch (state) {
    case HostPath::State::existing:
      return "existing";
    case HostPath::State::missing:
      return "missing";
    case HostPath::State::directory_missing:
      return "directory_missing";
  }
  return "?";
}

TEST_F(FileNamesOnDisk, ResolvesTypedNamesToHostEntries) {
  struct Case {
    const char* name;
    HostPath::State state;
    const char* host_path;  // relative to the tree; unchecked for a missing directory
  };
  using S = HostPath::State;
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
    const HostPath host = resolve_host_path(full_path(c.name, files_), files_);
    EXPECT_STREQ(state_name(host.state), state_name(c.state)) << c.name;
    if (c.host_path != nullptr) {
      EXPECT_EQ(host.path, at(c.host_path)) << c.name;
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
class ListingOutOfMemory : public WorkingDirectoryOnly {
 public:
  ListingOutOfMemory() : WorkingDirectoryOnly("/xp") {}
  int list_directory(const std::string&, std::vector<DirEntry>&) override {
    throw std::bad_alloc();
  }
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

}  // namespace
}  // namespace kalmorix
