// Feeds arbitrary bytes to full_path and checks what a canonical path must hold. The first
// byte's low bit picks how names form characters: bytes, or UTF-8 as in a UTF-8 locale.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "failures.h"
#include "file_names.h"
#include "refusing_file_system.h"
#include "utf8.h"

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

bool is_valid_utf8(std::string_view text) {
  Utf8Decoder decoder;
  for (char c : text) {
    if (decoder.feed(static_cast<std::uint8_t>(c)).kind == Utf8Decoder::Result::Kind::raw) {
      return false;
    }
  }
  return !decoder.pending();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool utf8 = (data[0] & 1) != 0;
  set_name_characters(utf8 ? NameCharacters::utf8 : NameCharacters::bytes);
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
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
  // 129 characters: bytes, or in UTF-8 at most four bytes each.
  check(typed_text.size() <= (utf8 ? 4 * 129 : 129));
  // In UTF-8 a name is never cut inside a character.
  if (utf8 && is_valid_utf8(name)) check(is_valid_utf8(typed_text));
  check(path.host_components.size() <= 3);
  const std::string text = path.text();
  check(!text.empty() && text[0] == '/');
  check(text.size() >= typed_text.size());
  // Shaping is idempotent: the typed part, typed again, names itself.
  check(full_path(typed_text, files).typed_components == typed);
  return 0;
}
