// Feeds arbitrary bytes to the key decoder in arbitrary chunks, with timeouts between some of
// them, and checks what every decoding must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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

// The first byte picks the character set, terminal or redirected input, the chunk sizes and
// the timeouts; the rest is the input.
struct Chunker {
  std::uint32_t state;
  std::size_t next_size() {
    state = state * 1103515245u + 12345u;
    return 1 + ((state >> 16) % 7);
  }
  bool time_out() { return ((state >> 24) & 3) == 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool utf8 = (data[0] & 0x80) == 0;
  const KeyInput kind = (data[0] & 0x40) == 0 ? KeyInput::terminal : KeyInput::redirected;
  const std::uint8_t* input = data + 1;
  const std::size_t length = size - 1;

  // Byte by byte, never timed out.
  KeyDecoder single(utf8, kind);
  std::vector<Key> single_keys;
  for (std::size_t i = 0; i < length; ++i) single.feed(input[i], single_keys);

  // In chunks without timeouts: the same keys.
  KeyDecoder chunked(utf8, kind);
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
  KeyDecoder timed(utf8, kind);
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
  check(timed_keys.size() <= length && (length == 0 || !timed_keys.empty()));
  check_keys(timed_keys);

  // Redirected input waits for no sequence; only UTF-8 is held.
  check(kind == KeyInput::terminal || !single.pending() || utf8);
  single.timeout(single_keys);
  check(!single.pending());
  // Without UTF-8 a redirected byte is one key.
  check(kind == KeyInput::terminal || utf8 || single_keys.size() == length);
  check(single_keys.size() <= length && (length == 0 || !single_keys.empty()));
  check_keys(single_keys);

  single.reset();
  check(!single.pending());
  return 0;
}
