#include "keys.h"

#include <array>

#include "cp437.h"
#include "number_text.h"

namespace kalmorix {
namespace {

// What each control byte 0x00-0x1F does at the line prompt. The control bytes without an
// editing meaning are characters and go into the line.
constexpr std::array<KeyCode, 32> kControlKeys = {
    KeyCode::beep,           // 0x00 NUL
    KeyCode::character,      // 0x01 Ctrl-A
    KeyCode::word_left,      // 0x02 Ctrl-B
    KeyCode::break_key,      // 0x03 Ctrl-C
    KeyCode::character,      // 0x04 Ctrl-D
    KeyCode::clear_to_end,   // 0x05 Ctrl-E
    KeyCode::word_right,     // 0x06 Ctrl-F
    KeyCode::beep,           // 0x07 Ctrl-G
    KeyCode::backspace,      // 0x08 Ctrl-H
    KeyCode::tab,            // 0x09 Ctrl-I
    KeyCode::nothing,        // 0x0A Ctrl-J
    KeyCode::home,           // 0x0B Ctrl-K
    KeyCode::beep,           // 0x0C Ctrl-L
    KeyCode::enter,          // 0x0D Ctrl-M
    KeyCode::end,            // 0x0E Ctrl-N
    KeyCode::character,      // 0x0F Ctrl-O
    KeyCode::character,      // 0x10 Ctrl-P
    KeyCode::character,      // 0x11 Ctrl-Q
    KeyCode::toggle_insert,  // 0x12 Ctrl-R
    KeyCode::character,      // 0x13 Ctrl-S
    KeyCode::no_character,   // 0x14 Ctrl-T
    KeyCode::clear_line,     // 0x15 Ctrl-U
    KeyCode::character,      // 0x16 Ctrl-V
    KeyCode::character,      // 0x17 Ctrl-W
    KeyCode::character,      // 0x18 Ctrl-X
    KeyCode::character,      // 0x19 Ctrl-Y
    KeyCode::character,      // 0x1A Ctrl-Z
    KeyCode::clear_line,     // 0x1B Esc
    KeyCode::right,          // 0x1C Ctrl-Backslash
    KeyCode::left,           // 0x1D Ctrl-]
    KeyCode::beep,           // 0x1E Ctrl-^
    KeyCode::beep,           // 0x1F Ctrl-_
};

constexpr std::uint8_t kDelete = 0x7F;

}  // namespace

Key key_for_byte(std::uint8_t byte, bool from_terminal) {
  if (byte < kControlKeys.size()) {
    const KeyCode code = kControlKeys[byte];
    return code == KeyCode::character ? Key{code, byte} : Key{code};
  }
  // The Backspace key of a terminal sends DEL; in a file DEL is just a byte.
  if (byte == kDelete && from_terminal) return Key{KeyCode::backspace};
  return Key{KeyCode::character, byte};
}

Key key_for_character(char32_t character) {
  if (character < 0x80) return key_for_byte(static_cast<std::uint8_t>(character), false);
  const std::optional<std::uint8_t> byte = unicode_to_cp437(character);
  // The glyphs of CR and LF would end the EMP header line inside the record. Every other
  // glyph is its byte, a character: even the glyph of Esc or Ctrl-C is never an editing key.
  if (!byte || *byte == 0x0D || *byte == 0x0A) return Key{KeyCode::beep};
  return Key{KeyCode::character, *byte};
}

std::string_view key_code_name(KeyCode code) {
  switch (code) {
    case KeyCode::character:
      return "character";
    case KeyCode::enter:
      return "enter";
    case KeyCode::backspace:
      return "backspace";
    case KeyCode::del:
      return "del";
    case KeyCode::left:
      return "left";
    case KeyCode::right:
      return "right";
    case KeyCode::word_left:
      return "word_left";
    case KeyCode::word_right:
      return "word_right";
    case KeyCode::home:
      return "home";
    case KeyCode::end:
      return "end";
    case KeyCode::clear_to_end:
      return "clear_to_end";
    case KeyCode::clear_line:
      return "clear_line";
    case KeyCode::toggle_insert:
      return "toggle_insert";
    case KeyCode::tab:
      return "tab";
    case KeyCode::nothing:
      return "nothing";
    case KeyCode::no_character:
      return "no_character";
    case KeyCode::break_key:
      return "break_key";
    case KeyCode::beep:
      return "beep";
  }
  return "invalid";
}

std::optional<KeyCode> key_code_from_name(std::string_view name) {
  for (unsigned code = 0; code <= static_cast<unsigned>(KeyCode::beep); ++code) {
    if (key_code_name(static_cast<KeyCode>(code)) == name) return static_cast<KeyCode>(code);
  }
  return std::nullopt;
}

std::string key_name(Key key) {
  std::string name(key_code_name(key.code));
  if (key.code != KeyCode::character) return name;
  if (key.character >= 0x20 && key.character < 0x7F) {
    name += " '";
    name += static_cast<char>(key.character);
    name += '\'';
  } else {
    name += " 0x";
    append_number(name, key.character, 16, 2);
  }
  return name;
}

}  // namespace kalmorix
