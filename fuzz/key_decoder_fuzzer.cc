// Feeds arbitrary bytes to the key decoder in arbitrary chunks, with timeouts between some of
// them, and checks what every decoding must hold.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cp437.h"
#include "key_decoder.h"
#include "keys.h"

namespace {

using namespace kalmorix;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_keys(const std::vector<Key>& keys) {
  for (const Key& key : keys) {
    check(key.code <= KeyCode::beep);
    check(key.code == KeyCode::character || key.character == 0);
  }
}

// The first byte picks the character set (its top and bottom bits), terminal or redirected
// input, the chunk sizes and the timeouts; the rest is the input.
struct Chunker {
  std::uint32_t state;
  std::size_t next_size() {
    state = state * 1103515245u + 12345u;
    return 1 + ((state >> 16) % 7);
  }
  bool time_out() { return ((state >> 24) & 3) == 0; }
};

// UTF-8, the C locale, a single-byte set with gaps, another multi-byte set.
TerminalCharset charset_for(std::uint8_t choice) {
  switch ((choice >> 7) | ((choice & 0x01) << 1)) {
    case 0:
      return TerminalCharset::utf8();
    case 1:
      return TerminalCharset::ascii();
    case 2: {
      std::array<char32_t, 128> upper{};
      for (std::size_t i = 0; i < upper.size(); i += 1 + (i % 3)) {
        upper[i] = static_cast<char32_t>(0x80 + i * 37);
      }
      return TerminalCharset::single_byte(upper);
    }
    default:
      return TerminalCharset::multibyte();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const TerminalCharset charset = charset_for(data[0]);
  const bool utf8 = charset.reads_utf8();
  const KeyInput kind = (data[0] & 0x40) == 0 ? KeyInput::terminal : KeyInput::redirected;
  const std::uint8_t* input = data + 1;
  const std::size_t length = size - 1;

  // Byte by byte, never timed out.
  KeyDecoder single(charset, kind);
  std::vector<Key> single_keys;
  for (std::size_t i = 0; i < length; ++i) single.feed(input[i], single_keys);

  // In chunks without timeouts: the same keys.
  KeyDecoder chunked(charset, kind);
  std::vector<Key> chunked_keys;
  Chunker chunker{data[0]};
  for (std::size_t i = 0; i < length;) {
    const std::size_t end = std::min(length, i + chunker.next_size());
    for (; i < end; ++i) chunked.feed(input[i], chunked_keys);
  }
  check(chunked_keys == single_keys);
  check(chunked.pending() == single.pending());

  // In chunks with timeouts where a real read would see a pause. Every byte gives at most one
  // key, and a timeout leaves nothing held.
  KeyDecoder timed(charset, kind);
  std::vector<Key> timed_keys;
  chunker = Chunker{data[0]};
  for (std::size_t i = 0; i < length;) {
    const std::size_t end = std::min(length, i + chunker.next_size());
    for (; i < end; ++i) timed.feed(input[i], timed_keys);
    check(timed_keys.size() <= i);
    if (chunker.time_out()) {
      timed.timeout(timed_keys);
      check(!timed.pending());
    }
  }
  timed.timeout(timed_keys);
  check(!timed.pending());
  // A terminal's device attributes are an answer, no key; anything else gives a key.
  const std::size_t timed_answers = timed.take_answers().size();
  check(timed_keys.size() <= length && (length == 0 || timed_keys.size() + timed_answers > 0));
  check_keys(timed_keys);

  // Cursor position requests between chunks: answers and keys together are at most one per
  // byte, and a timeout leaves nothing held, a key set aside for an answer included.
  KeyDecoder asked(charset, kind);
  std::vector<Key> asked_keys;
  std::size_t answers = 0;
  chunker = Chunker{data[0]};
  for (std::size_t i = 0; i < length;) {
    const std::size_t end = std::min(length, i + chunker.next_size());
    for (; i < end; ++i) asked.feed(input[i], asked_keys);
    if (chunker.time_out()) {
      asked.timeout(asked_keys);
      check(!asked.pending());
    } else {
      asked.expect_report();
    }
    answers += asked.take_answers().size();
    check(asked_keys.size() + answers <= i);
  }
  asked.timeout(asked_keys);
  check(!asked.pending());
  check_keys(asked_keys);

  // Redirected input waits for no sequence; only UTF-8 is held.
  check(kind == KeyInput::terminal || !single.pending() || utf8);
  single.timeout(single_keys);
  check(!single.pending());
  // Without UTF-8 read a redirected byte is one key.
  check(kind == KeyInput::terminal || utf8 || single_keys.size() == length);
  check(single_keys.size() <= length &&
        (length == 0 || single_keys.size() + single.take_answers().size() > 0));
  check_keys(single_keys);

  single.reset();
  check(!single.pending());
  return 0;
}
