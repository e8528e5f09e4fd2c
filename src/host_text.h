// Text that comes from the host as it is, such as the buffer's name: bytes in the locale's
// character set, not code page 437. These say how the dialogue's output shows it.
#pragma once

#include <string>
#include <string_view>

#include "cp437.h"

namespace kalmorix {

// The characters a terminal shows for host bytes, one screen column each: the characters of
// the locale's set as the host spells them; "?" for a byte that is not valid in that set and
// for a control character (C0, DEL, C1), which is never sent to the terminal.
std::u32string host_text_on_terminal(std::string_view bytes, const TerminalCharset& charset);

// The bytes redirected output gets for host bytes: their code page 437 bytes when the locale's
// set is UTF-8, the bytes are valid UTF-8 and every character has a code page 437 byte that is
// no control byte ("ä" is 0x84); otherwise the host bytes unchanged, the whole text alike, so
// that a reader never meets two encodings within one name.
std::string host_text_in_cp437(std::string_view bytes, const TerminalCharset& charset);

}  // namespace kalmorix
