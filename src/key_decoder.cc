#include "key_decoder.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kalmorix {
namespace {

// ESC [ is CSI and ESC O is SS3 in their 7-bit forms. Terminals send the cursor keys as CSI
// in normal cursor mode and as SS3 in application mode, F1-F4 as SS3, the editing keypad and
// F5 up as CSI n ~, and a modifier as a further parameter (ESC [ 1 ; 5 D is Ctrl-Left). Newer
// terminals can send the keys that are otherwise bytes as a character's code with a modifier.
constexpr std::uint8_t kEscape = 0x1B;

// Longer sequences are followed to their end but no longer stored; no key has one so long.
constexpr std::size_t kMaxSequenceLength = 32;

struct SequenceKey {
  std::string_view sequence;
  Key key;
};

constexpr Key kBeep{KeyCode::beep};
constexpr Key kNoCharacter{KeyCode::no_character};

constexpr Key typed(char c) { return Key{KeyCode::character, static_cast<std::uint8_t>(c)}; }

// The unmodified sequences of the keys. A key the line editor has no use for (Up, Down, PgUp,
// PgDn) beeps; the function keys give nothing to the line.
constexpr auto kSequences = std::to_array<SequenceKey>({
    // Cursor keys, normal and application mode.
    {"\033[A", kBeep},
    {"\033[B", kBeep},
    {"\033[C", Key{KeyCode::right}},
    {"\033[D", Key{KeyCode::left}},
    {"\033OA", kBeep},
    {"\033OB", kBeep},
    {"\033OC", Key{KeyCode::right}},
    {"\033OD", Key{KeyCode::left}},
    // Home and End: xterm (both modes), the Linux console and tmux (1~ 4~), rxvt (7~ 8~).
    {"\033[H", Key{KeyCode::home}},
    {"\033[F", Key{KeyCode::end}},
    {"\033OH", Key{KeyCode::home}},
    {"\033OF", Key{KeyCode::end}},
    {"\033[1~", Key{KeyCode::home}},
    {"\033[4~", Key{KeyCode::end}},
    {"\033[7~", Key{KeyCode::home}},
    {"\033[8~", Key{KeyCode::end}},
    // The rest of the editing keypad.
    {"\033[2~", Key{KeyCode::toggle_insert}},
    {"\033[3~", Key{KeyCode::del}},
    {"\033[5~", kBeep},  // PgUp
    {"\033[6~", kBeep},  // PgDn
    // F1-F4: xterm's SS3 forms and the older CSI forms (rxvt, PuTTY).
    {"\033OP", kNoCharacter},
    {"\033OQ", kNoCharacter},
    {"\033OR", kNoCharacter},
    {"\033OS", kNoCharacter},
    {"\033[11~", kNoCharacter},
    {"\033[12~", kNoCharacter},
    {"\033[13~", kNoCharacter},
    {"\033[14~", kNoCharacter},
    // F5-F12; the numbers skip 16 and 22.
    {"\033[15~", kNoCharacter},
    {"\033[17~", kNoCharacter},
    {"\033[18~", kNoCharacter},
    {"\033[19~", kNoCharacter},
    {"\033[20~", kNoCharacter},
    {"\033[21~", kNoCharacter},
    {"\033[23~", kNoCharacter},
    {"\033[24~", kNoCharacter},
    // The Linux console's F1-F5.
    {"\033[[A", kNoCharacter},
    {"\033[[B", kNoCharacter},
    {"\033[[C", kNoCharacter},
    {"\033[[D", kNoCharacter},
    {"\033[[E", kNoCharacter},
    // rxvt: Shift with a cursor key as CSI with a lower-case final, Ctrl as SS3 with one.
    {"\033[a", kBeep},
    {"\033[b", kBeep},
    {"\033[c", Key{KeyCode::right}},
    {"\033[d", Key{KeyCode::left}},
    {"\033Oa", kBeep},
    {"\033Ob", kBeep},
    {"\033Oc", Key{KeyCode::word_right}},
    {"\033Od", Key{KeyCode::word_left}},
    // The numeric keypad in application mode gives its characters and Enter.
    {"\033OM", Key{KeyCode::enter}},
    {"\033OX", typed('=')},
    {"\033Oj", typed('*')},
    {"\033Ok", typed('+')},
    {"\033Ol", typed(',')},
    {"\033Om", typed('-')},
    {"\033On", typed('.')},
    {"\033Oo", typed('/')},
    {"\033Op", typed('0')},
    {"\033Oq", typed('1')},
    {"\033Or", typed('2')},
    {"\033Os", typed('3')},
    {"\033Ot", typed('4')},
    {"\033Ou", typed('5')},
    {"\033Ov", typed('6')},
    {"\033Ow", typed('7')},
    {"\033Ox", typed('8')},
    {"\033Oy", typed('9')},
});

// A byte of redirected input outside a UTF-8 sequence: CR and LF both end the line.
Key redirected_key(std::uint8_t byte) {
  if (byte == 0x0D || byte == 0x0A) return Key{KeyCode::enter};
  return key_for_byte(byte, false);
}

bool is_parameter_byte(std::uint8_t b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate_byte(std::uint8_t b) { return b >= 0x20 && b <= 0x2F; }
bool is_final_byte(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }
bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

std::optional<Key> lookup(std::string_view sequence) {
  for (const SequenceKey& row : kSequences) {
    if (row.sequence == sequence) return row.key;
  }
  return std::nullopt;
}

// Up to three decimal parameters separated by ';', each present, without leading zeros and
// below 10^7 (a character's code needs seven digits). Anything else (a private marker such as
// '?', an intermediate byte, a sub-parameter after ':', a fourth parameter) is no key's form.
struct Parameters {
  std::array<std::uint32_t, 3> values{};
  std::size_t count = 0;
};

std::optional<Parameters> parse_parameters(std::string_view text) {
  Parameters parameters;
  if (text.empty()) return parameters;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';') {
      if (digits == 0 || parameters.count == parameters.values.size()) return std::nullopt;
      parameters.values[parameters.count++] = value;
      value = 0;
      digits = 0;
    } else if (is_digit(static_cast<std::uint8_t>(text[i])) && digits < 7 &&
               (digits == 0 || value != 0)) {
      value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  return parameters;
}

// The modifier parameter is 1 plus a bit set: 1 Shift, 2 Alt, 4 Ctrl, 8 Meta.
constexpr unsigned kMaxModifier = 16;
bool has_ctrl(unsigned modifier) { return ((modifier - 1) & 4u) != 0; }

// With Ctrl, the keys the line editor knows a Ctrl form of take it; with Ctrl any other key
// gives no character and beeps. Shift, Alt and Meta without Ctrl leave the key as it is.
Key with_modifier(Key plain, unsigned modifier) {
  if (!has_ctrl(modifier)) return plain;
  switch (plain.code) {
    case KeyCode::left:
      return Key{KeyCode::word_left};
    case KeyCode::right:
      return Key{KeyCode::word_right};
    case KeyCode::end:
      return Key{KeyCode::clear_to_end};
    case KeyCode::enter:
      return Key{KeyCode::nothing};
    default:
      return kBeep;
  }
}

std::optional<Key> lookup_letter_key(char introducer, char final) {
  const char first[] = {'\033', introducer, final};
  const char other[] = {'\033', introducer == '[' ? 'O' : '[', final};
  if (auto key = lookup(std::string_view(first, 3))) return key;
  return lookup(std::string_view(other, 3));
}

std::optional<Key> lookup_tilde_key(unsigned number) {
  std::string sequence = "\033[";
  sequence += std::to_string(number);
  sequence += '~';
  return lookup(sequence);
}

// rxvt marks modifiers on the CSI n ~ keys by the final byte instead of a parameter.
unsigned rxvt_modifier(char final) {
  switch (final) {
    case '$':
      return 2;  // Shift
    case '^':
      return 5;  // Ctrl
    case '@':
      return 6;  // Ctrl and Shift
    default:
      return 0;
  }
}

// Keys sent as a character's code and a modifier: xterm's modifyOtherKeys form
// (ESC [ 27 ; m ; code ~) and the CSI u form (ESC [ code ; m u, ESC [ code u) of kitty, foot,
// WezTerm and tmux. The keys whose plain form is a control byte have rows of their own; any
// other code is the key of that character. The modifier bits here run further: 8 Super,
// 16 Hyper, 32 Meta, 64 Caps Lock, 128 Num Lock.
struct CodeKey {
  std::uint32_t code;
  Key plain;
  Key with_ctrl;   // Ctrl, with or without Shift
  Key with_shift;  // Shift without Ctrl
};

constexpr auto kCodeKeys = std::to_array<CodeKey>({
    {13, Key{KeyCode::enter}, Key{KeyCode::nothing}, Key{KeyCode::enter}},
    {9, Key{KeyCode::tab}, kBeep, kBeep},  // Shift-Tab is back-tab, as ESC [ Z: a beep
    {127, Key{KeyCode::backspace}, kBeep, Key{KeyCode::backspace}},
    {8, Key{KeyCode::backspace}, kBeep, Key{KeyCode::backspace}},
    {27, Key{KeyCode::clear_line}, kBeep, Key{KeyCode::clear_line}},
});

constexpr unsigned kMaxCodeModifier = 256;

Key code_key(std::uint32_t code, unsigned modifier) {
  if (modifier == 0 || modifier > kMaxCodeModifier) return kBeep;
  const unsigned bits = modifier - 1;
  const bool shift = (bits & 1u) != 0;
  const bool ctrl = (bits & 4u) != 0;
  const bool caps_lock = (bits & 64u) != 0;
  // Alt and the like with any key give no character, as ESC and the key's bytes do: Alt-Enter
  // neither ends the answer nor is Enter, Ctrl-Alt-c is no break.
  if ((bits & (2u | 8u | 16u | 32u)) != 0) return kBeep;  // Alt, Super, Hyper, Meta
  for (const CodeKey& row : kCodeKeys) {
    if (row.code != code) continue;
    return ctrl ? row.with_ctrl : shift ? row.with_shift : row.plain;
  }
  // With Ctrl, @ A-Z [ \ ] ^ _ and a-z give their control byte, as a terminal without these
  // forms sends it; Ctrl with any other character gives none.
  if (ctrl) return code >= 0x40 && code <= 0x7E ? key_for_byte(code & 0x1F, true) : kBeep;
  // A control code outside the rows above is no key's code.
  if (code < 0x20 || code > 0x10FFFF) return kBeep;
  if ((shift || caps_lock) && code >= 'a' && code <= 'z') code -= 'a' - 'A';
  if (code < 0x80) return key_for_byte(static_cast<std::uint8_t>(code), true);
  return key_for_character(static_cast<char32_t>(code));
}

// The key of a complete, well-formed CSI or SS3 sequence; beep for one no key sends.
Key resolve(std::string_view sequence) {
  if (std::optional<Key> key = lookup(sequence)) return *key;
  const char introducer = sequence[1];
  const char final = sequence.back();
  if (introducer == '[' && sequence[2] == '[') return kBeep;
  const std::optional<Parameters> parameters =
      parse_parameters(sequence.substr(2, sequence.size() - 3));
  if (!parameters || parameters->count == 0) return kBeep;
  const auto& [values, count] = *parameters;
  std::optional<Key> plain;
  unsigned modifier = 1;
  if (introducer == '[' && final == '~' && count == 3 && values[0] == 27) {
    return code_key(values[2], values[1]);
  } else if (introducer == '[' && final == 'u' && count <= 2) {
    return code_key(values[0], count == 2 ? values[1] : 1);
  } else if (count == 3) {
    return kBeep;
  } else if (introducer == '[' && final == '~') {
    plain = lookup_tilde_key(values[0]);
    if (count == 2) modifier = values[1];
  } else if (introducer == '[' && rxvt_modifier(final) != 0) {
    if (count == 1) plain = lookup_tilde_key(values[0]);
    modifier = rxvt_modifier(final);
  } else if (count == 2 && values[0] == 1) {
    plain = lookup_letter_key(introducer, final);  // ESC [ 1 ; m D, ESC O 1 ; m P
    modifier = values[1];
  } else if (introducer == 'O' && count == 1) {
    plain = lookup_letter_key(introducer, final);  // ESC O m D, older xterm and konsole
    modifier = values[0];
  }
  if (!plain || modifier == 0 || modifier > kMaxModifier) return kBeep;
  return with_modifier(*plain, modifier);
}

}  // namespace

void KeyDecoder::feed(std::uint8_t byte, std::vector<Key>& keys) {
  // Only an answer begins with ESC here; any other byte goes on with the key set aside.
  if (set_aside_ && stage_ == Stage::idle && byte != kEscape) resume_set_aside();
  if (utf8_decoder_.pending()) {
    decode_utf8(byte, keys);
  } else if (stage_ != Stage::idle) {
    continue_sequence(byte, keys);
  } else {
    decode_plain(byte, keys);
  }
}

bool KeyDecoder::pending() const {
  return stage_ != Stage::idle || utf8_decoder_.pending() || set_aside_.has_value();
}

void KeyDecoder::expect_report() {
  ++reports_due_;
  if (stage_ == Stage::idle || set_aside_) return;
  set_aside_ = HeldSequence{sequence_, stage_, alt_, overlong_, last_held_};
  clear_sequence();
}

void KeyDecoder::resume_set_aside() {
  sequence_ = std::move(set_aside_->sequence);
  stage_ = set_aside_->stage;
  alt_ = set_aside_->alt;
  overlong_ = set_aside_->overlong;
  last_held_ = set_aside_->last_held;
  set_aside_.reset();
}

void KeyDecoder::timeout(std::vector<Key>& keys) {
  if (utf8_decoder_.pending()) {
    const std::string held = utf8_decoder_.flush();
    if (alt_character_) {
      alt_character_ = false;
      keys.push_back(kBeep);
    } else {
      take_raw(held, keys);
    }
  }
  if (stage_ != Stage::idle) abandon_sequence(keys);
  if (set_aside_) {
    resume_set_aside();
    abandon_sequence(keys);
  }
}

void KeyDecoder::reset() {
  clear_sequence();
  set_aside_.reset();
  utf8_decoder_.flush();
  alt_character_ = false;
}

void KeyDecoder::decode_plain(std::uint8_t byte, std::vector<Key>& keys) {
  if (input_ == KeyInput::redirected) {
    decode_redirected(byte, keys);
  } else if (byte == kEscape) {
    hold(byte);
    stage_ = Stage::escape;
  } else if (byte >= 0x80) {
    decode_upper_byte(byte, keys);
  } else {
    keys.push_back(key_for_byte(byte, true));
  }
}

void KeyDecoder::decode_redirected(std::uint8_t byte, std::vector<Key>& keys) {
  if (byte >= 0x80) {
    decode_upper_byte(byte, keys);
  } else {
    keys.push_back(redirected_key(byte));
  }
}

// A byte of 0x80 or above outside a sequence: the start of UTF-8, a character of the locale's
// single-byte set, or a byte no key of this set begins with.
void KeyDecoder::decode_upper_byte(std::uint8_t byte, std::vector<Key>& keys) {
  if (charset_.reads_utf8()) {
    decode_utf8(byte, keys);
  } else if (const std::optional<char32_t> character = charset_.character_of(byte)) {
    keys.push_back(key_for_character(*character));
  } else {
    take_raw(std::string(1, static_cast<char>(byte)), keys);
  }
}

void KeyDecoder::decode_utf8(std::uint8_t byte, std::vector<Key>& keys) {
  Utf8Decoder::Result result = utf8_decoder_.feed(byte);
  switch (result.kind) {
    case Utf8Decoder::Result::Kind::need_more:
      break;
    case Utf8Decoder::Result::Kind::character:
      keys.push_back(alt_character_ ? kBeep : key_for_character(result.character));
      alt_character_ = false;
      break;
    case Utf8Decoder::Result::Kind::raw:
      // After Alt the broken character is one key; a new sequence the byte began is not
      // part of it.
      if (alt_character_) {
        alt_character_ = false;
        keys.push_back(kBeep);
      } else {
        take_raw(result.raw, keys);
      }
      if (result.ascii_after) decode_plain(static_cast<std::uint8_t>(*result.ascii_after), keys);
      break;
  }
}

// The first byte after ESC that begins no escape sequence: Alt with the key that byte (and,
// for a multi-byte character, those after it) sends. Whatever the key, it is one key that
// gives no character.
void KeyDecoder::decode_alt_byte(std::uint8_t byte, std::vector<Key>& keys) {
  if (byte >= 0x80 && charset_.reads_utf8()) {
    Utf8Decoder::Result result = utf8_decoder_.feed(byte);
    if (result.kind == Utf8Decoder::Result::Kind::need_more) {
      alt_character_ = true;
      return;
    }
  }
  keys.push_back(kBeep);
}

void KeyDecoder::emit(Key key, std::vector<Key>& keys) { keys.push_back(alt_ ? kBeep : key); }

// A terminal in a UTF-8 locale never sends invalid UTF-8 for a key, so its bytes are noise:
// each beeps. In redirected input they are characters as they stand. (An ASCII byte that broke
// a sequence is never among them: it is a key of its own.)
void KeyDecoder::take_raw(const std::string& bytes, std::vector<Key>& keys) {
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    keys.push_back(input_ == KeyInput::redirected ? redirected_key(byte) : kBeep);
  }
}

void KeyDecoder::continue_sequence(std::uint8_t byte, std::vector<Key>& keys) {
  if (stage_ == Stage::escape) {
    if (byte == '[' || byte == 'O') {
      hold(byte);
      stage_ = byte == '[' ? Stage::csi : Stage::ss3;
      return;
    }
    if (byte == kEscape && !alt_) {
      // ESC ESC: Alt with a key that itself begins with ESC (rxvt's Alt-Left is
      // ESC ESC [ D), or Alt-Esc when nothing follows.
      alt_ = true;
      return;
    }
    // ESC and the bytes of a key within the wait is how a terminal sends Alt with that key
    // (Alt-a, Alt-Backspace as ESC DEL, Alt-Enter as ESC CR, Alt-ä): one key that gives no
    // character, a beep, neither a cleared line nor the key itself. A third ESC begins a
    // key of its own.
    const bool third_escape = byte == kEscape;
    clear_sequence();
    if (third_escape) {
      keys.push_back(kBeep);
      hold(byte);
      stage_ = Stage::escape;
      return;
    }
    decode_alt_byte(byte, keys);
    return;
  }

  // What the byte does to the sequence under way: it belongs to it, it ends it, or it lies
  // outside the sequence's grammar and cuts it short.
  enum class Step { more, last, cut };
  Step step = Step::cut;
  switch (stage_) {
    case Stage::csi:
      if (byte == '[' && sequence_.size() == 2) {
        stage_ = Stage::linux_function;
        step = Step::more;
      } else if (byte == '$' && is_digit(last_held_)) {
        // rxvt ends its Shift forms (ESC [ 2 $) with '$', by the grammar an intermediate byte.
        step = Step::last;
      } else if (is_parameter_byte(byte)) {
        step = Step::more;
      } else if (is_intermediate_byte(byte)) {
        stage_ = Stage::csi_intermediate;
        step = Step::more;
      } else if (is_final_byte(byte)) {
        step = Step::last;
      }
      break;
    case Stage::csi_intermediate:
      step = is_intermediate_byte(byte) ? Step::more : is_final_byte(byte) ? Step::last : Step::cut;
      break;
    case Stage::linux_function:
      step = is_final_byte(byte) ? Step::last : Step::cut;
      break;
    case Stage::ss3:
      step = is_parameter_byte(byte) ? Step::more : is_final_byte(byte) ? Step::last : Step::cut;
      break;
    case Stage::idle:
    case Stage::escape:
      break;
  }
  if (step == Step::cut) {
    abandon_sequence(keys);
    decode_plain(byte, keys);
    return;
  }
  hold(byte);
  if (step == Step::last) finish_sequence(keys);
}

void KeyDecoder::hold(std::uint8_t byte) {
  if (sequence_.size() < kMaxSequenceLength) {
    sequence_ += static_cast<char>(byte);
  } else {
    overlong_ = true;
  }
  last_held_ = byte;
}

void KeyDecoder::finish_sequence(std::vector<Key>& keys) {
  const bool answer = take_answer();
  if (!answer) emit(overlong_ ? kBeep : resolve(sequence_), keys);
  clear_sequence();
  // After an answer another one may follow; the next byte tells.
  if (set_aside_ && !answer) resume_set_aside();
}

// Whether the complete sequence is an answer of the terminal; it goes to answers_ then. Only
// the first bytes of a long one are held: an xterm's attributes run to some 35 bytes.
bool KeyDecoder::take_answer() {
  if (alt_ || stage_ != Stage::csi) return false;
  if (sequence_.starts_with("\033[?") && last_held_ == 'c') {
    answers_.push_back({TerminalAnswer::Kind::device_attributes});
    if (reports_due_ > 0) --reports_due_;
    return true;
  }
  if (reports_due_ == 0 || overlong_ || last_held_ != 'R') return false;
  const std::optional<Parameters> parameters =
      parse_parameters(std::string_view(sequence_).substr(2, sequence_.size() - 3));
  if (!parameters || parameters->count != 2) return false;
  answers_.push_back({TerminalAnswer::Kind::cursor_position,
                      static_cast<int>(parameters->values[0]),
                      static_cast<int>(parameters->values[1])});
  return true;
}

// A sequence that did not come to its end. A lone ESC is the Esc key; ESC [ or ESC O alone is
// Alt-[ or Alt-O, a key that gives no character. A longer one was cut short: one beep.
void KeyDecoder::abandon_sequence(std::vector<Key>& keys) {
  if (sequence_.size() == 1 && !overlong_) {
    emit(Key{KeyCode::clear_line}, keys);
  } else {
    keys.push_back(kBeep);
  }
  clear_sequence();
}

void KeyDecoder::clear_sequence() {
  sequence_.clear();
  stage_ = Stage::idle;
  alt_ = false;
  overlong_ = false;
  last_held_ = 0;
}

}  // namespace kalmorix
