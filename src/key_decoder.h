// Input bytes to editor keys: a pure decoder, bytes in and keys out. The read and the
// timeout that tells a lone Esc from a sequence live outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cp437.h"
#include "keys.h"
#include "utf8.h"

namespace kalmorix {

// Where the bytes come from. A terminal sends keys: escape sequences, DEL for Backspace, CR
// for Enter. Redirected input is text: CR or LF ends the line, DEL and ESC are bytes like
// any other (ESC the Esc key at once, with no sequence to wait for), and a byte outside a
// valid UTF-8 sequence (or one the locale's single-byte set leaves undefined) is taken as it
// is instead of beeping.
enum class KeyInput : std::uint8_t { terminal, redirected };

// What a terminal sends back to a query, told apart from keys: its cursor position report
// (ESC [ row ; column R) or its primary device attributes (ESC [ ? ... c).
struct TerminalAnswer {
  enum class Kind : std::uint8_t { cursor_position, device_attributes };
  Kind kind;
  int row = 0;  // the cursor position's, from 1
  int column = 0;

  friend bool operator==(const TerminalAnswer&, const TerminalAnswer&) = default;
};

class KeyDecoder {
 public:
  // Characters come in `charset`: UTF-8 (also in the C locale), or the bytes of a single-byte
  // set; in another multi-byte set only ASCII is taken.
  explicit KeyDecoder(TerminalCharset charset = TerminalCharset::utf8(),
                      KeyInput input = KeyInput::terminal)
      : charset_(std::move(charset)), input_(input) {}

  // Feeds one byte; appends every key that it completes.
  void feed(std::uint8_t byte, std::vector<Key>& keys);
  // Whether bytes are held that may begin a longer sequence (an Esc, a partial CSI or UTF-8).
  // Redirected input holds only UTF-8, and nothing there waits for the rest of it.
  bool pending() const;
  // No further byte came in time: what is held is taken as it stands (a lone Esc is Esc).
  void timeout(std::vector<Key>& keys);
  // Drops whatever is held.
  void reset();

  // The terminal has been asked for its cursor position (ESC [ 6 n) and then for its device
  // attributes (ESC [ c), which it answers in that order. Until the attributes come,
  // ESC [ row ; column R is the report, not the key of that form (xterm's Ctrl-F3 is
  // ESC [ 1 ; 5 R): only bytes that arrive after the request may be its answer. The device
  // attributes' answer is never a key.
  // A sequence under way when the request goes out is set aside: the answer may come before
  // the rest of it.
  void expect_report();
  // Requests whose attributes have not come: their reports may still come.
  int reports_due() const { return reports_due_; }
  // The requests not answered are given up: the report's form is a key again.
  void forget_reports() { reports_due_ = 0; }
  // The answers decoded so far, in order; taken once.
  std::vector<TerminalAnswer> take_answers() { return std::exchange(answers_, {}); }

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
  bool take_answer();
  void resume_set_aside();
  void abandon_sequence(std::vector<Key>& keys);
  void clear_sequence();

  void decode_upper_byte(std::uint8_t byte, std::vector<Key>& keys);
  void decode_alt_byte(std::uint8_t byte, std::vector<Key>& keys);
  void emit(Key key, std::vector<Key>& keys);

  TerminalCharset charset_;
  KeyInput input_;
  std::string sequence_;  // an escape sequence under way, from its ESC
  Utf8Decoder utf8_decoder_;
  Stage stage_ = Stage::idle;
  // The key under way came after an ESC within the wait: Alt with that key, which gives no
  // character. `alt_` for a sequence (ESC ESC [ D), `alt_character_` for a UTF-8 character.
  bool alt_ = false;
  bool alt_character_ = false;
  bool overlong_ = false;       // the sequence outgrew its bound: only its grammar is followed
  std::uint8_t last_held_ = 0;  // the sequence's latest byte, also past the bound
  int reports_due_ = 0;
  std::vector<TerminalAnswer> answers_;
  // A sequence of a key set aside for an answer that may come first: taken up again after
  // the answer, or by the first byte that begins none.
  struct HeldSequence {
    std::string sequence;
    Stage stage;
    bool alt;
    bool overlong;
    std::uint8_t last_held;
  };
  std::optional<HeldSequence> set_aside_;
};

}  // namespace kalmorix
