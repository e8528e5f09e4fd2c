// Input bytes to editor keys: a pure decoder, bytes in and keys out. The read and the
// timeout that tells a lone Esc from a sequence live outside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keys.h"
#include "utf8.h"

namespace kalmorix {

// Where the bytes come from. A terminal sends keys: escape sequences, DEL for Backspace, CR
// for Enter. Redirected input is text: CR or LF ends the line, DEL and ESC are bytes like
// any other (ESC the Esc key at once, with no sequence to wait for), and in a UTF-8 locale a
// byte outside a valid UTF-8 sequence is taken as it is instead of beeping.
enum class KeyInput : std::uint8_t { terminal, redirected };

class KeyDecoder {
 public:
  explicit KeyDecoder(bool utf8 = true, KeyInput input = KeyInput::terminal)
      : utf8_(utf8), input_(input) {}

  // Feeds one byte; appends every key that it completes.
  void feed(std::uint8_t byte, std::vector<Key>& keys);
  // Whether bytes are held that may begin a longer sequence (an Esc, a partial CSI or UTF-8).
  // Redirected input holds only UTF-8, and nothing there waits for the rest of it.
  bool pending() const;
  // No further byte came in time: what is held is taken as it stands (a lone Esc is Esc).
  void timeout(std::vector<Key>& keys);
  // Drops whatever is held.
  void reset();

 private:
  // Where an escape sequence under way stands in its grammar.
  enum class Stage : std::uint8_t {
    idle,              // no sequence
    escape,            // ESC
    csi,               // ESC [ and parameter bytes
    csi_intermediate,  // ESC [ ... and intermediate bytes
    linux_function,    // ESC [ [, the Linux console's function keys
    ss3,               // ESC O and parameter bytes
  };

  void decode_plain(std::uint8_t byte, std::vector<Key>& keys);
  void decode_redirected(std::uint8_t byte, std::vector<Key>& keys);
  void decode_utf8(std::uint8_t byte, std::vector<Key>& keys);
  void take_raw(const std::string& bytes, std::vector<Key>& keys);
  void continue_sequence(std::uint8_t byte, std::vector<Key>& keys);
  void hold(std::uint8_t byte);
  void finish_sequence(std::vector<Key>& keys);
  void abandon_sequence(std::vector<Key>& keys);
  void clear_sequence();

  bool utf8_;
  KeyInput input_;
  std::string sequence_;  // an escape sequence under way, from its ESC
  Utf8Decoder utf8_decoder_;
  Stage stage_ = Stage::idle;
  bool overlong_ = false;       // the sequence outgrew its bound: only its grammar is followed
  std::uint8_t last_held_ = 0;  // the sequence's latest byte, also past the bound
};

}  // namespace kalmorix
