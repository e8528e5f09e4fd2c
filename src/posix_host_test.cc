#include "posix_host.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kalmorix {
namespace {

// Sets the locale variables for one case and puts back what they were.
class LocaleVariables {
 public:
  LocaleVariables() {
    for (int i = 0; i < 3; ++i) {
      if (const char* value = std::getenv(kNames[i])) saved_[i] = value;
    }
  }
  ~LocaleVariables() {
    for (int i = 0; i < 3; ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_CTYPE", "LANG"};

 private:
  std::optional<std::string> saved_[3];
};

// The first of LC_ALL, LC_CTYPE and LANG that is set and not empty names the locale.
TEST(TerminalCharsetFromEnvironment, TakesTheFirstLocaleVariableThatIsSet) {
  // clang-format off
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "de_DE.UTF-8", true},
      {nullptr, "de_DE.UTF-8", "C", true},
      {nullptr, "C", "de_DE.UTF-8", false},
      {"C", "de_DE.UTF-8", "de_DE.UTF-8", false},
      {"C.UTF-8", "C", "C", true},
      {"", "", "de_DE.UTF-8", true},
      {"", "C", "de_DE.UTF-8", false},
      {"", "", "", false},
  };
  // clang-format on
  LocaleVariables restore;
  for (const Case& c : cases) {
    LocaleVariables::set("LC_ALL", c.lc_all);
    LocaleVariables::set("LC_CTYPE", c.lc_ctype);
    LocaleVariables::set("LANG", c.lang);
    EXPECT_EQ(terminal_charset_from_environment().is_utf8(), c.utf8)
        << (c.lc_all ? c.lc_all : "unset") << " / " << (c.lc_ctype ? c.lc_ctype : "unset") << " / "
        << (c.lang ? c.lang : "unset");
  }
}

}  // namespace
}  // namespace kalmorix
