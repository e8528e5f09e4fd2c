// The real kalmorix binary at a terminal: a pseudo-terminal of 80x25 whose output a libvterm
// screen renders, for end-to-end tests that look at rows, the cursor and the terminal's modes.
//
//   PtySession session({.arguments = {"puffer"}, .directory = dir.path()});
//   ASSERT_TRUE(session.wait_for_row_starting(14, kPrompt));
//   session.send("MyMail\r");
//   EXPECT_EQ(session.wait_for_exit().exit_status, 0);
#pragma once

#if __has_include(<vterm.h>)

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace kalmorix {

inline constexpr int kTerminalRows = 25;
inline constexpr int kTerminalColumns = 80;

struct CursorPosition {
  int row;     // 0 is the top row
  int column;  // 0 is the leftmost column

  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

// A terminal screen in UTF-8, 80x25 unless told, rendered by libvterm from the bytes fed to it.
class TerminalScreen {
 public:
  explicit TerminalScreen(int columns = kTerminalColumns, int rows = kTerminalRows);
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  void feed(std::string_view bytes);
  // What the terminal has answered to the queries fed to it (the cursor position report),
  // as bytes it sends back; taken once.
  std::string take_answers();
  // What the terminal sends for the keypad's Enter key as its keypad mode now stands: ESC O M
  // in application mode, LF in numeric mode. (It is the terminal's output, which holds
  // nothing else between feeds.)
  std::string keypad_enter();
  // A new width, the rows kept as they are (no re-wrap), as xterm does.
  void resize(int columns);
  // A row as UTF-8 text, its trailing blanks dropped.
  std::string row(int index) const;
  std::vector<std::string> rows() const;
  CursorPosition cursor() const;
  // The BEL bytes the terminal has sounded.
  int bells() const { return bells_; }
  // The cursor's shape as the terminal has last been told (DECSCUSR).
  enum class Shape { block, underline, bar };
  Shape cursor_shape() const { return shape_; }
  // Every row between bars, the cursor marked; for failure messages.
  std::string dump() const;

 private:
  static int on_bell(void* user);
  static int on_property(int property, const void* value, void* user);

  int columns_;
  int rows_;
  VTerm* terminal_;
  VTermScreen* screen_;
  int bells_ = 0;
  Shape shape_ = Shape::block;
};

// How the test's terminal answers a query such as the cursor position report.
// `attributes_only`: the device attributes (ESC [ c) at once, never the cursor's position.
enum class Answers { at_once, late, never, attributes_only };

struct PtyOptions {
  std::vector<std::string> arguments;
  std::string directory;                 // the working directory
  std::vector<std::string> environment;  // NAME=VALUE pairs added after the fixed ones
  std::string stdout_path;    // when set, standard output goes to this file, not the terminal
  std::string stdin_path;     // when set, standard input comes from this file
  std::string screen_before;  // fed to the screen before the child starts (e.g. rows to scroll)
  int columns = kTerminalColumns;  // the terminal's width; it always has 25 rows
  // When set, standard output is a pipe to a reader that writes what it reads to the
  // terminal, as `| tee` would.
  bool stdout_through_reader = false;
  std::chrono::milliseconds reader_delay{0};  // the reader's pause before writing what it read
  // Typed before the child starts, while the terminal still echoes as the shell left it.
  std::string typed_ahead;
  Answers answers = Answers::at_once;  // late: a second after the query
  std::string binary = KALMORIX_BINARY;
};

struct ExitResult {
  bool ended = false;    // false when the wait timed out
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
};

// The binary as a child on the slave side of a pseudo-terminal (its controlling terminal,
// TERM=xterm-256color, LC_ALL=C.UTF-8); the parent holds the master side.
class PtySession {
 public:
  static constexpr std::chrono::seconds kWaitLimit{10};

  explicit PtySession(const PtyOptions& options);
  // Kills the child if it still runs.
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Keys as the terminal sends them: bytes to the master side.
  void send(std::string_view bytes);
  void send_signal(int signal_number);
  // The terminal's width changed, as a window resized: the child gets SIGWINCH.
  void resize(int columns);

  // Reads what the child has written so far into the screen, waiting up to `wait` for more.
  void pump(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  const TerminalScreen& screen() const { return screen_; }
  std::string row(int index) const { return screen_.row(index); }
  CursorPosition cursor() const { return screen_.cursor(); }
  std::string keypad_enter() { return screen_.keypad_enter(); }

  // Pumps output until `holds` is true, up to `limit`; the failure names `what` and shows
  // the screen.
  ::testing::AssertionResult wait_until(const std::function<bool()>& holds, std::string_view what,
                                        std::chrono::milliseconds limit = kWaitLimit);
  ::testing::AssertionResult wait_for_row(int index, std::string_view text);
  ::testing::AssertionResult wait_for_row_starting(int index, std::string_view text);
  // Until some row holds `text`; its index in `found` when given.
  ::testing::AssertionResult wait_for_text(std::string_view text, int* found = nullptr);

  // Whether the child has ended (it is reaped then); pumps its output.
  bool ended();
  // Pumps output until the child ends, up to `limit`, then takes the rest of its output.
  ExitResult wait_for_exit(std::chrono::milliseconds limit = kWaitLimit);

  // The terminal's settings now, as the master side reports the slave's, and as they were
  // before the child started.
  termios terminal_settings() const;
  const termios& settings_before() const { return settings_before_; }

  // The keys sent that the child has neither read nor dropped yet.
  std::size_t keys_waiting() const;

  // Every byte the child has written to the terminal so far.
  const std::string& output() const { return output_; }
  std::size_t bytes_written() const { return output_.size(); }

 private:
  void reap(int status);
  // Sends what the terminal has answered, as `answers_` says.
  void answer();

  TerminalScreen screen_;
  int master_ = -1;
  // Held open so that the slave's input queue can be looked at; the child's end of the
  // terminal is its own all the same.
  int slave_ = -1;
  pid_t child_ = -1;
  std::optional<ExitResult> exit_;
  Answers answers_;
  std::string late_answers_;
  std::chrono::steady_clock::time_point late_due_{};
  termios settings_before_{};
  std::string output_;
};

// Whether two sets of terminal settings are the same in every flag, control character and
// speed; the difference spelt out when they are not.
::testing::AssertionResult same_settings(const termios& expected, const termios& actual);

// `text` (UTF-8, one column per character) laid out on rows of `columns` from the first.
std::vector<std::string> rows_of(std::string_view text, int columns = kTerminalColumns);

}  // namespace kalmorix

#endif  // __has_include(<vterm.h>)
