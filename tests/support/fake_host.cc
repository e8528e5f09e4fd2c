#include "fake_host.h"

#include <algorithm>

#include "cp437.h"
#include "program.h"

namespace kalmorix {

void FakeKeyboard::type_at(std::chrono::milliseconds at, std::string_view bytes) {
  const auto when = clock_.start() + at;
  auto position = std::upper_bound(events_.begin(), events_.end(), when,
                                   [](auto t, const Event& e) { return t < e.at; });
  for (const char c : bytes) {
    position = events_.insert(position, Event{when, static_cast<std::uint8_t>(c)}) + 1;
  }
}

void FakeKeyboard::break_at(std::chrono::milliseconds at) {
  const auto when = clock_.start() + at;
  const auto position = std::upper_bound(events_.begin(), events_.end(), when,
                                         [](auto t, const Event& e) { return t < e.at; });
  events_.insert(position, Event{when, std::nullopt});
}

void FakeKeyboard::deliver() {
  while (!events_.empty() && events_.front().at <= clock_.now()) {
    if (events_.front().byte) {
      queue_.push_back(*events_.front().byte);
    } else {
      break_pending_ = true;
    }
    events_.pop_front();
  }
}

ReadResult FakeKeyboard::read_byte(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::optional(clock_.now() + *timeout) : std::nullopt;
  for (;;) {
    deliver();
    if (!queue_.empty()) {
      const std::uint8_t byte = queue_.front();
      queue_.pop_front();
      ++bytes_read;
      return {ReadStatus::byte, byte};
    }
    if (break_pending_) return {ReadStatus::break_request};
    if (events_.empty()) {
      if (deadline) {
        clock_.advance_to(*deadline);
        return {ReadStatus::timed_out};
      }
      return {ReadStatus::end_of_input};
    }
    if (deadline && *deadline < events_.front().at) {
      clock_.advance_to(*deadline);
      return {ReadStatus::timed_out};
    }
    clock_.advance_to(events_.front().at);
  }
}

bool FakeKeyboard::byte_waiting() {
  deliver();
  return !queue_.empty();
}

void FakeKeyboard::wait_for_new_input(std::chrono::steady_clock::time_point deadline) {
  deliver();
  if (break_pending_) return;
  for (const Event& event : events_) {
    if (event.at > deadline) break;
    // Redirected input has no keys to end the pause; only a break request does.
    if (!event.byte || terminal) {
      clock_.advance_to(event.at);
      deliver();
      return;
    }
  }
  clock_.advance_to(deadline);
  deliver();
}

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
}

int FakeHost::run() { return run_program(host, TerminalCharset::utf8()); }

}  // namespace kalmorix
