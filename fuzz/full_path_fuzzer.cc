// Feeds arbitrary bytes to full_path and checks what a canonical path must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "failures.h"
#include "file_names.h"
#include "refusing_file_system.h"

namespace {

using namespace kalmorix;

// A working directory and nothing else.
class FixedDirectoryFiles : public RefusingFileSystem {
 public:
  std::optional<std::string> working_directory() override { return "/home/me/xp"; }
};

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kForbidden = "\"+,:;<=>[]|/\\";

// Every typed component is its own DOS form; a wildcard stands in for a character there.
void check_component(const std::string& component, bool last) {
  check(last || !component.empty());
  std::string plain = component;
  for (char& c : plain) {
    check(static_cast<unsigned char>(c) >= 0x20 && kForbidden.find(c) == std::string_view::npos);
    check(c < 'a' || c > 'z');
    if (c == '*' || c == '?') c = 'W';
  }
  if (!component.empty()) check(dos_form(plain) == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  FixedDirectoryFiles files;
  FullPath path;
  try {
    path = full_path(name, files);
  } catch (const Failure& failure) {
    check(failure.number == FailureNumber::bad_file_name ||
          failure.number == FailureNumber::device_unavailable);
    return 0;
  }
  const std::vector<std::string>& typed = path.typed_components;
  check(!typed.empty());
  // The typed part as it stands: its components joined, led by "/" in an absolute name.
  const bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\');
  std::string typed_text = absolute ? "/" : "";
  for (std::size_t i = 0; i < typed.size(); ++i) {
    check_component(typed[i], i + 1 == typed.size());
    if (i > 0) typed_text += '/';
    typed_text += typed[i];
  }
  check(typed_text.size() <= 129);
  check(path.host_components.size() <= 3);
  const std::string text = path.text();
  check(!text.empty() && text[0] == '/');
  check(text.size() >= typed_text.size());
  // Shaping is idempotent: the typed part, typed again, names itself.
  check(full_path(typed_text, files).typed_components == typed);
  return 0;
}
