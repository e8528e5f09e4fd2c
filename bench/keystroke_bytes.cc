// Prints how many bytes go to the terminal per keystroke at the line prompt: typing at the
// end of the answer, and single edits at the start of a 255-character answer.
//
//   keystroke_bytes                       the console in-process, on a counting screen of
//                                         80, 40 and 10 columns and one without cursor control
//   keystroke_bytes --binary ./kalmorix   also the real binary under a pseudo-terminal, and
//                                         the time the cursor position report adds where it
//                                         is asked for (standard output through a pipe, a
//                                         resize)
//
// No pass or fail: the figures are for reading.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "cp437.h"
#include "host.h"

namespace kalmorix {
namespace {

// ---------------------------------------------------------------------------------------------
// In-process: the console on a screen that counts and a keyboard that plays keystrokes.

class CountingScreen final : public Screen {
 public:
  CountingScreen(TerminalSize size, bool cursor_control)
      : size_(size), cursor_control_(cursor_control) {}
  bool stdout_is_terminal() const override { return true; }
  void write_stdout(std::string_view bytes) override { written += bytes.size(); }
  bool divert_stdout(StdoutRisk) override { return false; }
  void write_keyboard_terminal(std::string_view bytes) override { written += bytes.size(); }
  std::string cursor_shape_sequence(CursorShape shape) override {
    return shape == CursorShape::underline ? "\x1b[3 q" : "\x1b[1 q";  // as on an xterm
  }
  TerminalSize echo_terminal_size() override { return size_; }
  bool echo_cursor_control() override { return cursor_control_; }
  std::size_t written = 0;

 private:
  TerminalSize size_;
  bool cursor_control_;
};

// The terminal the in-process figures are for.
struct Terminal {
  const char* name;
  TerminalSize size;
  bool cursor_control;
};

// Hands out one keystroke's bytes at a time, as typed by hand: the next keystroke begins
// only when the console asks for a byte after the last one, which is when it has shown the
// effect of the one before. The screen's count at each such point marks the keystrokes.
class KeystrokeKeyboard final : public Keyboard {
 public:
  KeystrokeKeyboard(std::vector<std::string> keystrokes, const CountingScreen& screen)
      : keystrokes_(std::move(keystrokes)), screen_(screen) {}

  bool is_terminal() const override { return true; }
  ReadResult read_byte(std::optional<std::chrono::milliseconds> timeout) override {
    if (at_ == current().size()) {
      if (timeout) return {ReadStatus::timed_out};  // a lone Esc ends its wait
      marks.push_back(screen_.written);
      if (next_ == keystrokes_.size()) return {ReadStatus::end_of_input};
      ++next_;
      at_ = 0;
    }
    return {ReadStatus::byte, static_cast<unsigned char>(current()[at_++])};
  }
  bool byte_waiting() override { return next_ > 0 && at_ < current().size(); }
  void wait_for_new_input(std::chrono::steady_clock::time_point) override {}
  void discard_input() override {}
  void clear_break() override {}
  void set_prompt_mode(bool) override {}

  std::vector<std::size_t> marks;  // the screen's count before each keystroke

 private:
  const std::string& current() const {
    static const std::string kNone;
    return next_ == 0 ? kNone : keystrokes_[next_ - 1];
  }
  std::vector<std::string> keystrokes_;
  const CountingScreen& screen_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
};

class StillClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return {}; }
  void sleep_for(std::chrono::milliseconds) override {}
  Date local_date() override { return {1994, 3, 5}; }
  std::uint32_t random_seed() override { return 0; }
};

// The bytes each keystroke wrote, the Enter that ends the answer included last.
std::vector<std::size_t> bytes_per_keystroke(const std::vector<std::string>& keystrokes,
                                             const Terminal& terminal) {
  CountingScreen screen(terminal.size, terminal.cursor_control);
  std::vector<std::string> with_enter = keystrokes;
  with_enter.push_back("\r");
  KeystrokeKeyboard keyboard(with_enter, screen);
  StillClock clock;
  Console console(screen, keyboard, clock, TerminalCharset::utf8());
  console.read_line("Name des zu erstellenden Brettes:");
  keyboard.marks.push_back(screen.written);
  std::vector<std::size_t> bytes;
  for (std::size_t i = 0; i + 1 < keyboard.marks.size(); ++i) {
    bytes.push_back(keyboard.marks[i + 1] - keyboard.marks[i]);
  }
  return bytes;
}

// In the child before the program starts: standard output into a pipe whose reader, a process
// of its own, copies it to the terminal.
void copy_stdout_through_reader() {
  int ends[2];
  if (::pipe(ends) != 0) ::_exit(126);
  const pid_t reader = ::fork();
  if (reader < 0) ::_exit(126);
  if (reader == 0) {
    ::close(ends[1]);
    char bytes[512];
    for (;;) {
      const ssize_t got = ::read(ends[0], bytes, sizeof bytes);
      if (got <= 0) ::_exit(0);
      if (::write(STDOUT_FILENO, bytes, static_cast<std::size_t>(got)) != got) ::_exit(1);
    }
  }
  ::close(ends[0]);
  if (::dup2(ends[1], STDOUT_FILENO) < 0) ::_exit(126);
  ::close(ends[1]);
}

// ---------------------------------------------------------------------------------------------
// The real binary under a pseudo-terminal: the bytes read from the master side until the
// output has been quiet for a while after each keystroke (the terminal adds a CR before
// each LF).

// Where the program's standard output goes.
enum class Output { terminal, pipe_to_terminal, file };

// What the terminal answers: the cursor position report (ESC [ 6 n) and the primary device
// attributes (ESC [ c), only the attributes, or nothing.
enum class Answering { everything, attributes_only, nothing };

class PtyRun {
 public:
  // `through_pipe`: standard output is a pipe to a reader that copies it to the terminal.
  explicit PtyRun(const std::string& binary_name, bool through_pipe = false)
      : PtyRun(binary_name, through_pipe ? Output::pipe_to_terminal : Output::terminal) {}
  PtyRun(const std::string& binary_name, Output output) {
    // The child changes its directory first.
    const std::string binary = std::filesystem::absolute(binary_name).string();
    char pattern[] = "/tmp/keystroke-bytes-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    child_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (child_ == 0) {
      if (::chdir(directory_.c_str()) != 0) ::_exit(126);
      ::setenv("TERM", "xterm-256color", 1);
      ::setenv("LC_ALL", "C.UTF-8", 1);
      if (output == Output::pipe_to_terminal) copy_stdout_through_reader();
      if (output == Output::file) {
        const int fd = ::open("dialogue", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
        ::close(fd);
      }
      ::execl(binary.c_str(), binary.c_str(), "puffer", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtyRun() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  bool ok() const { return child_ > 0 && master_ >= 0; }

  // Sends `key` and waits until the output after it holds `awaited`; a cursor position query
  // that comes meanwhile is answered at once when `answer`. The time it took.
  std::chrono::duration<double, std::milli> until_output(std::string_view key,
                                                         std::string_view awaited, bool answer) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t from = output_.size();
    std::size_t queries_seen = from;
    if (!key.empty() && ::write(master_, key.data(), key.size()) < 0) return {};
    while (output_.find(awaited, from) == std::string::npos) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 2000) <= 0) break;
      char bytes[4096];
      const ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got <= 0) break;
      output_.append(bytes, static_cast<std::size_t>(got));
      for (std::size_t at = output_.find("\x1b[6n", queries_seen); at != std::string::npos;
           at = output_.find("\x1b[6n", queries_seen)) {
        queries_seen = at + 4;
        if (answer && ::write(master_, "\x1b[15;34R", 8) < 0) break;
      }
    }
    return std::chrono::steady_clock::now() - start;
  }
  // Sends `keys` at once and reads until the program has ended, answering the terminal's
  // queries as `answering` says. The time from the start of the run.
  std::chrono::duration<double, std::milli> until_exit(std::string_view keys, Answering answering) {
    if (::write(master_, keys.data(), keys.size()) < 0) return {};
    std::size_t queries_seen = 0;
    for (;;) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 2000) <= 0) break;
      char bytes[4096];
      const ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got <= 0) break;  // the terminal's last holder has gone
      output_.append(bytes, static_cast<std::size_t>(got));
      for (;;) {
        const std::size_t report = output_.find("\x1b[6n", queries_seen);
        const std::size_t attributes = output_.find("\x1b[c", queries_seen);
        const std::size_t at = std::min(report, attributes);
        if (at == std::string::npos) break;
        queries_seen = at + 3;
        if (at == report && answering == Answering::everything) {
          if (::write(master_, "\x1b[1;1R", 6) < 0) break;
        } else if (at == attributes && answering != Answering::nothing) {
          if (::write(master_, "\x1b[?62;22c", 9) < 0) break;
        }
      }
    }
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    return std::chrono::steady_clock::now() - started_;
  }
  void resize(int columns) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }

  // Reads until `text` has come, or until nothing has come for `quiet`.
  void read_until(std::string_view text, std::chrono::milliseconds quiet) {
    for (;;) {
      if (!text.empty() && output_.find(text) != std::string::npos) return;
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0) return;
      char bytes[4096];
      const ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got <= 0) return;
      output_.append(bytes, static_cast<std::size_t>(got));
    }
  }
  std::size_t keystroke(std::string_view bytes) {
    const std::size_t before = output_.size();
    if (::write(master_, bytes.data(), bytes.size()) < 0) return 0;
    read_until("", std::chrono::milliseconds(25));
    return output_.size() - before;
  }

 private:
  std::string directory_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int master_ = -1;
  pid_t child_ = -1;
  std::string output_;
};

// ---------------------------------------------------------------------------------------------

std::string answer_of(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> keys;
  for (const char c : text) keys.emplace_back(1, c);
  return keys;
}

struct Edit {
  const char* name;
  std::size_t answer_length;       // typed first, one character at a time
  std::vector<std::string> setup;  // then these keystrokes, not counted
  std::string keystroke;           // the keystroke counted
};

const std::string kHome = "\x1b[H";
const std::string kInsert = "\x1b[2~";
const std::string kRight = "\x1b[C";

std::vector<Edit> edits() {
  // The answer's 48th character begins the prompt's second row (the prompt has 33).
  std::vector<std::string> to_second_row = {kHome};
  to_second_row.insert(to_second_row.end(), 47, kRight);
  return {
      {"insert a character at the start", 254, {kHome, kInsert}, "x"},
      {"overwrite the first character", 255, {kHome}, "x"},
      {"Del at the start", 255, {kHome}, "\x1b[3~"},
      {"Backspace at the start", 255, {kHome}, "\x7f"},
      {"Home from the end", 255, {}, kHome},
      {"End from the start", 255, {kHome}, "\x1b[F"},
      {"Left from the start of a row", 255, to_second_row, "\x1b[D"},
      {"Esc (clear the line)", 255, {}, "\x15"},
  };
}

void print_typing(const std::vector<std::size_t>& bytes) {
  std::size_t total = 0;
  std::size_t most = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {  // the Enter left out
    total += bytes[i];
    most = std::max(most, bytes[i]);
  }
  const std::size_t typed = bytes.size() - 1;
  std::printf("  typing 255 characters at the end: %zu bytes, %.2f per character (most %zu)\n",
              total, static_cast<double>(total) / static_cast<double>(typed), most);
}

void run_in_process() {
  const Terminal terminals[] = {
      {"80x25", {80, 25}, true},
      {"40x25", {40, 25}, true},
      {"10x25, the answer taller than the screen", {10, 25}, true},
      {"without cursor control", {80, 25}, false},
  };
  for (const Terminal& terminal : terminals) {
    std::printf("in-process console (UTF-8, xterm cursor shapes), %s:\n", terminal.name);
    print_typing(bytes_per_keystroke(characters(answer_of(255)), terminal));
    for (const Edit& edit : edits()) {
      std::vector<std::string> keys = characters(answer_of(edit.answer_length));
      keys.insert(keys.end(), edit.setup.begin(), edit.setup.end());
      keys.push_back(edit.keystroke);
      const std::vector<std::size_t> bytes = bytes_per_keystroke(keys, terminal);
      std::printf("  %-40s %4zu bytes\n", edit.name, bytes[bytes.size() - 2]);
    }
  }
}

void run_at_terminal(const std::string& binary) {
  std::printf("the binary under a pseudo-terminal (bytes as the terminal receives them):\n");
  {
    PtyRun run(binary);
    if (!run.ok()) return;
    run.read_until("Brettes:", std::chrono::milliseconds(2000));
    std::size_t total = 0;
    std::size_t most = 0;
    for (const std::string& key : characters(answer_of(255))) {
      const std::size_t bytes = run.keystroke(key);
      total += bytes;
      most = std::max(most, bytes);
    }
    std::printf("  typing 255 characters at the end: %zu bytes, %.2f per character (most %zu)\n",
                total, static_cast<double>(total) / 255.0, most);
  }
  for (const Edit& edit : edits()) {
    PtyRun run(binary);
    if (!run.ok()) return;
    run.read_until("Brettes:", std::chrono::milliseconds(2000));
    // Typed in one go: the answer's own figures are above.
    run.keystroke(answer_of(edit.answer_length));
    for (const std::string& key : edit.setup) run.keystroke(key);
    std::printf("  %-40s %4zu bytes\n", edit.name, run.keystroke(edit.keystroke));
  }
}

// The median of `runs` measurements.
template <typename Measure>
double median_ms(int runs, Measure measure) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(measure());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void run_report_delays(const std::string& binary) {
  constexpr int kRuns = 15;
  std::printf("the cursor position report (median of %d runs; the terminal answers at once):\n",
              kRuns);
  const struct {
    const char* name;
    bool through_pipe;
    bool answer;
  } starts[] = {
      {"standard output the terminal (no report)", false, true},
      {"through a pipe, the report answered", true, true},
      {"through a pipe, no answer", true, false},
  };
  for (const auto& start : starts) {
    const double ms = median_ms(kRuns, [&] {
      PtyRun run(binary, start.through_pipe);
      if (!run.ok()) return 0.0;
      run.until_output("", "Brettes:", true);
      return run.until_output("q", "q", start.answer).count();
    });
    std::printf("  prompt shown to the first key echoed, %-42s %7.2f ms\n", start.name, ms);
  }
  for (const bool answer : {true, false}) {
    const double ms = median_ms(kRuns, [&] {
      PtyRun run(binary);
      if (!run.ok()) return 0.0;
      run.until_output("", "Brettes:", true);
      run.until_output(answer_of(100), "v", true);
      run.resize(50);
      return run.until_output("", "\x1b[J", answer).count();
    });
    std::printf("  resize to the redraw, %-56s %7.2f ms\n",
                answer ? "the report answered" : "no answer", ms);
  }
  std::printf("a whole run with the answer typed ahead (median of %d runs):\n", kRuns);
  const struct {
    const char* name;
    Output output;
    Answering answering;
  } runs[] = {
      {"standard output a file, the report answered", Output::file, Answering::everything},
      {"standard output a file, only the attributes answered", Output::file,
       Answering::attributes_only},
      {"standard output a file, no answer", Output::file, Answering::nothing},
      {"through a pipe, only the attributes answered", Output::pipe_to_terminal,
       Answering::attributes_only},
      {"through a pipe, no answer", Output::pipe_to_terminal, Answering::nothing},
  };
  for (const auto& run_case : runs) {
    const double ms = median_ms(kRuns, [&] {
      PtyRun run(binary, run_case.output);
      if (!run.ok()) return 0.0;
      return run.until_exit("MyMail\r", run_case.answering).count();
    });
    std::printf("  %-62s %7.2f ms\n", run_case.name, ms);
  }
}

}  // namespace
}  // namespace kalmorix

int main(int argc, char** argv) {
  kalmorix::run_in_process();
  if (argc == 3 && std::strcmp(argv[1], "--binary") == 0) {
    kalmorix::run_at_terminal(argv[2]);
    kalmorix::run_report_delays(argv[2]);
  }
  return 0;
}
