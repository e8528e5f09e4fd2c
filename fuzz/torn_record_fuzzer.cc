// Feeds arbitrary bytes to find_torn_record as a file's end (where the part-by-part matching of
// a tail without zeros must agree with the slot-by-slot one), and tears records made from the
// bytes at a 512-byte boundary, where the torn record must be found where it begins.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "buffer_record.h"

namespace {

using namespace kalmorix;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_any_end(std::string_view bytes, bool starts_file, std::uint64_t length) {
  const std::optional<std::size_t> start = find_torn_record(bytes, starts_file, length);
  check(start == find_torn_record_slot_by_slot(bytes, starts_file, length));
  if (!start) return;
  check(*start < bytes.size());
  check(bytes.size() - *start <= longest_record_size());
  check(bytes[*start] == 'E' || bytes[*start] == '\0');
}

// A record whose board name and number come from the bytes, torn after `kept` of its bytes
// at a line start that ends the file on a 512-byte boundary.
void check_torn_record(std::string_view data) {
  if (data.size() < 3) return;
  const std::size_t kept_seed =
      static_cast<unsigned char>(data[0]) * 256u + static_cast<unsigned char>(data[1]);
  const auto digits = static_cast<std::size_t>(static_cast<unsigned char>(data[2]) % 8 + 1);
  std::string board;
  for (const char byte : data.substr(3)) {
    if (byte != '\r' && byte != '\n') board += byte;
    if (board.size() == 255) break;
  }
  if (board.empty()) board = "B";
  const std::string number = std::string(digits, '7');
  const std::string record = compose_record(board, "19940305120000W+1", number);
  const std::size_t kept = 1 + kept_seed % (record.size() - 1);
  std::string file(2048 - kept, 'x');
  file[file.size() - 2] = '\r';
  file[file.size() - 1] = '\n';
  const std::size_t at = file.size();
  file += record.substr(0, kept);
  check(find_torn_record(file, true, file.size()) == at);
  check(find_torn_record_slot_by_slot(file, true, file.size()) == at);
  check(find_torn_record(file + record.substr(kept), true, file.size() + record.size() - kept) ==
        std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty()) {
    const auto flags = static_cast<unsigned char>(bytes[0]);
    const std::string_view end = bytes.substr(1);
    // The end as the whole file, or as the last bytes of a longer one.
    const std::uint64_t length = end.size() + ((flags & 1) != 0 ? 4096 - end.size() % 512 : flags);
    check_any_end(end, length == end.size(), length);
  }
  check_torn_record(bytes);
  return 0;
}
