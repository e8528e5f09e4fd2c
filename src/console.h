// The screen and the keyboard as the dialogue sees them: the output rules of the 80-column
// screen, the timed pause, and the answer read with the line editor.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cp437.h"
#include "host.h"
#include "key_decoder.h"
#include "keys.h"
#include "line_editor.h"

namespace kalmorix {

// Thrown by read_line on a break request at the prompt; the main routine takes the break stop.
struct BreakRequest {};

// The system timer's 91 ticks at 18.2065 Hz.
inline constexpr std::chrono::microseconds kPauseLength{4998215};

class Console {
 public:
  Console(Screen& screen, Keyboard& keyboard, Clock& clock, TerminalCharset charset);

  bool stdout_redirected() const { return !stdout_terminal_; }
  bool stdin_redirected() const { return !stdin_terminal_; }

  // Writes `text`, first ending the line when it does not fit into the rest of the line.
  void print_text(std::string_view text);
  // print_text for host bytes (a file name as the host spells it): on a terminal the
  // characters of the locale's set, in redirected output code page 437 where it can be had
  // (host_text.h). The fit rule counts the characters written.
  void print_host_text(std::string_view bytes);
  // print_text, then the line end.
  void print_line(std::string_view text);
  void line_end();
  // The byte 0x07 to standard output.
  void beep();
  // Writes code page 437 bytes at the cursor as they are, without the fit rule: CR and LF
  // move the cursor, BEL sounds, every other byte is a character.
  void write(std::string_view bytes);
  // Standard output gets what was printed since the last flush, in one write. Done before
  // every wait for the keyboard; the owner calls it before the record is written and at the
  // end. (The echo of the answer at a terminal goes out key by key.)
  void flush();

  // Returns when `length` has passed on the monotonic clock, a key arrives that was not
  // already waiting, or a break request is made. Takes no key. When neither standard input
  // nor standard output is a terminal, nobody can read what was printed or press a key: it
  // returns at once, after the flush.
  void pause_for_key(std::chrono::microseconds length = kPauseLength);
  // Drops every key typed so far.
  void discard_typeahead();

  // Writes the prompt and reads one line with the line editor. Raises "Input past end of
  // file" when redirected input ends first; throws BreakRequest on a break request, the
  // cursor standing after the typed text.
  std::string read_line(std::string_view prompt);

  // Waits for any one key and takes it, a break request not counting. For the exit pause:
  // `shown`, what the row before the cursor shows, is drawn again from the row's start when
  // the program goes on after a stop.
  void wait_for_any_key(std::string_view shown = {});
  // The bytes that end the row the cursor is on if the program is ended by a signal now, ""
  // once nothing is left open there (see Screen::set_echo_row_end).
  void set_row_end_at_exit(std::string_view bytes) { screen_.set_echo_row_end(bytes); }

 private:
  class Echo;

  // Enter: the cursor to the end of the answer and the line end; the answer.
  std::string finish_answer(Echo& echo, const LineEditor& editor);
  // The next key, waiting as long as it takes; a pending break request with no key waiting
  // comes as the break key. It stays at the front of decoded_ until drop_key.
  const Key& peek_key();
  void drop_key();
  // One read from the keyboard through the decoder, the Esc wait included: the keys it
  // completes go to `keys`. A break request while a terminal's sequence is under way ends the
  // sequence first and comes as timed_out; it stays pending for the next read.
  ReadStatus read_keys(std::vector<Key>& keys);
  // The key that may join a group: at a terminal the next key if one can be had without
  // waiting, from redirected input the next key.
  std::optional<Key> waiting_key();
  // Asks the keyboard's terminal where its cursor is and waits up to `timeout` for the
  // answer; nullopt when none came in time, or the terminal answered that it does not tell.
  // Keys that arrive meanwhile, and those typed before, are queued in order; the answer is
  // never a key, also when it comes after the wait.
  std::optional<TerminalPosition> cursor_position(std::chrono::milliseconds timeout);
  // A byte from the keyboard through the decoder; a terminal's answer in it is dropped.
  void feed(std::uint8_t byte, std::vector<Key>& keys);
  void compose(std::string_view bytes, std::string& out);
  // One character on the terminal's 80-column screen, at the column counter.
  void show_on_screen(char32_t character, std::string& out);
  // The fit rule: a line end first when a non-empty text of `length` characters does not fit
  // into the rest of the line.
  void fit(std::size_t length, std::string& out);

  Screen& screen_;
  Keyboard& keyboard_;
  Clock& clock_;
  TerminalCharset charset_;
  bool stdout_terminal_;
  bool stdin_terminal_;
  int column_ = 1;
  std::string output_;  // printed, not yet written
  KeyDecoder decoder_;
  std::deque<Key> decoded_;
  bool front_is_break_request_ = false;  // decoded_'s first key came from a break request
  Echo* echo_ = nullptr;                 // the answer's echo while the prompt lasts
  // When the requests that timed out are given up, if the decoder still waits for answers.
  std::optional<std::chrono::steady_clock::time_point> forget_reports_at_;
};

}  // namespace kalmorix
