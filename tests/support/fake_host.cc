/*
 * Plays scripted input against a virtual clock, so that tests of waiting code run without
 * sleeping. Bytes, break requests and screen changes are kept as events in one list ordered by
 * time. The reading and waiting methods first take over what is due, then answer from it or move
 * the clock to the next event that matters to them or to their deadline. FakeHost gives the same
 * clock to the keyboard and the file system and runs the program on the fakes.
 */
#include "fake_host.h"

#include <algorithm>

#include "cp437.h"
#include "program.h"

namespace kalmorix {

// upper_bound places the new bytes behind events of the same time, so two calls for the same
// moment deliver in the order they were made. A time already past is due at the next deliver().
void FakeKeyboard::type_at(std::chrono::milliseconds at, std::string_view bytes) {
  const auto when = clock_.start() + at;
  auto position = std::upper_bound(events_.begin(), events_.end(), when,
                                   [](auto t, const Event& e) { return t < e.at; });
  for (const char c : bytes) {
    const Event event{when, static_cast<std::uint8_t>(c), ReadStatus::byte, nullptr, {}};
    // Inserting into a deque invalidates its iterators, so the position is taken anew from the
    // result; the + 1 keeps "ab" from arriving as "ba".
    position = events_.insert(position, event) + 1;
  }
}

void FakeKeyboard::insert(Event event) {
  const auto position = std::upper_bound(events_.begin(), events_.end(), event.at,
                                         [](auto t, const Event& e) { return t < e.at; });
  events_.insert(position, event);
}

void FakeKeyboard::break_at(std::chrono::milliseconds at) {
  insert(Event{clock_.start() + at, std::nullopt, ReadStatus::break_request, nullptr, {}});
}

void FakeKeyboard::resize_at(std::chrono::milliseconds at, FakeScreen& screen, TerminalSize size) {
  insert(Event{clock_.start() + at, std::nullopt, ReadStatus::resized, &screen, size});
}

void FakeKeyboard::resume_at(std::chrono::milliseconds at) {
  insert(Event{clock_.start() + at, std::nullopt, ReadStatus::resumed, nullptr, {}});
}

// A resize changes the screen only here, when a keyboard call finds it due. Break requests
// delivered before clear_break() merge into one flag, while screen events are queued one by one.
void FakeKeyboard::deliver() {
  while (!events_.empty() && events_.front().at <= clock_.now()) {
    const Event& event = events_.front();
    if (event.byte) {
      queue_.push_back(*event.byte);
    } else if (event.status == ReadStatus::break_request) {
      break_pending_ = true;
    } else {
      if (event.screen != nullptr) event.screen->size = event.size;
      screen_events_.push_back(event.status);
    }
    events_.pop_front();
  }
}

// A pending break goes first, then screen events, then bytes; on a terminal the break waits until
// the queued bytes are read. A timeout of 0 takes only what is due and leaves the clock alone.
ReadResult FakeKeyboard::read_byte(std::optional<std::chrono::milliseconds> timeout) {
  const bool waits_forever = !timeout;
  const auto deadline = clock_.now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    deliver();
    // Redirected input holds no keystroke to go before a break request.
    if (break_pending_ && (!terminal || queue_.empty())) return {ReadStatus::break_request};
    if (!screen_events_.empty()) {
      const ReadStatus event = screen_events_.front();
      screen_events_.pop_front();
      return {event};
    }
    if (!queue_.empty()) {
      const std::uint8_t byte = queue_.front();
      queue_.pop_front();
      ++bytes_read;
      return {ReadStatus::byte, byte};
    }
    // With no events left nothing can ever arrive, so a wait without limit ends as end of input
    // instead of looping forever.
    if (events_.empty()) {
      if (!waits_forever) {
        clock_.advance_to(deadline);
        return {ReadStatus::timed_out};
      }
      return {ReadStatus::end_of_input};
    }
    // The comparison is strict: with a timeout of 500 ms, a byte due exactly at 500 ms is still
    // returned.
    if (!waits_forever && deadline < events_.front().at) {
      clock_.advance_to(deadline);
      return {ReadStatus::timed_out};
    }
    clock_.advance_to(events_.front().at);
  }
}

// Returns how many typed bytes are queued ahead of the answer. For row 1, column 1 the answer is
// ESC "[1;1R" followed by the attributes, due at once and so ahead of all later typing.
std::optional<std::size_t> FakeKeyboard::request_cursor_report() {
  if (!terminal) return std::nullopt;
  ++reports_asked;
  deliver();
  const std::size_t waiting = queue_.size();
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - clock_.start());
  constexpr std::string_view kAttributes = "\x1b[?62;22c";
  if (const std::optional<TerminalPosition> answer = report ? report() : std::nullopt) {
    type_at(now, "\x1b[" + std::to_string(answer->row) + ";" + std::to_string(answer->column) +
                     "R" + std::string(kAttributes));
  } else if (attributes_without_report) {
    type_at(now, kAttributes);
  }
  return waiting;
}

// Break requests and screen events that fall due during this wait are not lost: they stay pending
// for the next read_byte().
ReadResult FakeKeyboard::read_answer_byte(std::chrono::milliseconds timeout) {
  const auto deadline = clock_.now() + timeout;
  for (;;) {
    deliver();
    if (!queue_.empty()) {
      const std::uint8_t byte = queue_.front();
      queue_.pop_front();
      ++bytes_read;
      return {ReadStatus::byte, byte};
    }
    const auto next = std::find_if(events_.begin(), events_.end(),
                                   [](const Event& e) { return e.byte.has_value(); });
    if (next == events_.end() || next->at > deadline) {
      clock_.advance_to(deadline);
      return {ReadStatus::timed_out};
    }
    clock_.advance_to(next->at);
  }
}

bool FakeKeyboard::byte_waiting() {
  deliver();
  return !queue_.empty();
}

// Bytes already queued do not end the wait, only ones that arrive later; a resize or resume does
// not end it either.
void FakeKeyboard::wait_for_new_input(std::chrono::steady_clock::time_point deadline) {
  deliver();
  if (break_pending_) return;
  for (const Event& event : events_) {
    if (event.at > deadline) break;
    // Redirected input has no keys to end the pause; only a break request does.
    if (event.byte ? terminal : event.status == ReadStatus::break_request) {
      clock_.advance_to(event.at);
      deliver();
      // deliver() has removed events from the list being walked, so the loop must not go on.
      return;
    }
  }
  clock_.advance_to(deadline);
  deliver();
}

// Drops only what has arrived by now; later events and a pending break request stay.
void FakeKeyboard::discard_input() {
  if (!terminal) return;
  deliver();
  discarded.append(queue_.begin(), queue_.end());
  queue_.clear();
}

FakeHost::FakeHost(std::vector<std::string> arguments) {
  process.args = std::move(arguments);
  files.add_directory("/xp");
  files.set_working_directory("/xp");
  // A wait for a file lock thus moves the same time that the keyboard events are scheduled on.
  files.wait_with(clock);
}

int FakeHost::run() { return run_program(host, TerminalCharset::utf8()); }

}  // namespace kalmorix
