#include "file_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failures.h"
#include "fake_file_system.h"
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

// --- Which entry a name reaches -----------------------------------------------------------

// The fake's tree, listed in byte order, in reverse byte order, or with the entries of each
// half swapped: the choice must not depend on the order the host lists in.
class ReorderedListing : public FakeFileSystem {
 public:
  enum class Order { forward, reverse, halves };
  Order order = Order::forward;

  int list_directory(Handle directory, ListingReader& reader) override {
    struct Entry : ListedEntry {
      std::string name_;
      EntryType type_;
      Entry(std::string_view name, EntryType type) : name_(name), type_(type) {}
      std::string_view name() const override { return name_; }
      EntryType type() const override { return type_; }
    };
    struct Collect : ListingReader {
      std::vector<Entry> entries;
      bool take(const ListedEntry& entry) override {
        entries.emplace_back(entry.name(), entry.type());
        return true;
      }
    } all;
    const int error = FakeFileSystem::list_directory(directory, all);
    if (error != 0) return error;
    std::vector<Entry>& entries = all.entries;
    if (order == Order::reverse) std::reverse(entries.begin(), entries.end());
    if (order == Order::halves) {
      std::rotate(entries.begin(), entries.begin() + entries.size() / 2, entries.end());
    }
    for (const Entry& entry : entries) {
      if (!reader.take(entry)) break;
    }
    return 0;
  }
};

constexpr ReorderedListing::Order kOrders[] = {ReorderedListing::Order::forward,
                                               ReorderedListing::Order::reverse,
                                               ReorderedListing::Order::halves};

// The name of the entry that `typed` reaches in /xp, "" for none; with `directory` the
// entries are directories and the name is walked through (`typed`/X).
std::string reached(ReorderedListing& files, const std::string& typed, bool directory = false) {
  const BufferPath where = walk_buffer_path(directory ? typed + "/x" : typed, files);
  if (where.state == BufferPath::State::directory_missing) return "";
  const std::string text = directory ? where.text.substr(0, where.text.rfind('/')) : where.text;
  if (!directory && where.state != BufferPath::State::existing) return "";
  return text.substr(std::string("/xp/").size());
}

// Each of the entries in /xp as a file and as a directory, listed in each order: `typed` reaches
// `expected` ("" for none), and the directory is listed once.
void check_reached(const std::vector<std::string>& entries, const std::string& typed,
                   const std::string& expected) {
  for (const bool directory : {false, true}) {
    for (const ReorderedListing::Order order : kOrders) {
      SCOPED_TRACE(::testing::Message() << typed << (directory ? " (directory)" : "") << " order "
                                        << static_cast<int>(order));
      ReorderedListing files;
      files.order = order;
      files.add_directory("/xp");
      files.set_working_directory("/xp");
      for (const std::string& entry : entries) {
        if (directory) {
          files.add_directory("/xp/" + entry);
        } else {
          files.add_file("/xp/" + entry);
        }
      }
      EXPECT_EQ(reached(files, typed, directory), expected);
      EXPECT_EQ(files.count(FakeFileSystem::Call::list_directory),
                directory && !expected.empty() ? 2u : 1u);
    }
  }
}

TEST(Walk, ReachesTheSameEntryWhateverTheListingOrder) {
  struct Case {
    std::vector<std::string> entries;
    std::string typed;
    std::string expected;  // "" when no entry has the typed name's DOS form
  };
  // clang-format off
  const Case cases[] = {
      // A name byte-identical to the shaped one wins, wherever it is listed.
      {{"PUFFER", "Puffer", "puffer"}, "puffer", "PUFFER"},
      {{"PUFFER.", "PUFFER", "Puffer"}, "Puffer", "PUFFER"},
      {{"Puffer", "pUFFER", "PUFFER."}, "PUFFER", "PUFFER."},  // otherwise the first in byte order
      {{"pUFFER", "Puffer"}, "puffer", "Puffer"},
      {{"puffer.", "puffer"}, "puffer", "puffer"},
      {{"puffer.", "pufferx"}, "puffer", "puffer."},
      // Long names shaped to 8.3, and what only looks like it.
      {{"pufferdatei-long", "pufferda.tei", "PUFFERDATEI"}, "pufferdatei", "PUFFERDATEI"},
      {{"pufferdatei-long", "pufferdatei"}, "PUFFERDA.TEI", "pufferdatei"},
      {{"pufferdatei-long", "pufferdat"}, "PUFFERDA.TEI", "pufferdatei-long"},
      {{"pufferdat", "pufferda.t"}, "PUFFERDA.T", "pufferda.t"},
      {{"pufferda.tei.x", "pufferda..tei", "pufferdatei*"}, "PUFFERDA.TEI", ""},
      {{"puffer.datei", "PUFFER.DAT"}, "puffer.dat", "PUFFER.DAT"},
      {{"puffer.datei"}, "puffer.dat", "puffer.datei"},
      {{"puffe", "puffers", "uffer", "Xuffer", "pufer"}, "puffer", ""},
      {{"p", "P."}, "P", "P."},
      {{"a.b", "A.BC", "a.bcde"}, "a.bc", "A.BC"},
      {{"a.b", "a.bcde"}, "a.bcd", "a.bcde"},  // the typed name is shaped too: A.BC
      // Hidden names, names with forbidden bytes or wildcards have no DOS form.
      {{".puffer", "puf+fer", "puf?er", "puf*"}, "puffer", ""},
      {{"L\\", "l"}, "l", "l"},
  };
  // clang-format on
  for (const Case& c : cases) check_reached(c.entries, c.typed, c.expected);
}

TEST_F(Utf8Names, ReachTheSameEntryWhateverTheListingOrder) {
  const std::string ae = "\xC3\xA4";  // ä, two bytes: eight characters in nine bytes
  check_reached({"pufferd" + ae + "x", "pufferd" + ae}, "pufferd" + ae, "pufferd" + ae);
  check_reached({"pufferd" + ae + "x"}, "PUFFERD" + ae + ".X", "pufferd" + ae + "x");
  check_reached({"PUFFERD" + ae, "p" + ae}, "P" + ae, "p" + ae);
}

// An entry of a listing as the walk chose before it kept only the best match: the list of
// every entry, a byte-identical name first, otherwise the least in byte order of those with
// the same DOS form.
std::string chosen_from_the_whole_list(const std::vector<std::string>& entries,
                                       const std::string& shaped) {
  std::string chosen;
  for (const std::string& entry : entries) {
    if (entry == shaped) return entry;
    if (dos_form(entry) == shaped && (chosen.empty() || entry < chosen)) chosen = entry;
  }
  return chosen;
}

// Directories of names made of the characters where shaping turns (dots, the ninth and
// twelfth characters, case, a multi-byte character), each name typed against each directory.
TEST(Walk, ReachesWhatTheWholeListWouldChoose) {
  for (const NameCharacters characters : {NameCharacters::bytes, NameCharacters::utf8}) {
    set_name_characters(characters);
    std::uint32_t state = 12345;
    const auto next = [&state] {
      state = state * 1103515245 + 12345;
      return (state >> 16) & 0x7FFF;
    };
    const std::string pieces[] = {"a", "A", "b", ".", "pufferda", "tei", "x", "\xC3\xA4", "~"};
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string> entries;
      for (int i = 0; i < 12; ++i) {
        std::string name;
        for (std::uint32_t length = 1 + next() % 5; length > 0; --length) {
          name += pieces[next() % std::size(pieces)];
        }
        if (std::find(entries.begin(), entries.end(), name) == entries.end()) {
          entries.push_back(name);
        }
      }
      for (const std::string& typed : entries) {
        const std::string shaped = dos_form(typed);
        if (shaped.empty()) continue;
        SCOPED_TRACE(typed);
        ReorderedListing files;
        files.order = kOrders[round % std::size(kOrders)];
        files.set_working_directory("/xp");
        for (const std::string& entry : entries) files.add_file("/xp/" + entry);
        EXPECT_EQ(reached(files, typed), chosen_from_the_whole_list(entries, shaped));
      }
    }
  }
  set_name_characters(NameCharacters::bytes);
}

}  // namespace
}  // namespace kalmorix
