#include "buffer_record.h"

#include <algorithm>
#include <cstddef>

namespace kalmorix {

namespace {

// One part of the record's form: fixed text, or a run of `least` to `most` bytes that
// `allowed` accepts.
struct FormPart {
  std::string_view text;
  bool (*allowed)(unsigned char) = nullptr;
  std::size_t least = 0;
  std::size_t most = 0;
};

bool name_byte(unsigned char byte) { return byte != '\r' && byte != '\n'; }
bool digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }
bool hex_digit(unsigned char byte) { return digit(byte) || (byte >= 'A' && byte <= 'F'); }

}  // namespace

bool is_record_prefix(std::string_view bytes) {
  // Each run is followed by fixed text whose first byte the run does not accept (the date's
  // digits have a fixed count), so a run takes all it can.
  const FormPart form[] = {
      {"EMP: "},
      {{}, name_byte, 1, 255},
      {kRecordLineEnd},
      {kRecordSubjectLine},
      {kRecordLineEnd},
      {"ABS: "},
      {SENDER_ADDRESS},
      {kRecordLineEnd},
      {"EDA: "},
      {{}, digit, 8, 8},
      {"120000W+1"},
      {kRecordLineEnd},
      {"MID: "},
      {SENDER_NODE},
      {" "},
      {{}, hex_digit, 1, 8},
      {kRecordLineEnd},
      {"ROT:"},
      {kRecordLineEnd},
      {kRecordLengthLine},
      {kRecordLineEnd},
      {kRecordLineEnd},
      {kRecordBodyLine},
      {kRecordLineEnd},
  };
  if (bytes.empty()) return false;
  std::size_t at = 0;
  for (const FormPart& part : form) {
    if (part.allowed == nullptr) {
      const std::size_t count = std::min(part.text.size(), bytes.size() - at);
      if (bytes.substr(at, count) != part.text.substr(0, count)) return false;
      at += count;
      if (count < part.text.size()) return true;
    } else {
      std::size_t count = 0;
      while (at + count < bytes.size() && count < part.most &&
             part.allowed(static_cast<unsigned char>(bytes[at + count]))) {
        ++count;
      }
      at += count;
      if (at == bytes.size()) return true;  // the run may go on, up to its longest
      if (count < part.least) return false;
    }
  }
  return false;  // a whole record, or more
}

std::string make_line(std::initializer_list<std::string_view> parts) {
  std::size_t size = kRecordLineEnd.size();
  for (std::string_view part : parts) size += part.size();
  std::string line;
  line.reserve(size);
  for (std::string_view part : parts) line += part;
  line += kRecordLineEnd;
  return line;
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
