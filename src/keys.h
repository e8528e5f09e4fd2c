// The keys of the line editor, as the decoder delivers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalmorix {

enum class KeyCode : std::uint8_t {
  character,  // a key that gives a character: `character` holds its code page 437 byte
  enter,      // Enter, Ctrl-M
  backspace,  // Backspace, Ctrl-H, 0x7F at a terminal
  del,
  left,           // Left, Ctrl-]
  right,          // Right, Ctrl-Backslash
  word_left,      // Ctrl-Left, Ctrl-B
  word_right,     // Ctrl-Right, Ctrl-F
  home,           // Home, Ctrl-K
  end,            // End, Ctrl-N
  clear_to_end,   // Ctrl-End, Ctrl-E
  clear_line,     // Esc, Ctrl-U
  toggle_insert,  // Ins, Ctrl-R
  tab,            // Tab, Ctrl-I
  nothing,        // Ctrl-J, Ctrl-Enter: nothing to the line; back to overwrite mode
  no_character,   // Ctrl-T, F1-F12: nothing to the line
  break_key,      // Ctrl-C: the break request
  beep,           // Up, Down, Ctrl-Home, Ctrl-PgDn, Ctrl-G, Ctrl-L, Ctrl-^, Ctrl-_, NUL and every
                  // other key that gives no character, a character code page 437 lacks included;
                  // the last code
};

struct Key {
  KeyCode code;
  std::uint8_t character = 0;

  friend bool operator==(const Key&, const Key&) = default;
};

// The key that a single byte gives (a control character, or a code page 437 character).
// 0x7F is Backspace when `from_terminal`, a character otherwise; 0x1B is Esc.
Key key_for_byte(std::uint8_t byte, bool from_terminal);

// A stable name for tests and diagnostics ("word_left", "character 'a'").
std::string_view key_code_name(KeyCode code);
// The code that key_code_name gives `name`; nullopt for any other text.
std::optional<KeyCode> key_code_from_name(std::string_view name);
// A key's name with its character: "left", "character 'a'", "character 0x84".
std::string key_name(Key key);

// The key that a typed character decoded from a multi-byte encoding gives: its code page 437
// byte as a character, the glyph of a control byte included (§ is 0x15, ← is 0x1B), so a
// typed glyph never acts as an editing key. Beep when the code page lacks the character, and
// for the glyphs of CR and LF (♪, ◙), which would end a line of the record. Below U+0080
// it is key_for_byte's key for that byte, not from a terminal.
Key key_for_character(char32_t character);

}  // namespace kalmorix
