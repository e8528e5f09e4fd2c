#include "buffer_record.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <memory>

namespace kalmorix {

namespace {

// The form laid out byte by byte: every byte of fixed text is one slot, and every field has
// as many slots as its longest value. A field's value of fewer bytes leaves the rest of its
// slots out, so a record of any length is matched by a walk from slot 0 to kSlots.
constexpr std::size_t kSlots = [] {
  std::size_t slots = 0;
  for (const RecordPart& part : kRecordForm) {
    slots += part.field == RecordField::none ? part.text.size() : part.most;
  }
  return slots;
}();

struct Slot {
  RecordField field = RecordField::none;
  unsigned char byte = 0;  // fixed text
  std::size_t index = 0;   // a field's: which of its bytes
};

struct FieldSlots {
  std::size_t start = 0;
  std::size_t least = 0;
  std::size_t most = 0;
};

struct Layout {
  std::array<Slot, kSlots> slots{};
  std::array<FieldSlots, 3> fields{};
  std::size_t after_second_line = 0;  // the slot where the third line begins
};

constexpr Layout kLayout = [] {
  Layout layout;
  std::size_t at = 0;
  std::size_t field = 0;
  std::size_t line_ends = 0;
  for (const RecordPart& part : kRecordForm) {
    if (part.field == RecordField::none) {
      for (const char byte : part.text) {
        layout.slots[at++] = {RecordField::none, static_cast<unsigned char>(byte), 0};
      }
      if (part.text == kRecordLineEnd && ++line_ends == 2) layout.after_second_line = at;
      continue;
    }
    layout.fields[field++] = {at, part.least, part.most};
    for (std::size_t index = 0; index < part.most; ++index) {
      layout.slots[at++] = {part.field, 0, index};
    }
  }
  return layout;
}();

// Bit i: the first i slots of the form are matched.
using States = std::bitset<kSlots + 1>;

bool digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

bool slot_accepts(const Slot& slot, unsigned char byte) {
  switch (slot.field) {
    case RecordField::none:
      return byte == slot.byte;
    case RecordField::board_name:
      return byte != '\r' && byte != '\n';
    case RecordField::creation_stamp:
      return slot.index < 8 ? digit(byte)
                            : byte == static_cast<unsigned char>(kStampTime[slot.index - 8]);
    case RecordField::message_number:
      return digit(byte) || (byte >= 'A' && byte <= 'F');
  }
  return false;
}

// The sets of slots that matching works with: those that accept each byte value (worked out
// for a value when it is first met), those where a field may stop, and those of the third
// line on.
class Matcher {
 public:
  Matcher() {
    for (std::size_t field = 0; field < kLayout.fields.size(); ++field) {
      const FieldSlots& slots = kLayout.fields[field];
      for (std::size_t slot = slots.start + slots.least; slot < slots.start + slots.most; ++slot) {
        may_stop_[field].set(slot);
      }
    }
    for (std::size_t slot = kLayout.after_second_line; slot <= kSlots; ++slot) {
      from_third_line_.set(slot);
    }
  }

  // `states` after one more byte; a zero stands for any byte when `zeros_match`.
  States step(const States& states, unsigned char byte, bool zeros_match) {
    if (byte == 0 && zeros_match) return close(states << 1);
    return close((states & accepting(byte)) << 1);
  }

  const States& from_third_line() const { return from_third_line_; }

 private:
  const States& accepting(unsigned char byte) {
    if (!known_[byte]) {
      for (std::size_t slot = 0; slot < kSlots; ++slot) {
        rows_[byte][slot] = slot_accepts(kLayout.slots[slot], byte);
      }
      known_[byte] = true;
    }
    return rows_[byte];
  }

  // Adds the ends of fields whose value may stop short of its longest.
  States close(States states) const {
    for (std::size_t field = 0; field < kLayout.fields.size(); ++field) {
      const FieldSlots& slots = kLayout.fields[field];
      if ((states & may_stop_[field]).any()) states.set(slots.start + slots.most);
    }
    return states;
  }

  std::array<States, 256> rows_{};
  std::bitset<256> known_;
  std::array<States, 3> may_stop_{};
  States from_third_line_;
};

// How a tail without zeros meets the form, part by part. A field takes every byte it accepts
// up to its longest: the byte after each field begins fixed text that the field does not
// accept (and the stamp has a fixed length), so no other split exists.
struct PlainMatch {
  bool agrees = false;  // a beginning of a record, or a whole one
  bool whole = false;
  bool second_line_held = false;
};

PlainMatch match_plain(std::string_view tail) {
  PlainMatch match;
  std::size_t at = 0;
  std::size_t line_ends = 0;
  std::size_t slot = 0;  // the first slot of the part
  std::size_t field = 0;
  for (const RecordPart& part : kRecordForm) {
    if (part.field == RecordField::none) {
      const std::size_t count = std::min(part.text.size(), tail.size() - at);
      if (tail.substr(at, count) != part.text.substr(0, count)) return match;
      at += count;
      slot += part.text.size();
      if (count < part.text.size()) {
        match.agrees = true;
        return match;
      }
      if (part.text == kRecordLineEnd && ++line_ends == 2) match.second_line_held = true;
    } else {
      const FieldSlots& slots = kLayout.fields[field++];
      std::size_t count = 0;
      while (at + count < tail.size() && count < part.most &&
             slot_accepts(kLayout.slots[slots.start + count],
                          static_cast<unsigned char>(tail[at + count]))) {
        ++count;
      }
      at += count;
      slot += part.most;
      if (at == tail.size()) {  // the field may go on, up to its longest
        match.agrees = true;
        return match;
      }
      if (count < part.least) return match;
    }
    if (at == tail.size()) {
      match.agrees = true;
      match.whole = slot == kSlots;
      return match;
    }
  }
  return match;  // more than a record
}

// How a tail is matched: part by part where it holds no zero (the common case, without the
// matcher's tables), or always slot by slot.
enum class Matching { plain_where_possible, slot_by_slot };

bool is_torn_record(std::string_view tail, bool line_start, std::uint64_t length,
                    std::unique_ptr<Matcher>& matcher, Matching matching) {
  if (tail.empty() || tail.size() > kSlots) return false;
  if (matching == Matching::plain_where_possible && tail.find('\0') == std::string_view::npos) {
    const PlainMatch match = match_plain(tail);
    if (!match.agrees || match.whole) return false;
    return match.second_line_held || (line_start && length % 512 == 0);
  }
  if (!matcher) matcher = std::make_unique<Matcher>();
  States exact;             // byte for byte
  States agrees;            // zeros standing for any byte
  States past_second_line;  // agreeing, from where the first two lines matched exactly
  bool second_line_passed = false;
  exact.set(0);
  agrees.set(0);
  for (const char c : tail) {
    const auto byte = static_cast<unsigned char>(c);
    exact = matcher->step(exact, byte, false);
    agrees = matcher->step(agrees, byte, true);
    if (second_line_passed) {
      past_second_line = matcher->step(past_second_line, byte, true);
    } else if ((exact & matcher->from_third_line()).any()) {
      past_second_line = exact & matcher->from_third_line();
      second_line_passed = true;
    }
    if (agrees.none()) return false;
    // Away from a line start only the exact first two lines make a start.
    if (!line_start && !second_line_passed && exact.none()) return false;
  }
  if (exact[kSlots]) return false;  // one whole record
  if (past_second_line.any()) return true;
  return line_start && (length % 512 == 0 || agrees[kSlots]);
}

std::optional<std::size_t> find_torn(std::string_view end, bool end_starts_file,
                                     std::uint64_t length, Matching matching) {
  // Made only for a tail with zeros, and on the heap: its tables take 14 KB, which every run
  // would otherwise clear on its stack.
  std::unique_ptr<Matcher> matcher;
  // The zeros that end the file, no longer than a record, where the program's own cut may
  // have started: at the file's start, a line start, or an end mark with what follows it still
  // to be cut (a power loss leaves them while the cut is flushed: its sector written, its new
  // length not). The bytes before the first one read are not known.
  const std::size_t last_byte = end.find_last_not_of('\0');
  const std::size_t zeros_from = last_byte == std::string_view::npos ? 0 : last_byte + 1;
  const std::string_view before_zeros = end.substr(0, zeros_from);
  const bool after_a_cut_start =
      zeros_from == 0
          ? end_starts_file
          : before_zeros.back() == '\n' ||
                before_zeros.substr(zeros_from - std::min(zeros_from, kEndMarkScanLength))
                        .find(kEndMark) != std::string_view::npos;
  const bool zeros_known =
      zeros_from < end.size() && end.size() - zeros_from <= kSlots && after_a_cut_start;
  for (std::size_t at = end.size() - std::min(end.size(), kSlots); at < end.size(); ++at) {
    // A record begins with "E", which after a power loss may read as a zero.
    if (end[at] != 'E' && end[at] != '\0') continue;
    if (at == zeros_from && zeros_known) return at;
    // The byte before the first one read is not known: a line start there is not assumed.
    const bool line_start = at == 0 ? end_starts_file : end[at - 1] == '\n';
    if (is_torn_record(end.substr(at), line_start, length, matcher, matching)) return at;
  }
  return std::nullopt;
}

}  // namespace

std::size_t longest_record_size() { return kSlots; }

std::optional<std::size_t> find_torn_record(std::string_view end, bool end_starts_file,
                                            std::uint64_t length) {
  return find_torn(end, end_starts_file, length, Matching::plain_where_possible);
}

std::optional<std::size_t> find_torn_record_slot_by_slot(std::string_view end, bool end_starts_file,
                                                         std::uint64_t length) {
  return find_torn(end, end_starts_file, length, Matching::slot_by_slot);
}

std::string compose_record(std::string_view board_name, std::string_view creation_stamp,
                           std::string_view message_number) {
  std::string record;
  produce_record(
      board_name, [&] { return std::string(creation_stamp); },
      [&] { return std::string(message_number); },
      [&](const std::string& line) { record += line; });
  return record;
}

}  // namespace kalmorix
