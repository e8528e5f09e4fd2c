// Terminal bytes to editor keys: a pure decoder, bytes in and keys out. The read and the
// timeout that tells a lone Esc from a sequence live outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cp437.h"
#include "keys.h"

namespace kalmorix {

class KeyDecoder {
 public:
  explicit KeyDecoder(bool utf8 = true) : utf8_(utf8) {}

  // Feeds one byte; appends every key that it completes.
  void feed(std::uint8_t byte, std::vector<Key>& keys);
  // Whether bytes are held that may begin a longer sequence (an Esc, a partial CSI or UTF-8).
  bool pending() const;
  // No further byte came in time: what is held is taken as it stands (a lone Esc is Esc).
  void timeout(std::vector<Key>& keys);
  // Drops whatever is held.
  void reset();

 private:
  bool utf8_;
  std::string sequence_;  // an escape sequence under way, from its ESC
  Utf8Decoder utf8_decoder_;
};

}  // namespace kalmorix
