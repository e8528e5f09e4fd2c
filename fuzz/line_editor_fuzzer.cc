// Runs the line editor over a script of groups and keys and checks its invariants after every
// step.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keys.h"
#include "line_editor.h"

namespace {

using namespace kalmorix;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr unsigned kKeyCodes = static_cast<unsigned>(KeyCode::beep) + 1;

}  // namespace

// Script: a byte below 0x40 enters a group of (byte & 15) + 1 of the bytes that follow; any
// other byte applies key code byte % 18, a character key taking the next byte as its character.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LineEditor editor;
  std::size_t i = 0;
  while (i < size) {
    const std::string before = editor.line();
    const std::size_t cursor_before = editor.cursor();
    const int beeps_before = editor.beeps();
    const std::uint8_t op = data[i++];
    EditOutcome outcome = EditOutcome::editing;
    if (op < 0x40) {
      const std::size_t n = std::min<std::size_t>((op & 15u) + 1, size - i);
      editor.enter_group(std::string_view(reinterpret_cast<const char*>(data + i), n));
      i += n;
    } else {
      const auto code = static_cast<KeyCode>(op % kKeyCodes);
      const std::uint8_t c = code == KeyCode::character && i < size ? data[i++] : 0;
      outcome = editor.apply(Key{code, c});
    }
    const std::string& line = editor.line();
    check(editor.cursor() <= line.size());
    check(line.size() <= kMaxLineLength);
    check(editor.mode() == EditMode::overwrite || editor.mode() == EditMode::insert);
    check(editor.beeps() == beeps_before || editor.beeps() == beeps_before + 1);
    if (editor.beeps() != beeps_before) check(line == before && editor.cursor() == cursor_before);
    const std::size_t change =
        line.size() > before.size() ? line.size() - before.size() : before.size() - line.size();
    check(line.size() < before.size() || change <= kMaxGroupLength);
    if (outcome != EditOutcome::editing) check(editor.cursor() == line.size() && line == before);
  }
  return 0;
}
