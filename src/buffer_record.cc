#include "buffer_record.h"

namespace kalmorix {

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
