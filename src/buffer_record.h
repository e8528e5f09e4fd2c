// The nine-line message record: its form, stated once, which both makes a record and
// recognises what an interrupted append of one can leave at a buffer's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "failures.h"
#include "message_stamp.h"

namespace kalmorix {

// Ctrl-Z, the end-of-file mark of DOS text files. It is searched for in the last
// kEndMarkScanLength bytes of a disk file, where the record replaces it and what follows it,
// and never sent to a device.
inline constexpr char kEndMark = 26;
inline constexpr std::size_t kEndMarkScanLength = 128;

inline constexpr std::string_view kRecordLineEnd = "\r\n";
inline constexpr std::string_view kRecordSubjectLine = "BET: Angelegt von Kalmorix 1.1 by Tessu";
// LEN counts the body line with its CR LF: 23 + 2 bytes.
inline constexpr std::string_view kRecordLengthLine = "LEN: 25";
inline constexpr std::string_view kRecordBodyLine = "Please delete me... |-]";

// The values a record carries; everything else in it is fixed text.
enum class RecordField { none, board_name, creation_stamp, message_number };

// One part of the record's form: fixed text, or a field of `least` to `most` bytes.
struct RecordPart {
  std::string_view text;
  RecordField field = RecordField::none;
  std::size_t least = 0;
  std::size_t most = 0;
};

// The record, part by part, in the order its bytes stand in the file. A board name is 1 to
// 255 bytes without CR or LF, a stamp is the date's 8 digits and kStampTime, a message number
// 1 to 8 upper-case hexadecimal digits.
inline constexpr RecordPart kRecordForm[] = {
    {"EMP: "},
    {{}, RecordField::board_name, 1, 255},
    {kRecordLineEnd},
    {kRecordSubjectLine},
    {kRecordLineEnd},
    {"ABS: "},
    {SENDER_ADDRESS},
    {kRecordLineEnd},
    {"EDA: "},
    {{}, RecordField::creation_stamp, 17, 17},
    {kRecordLineEnd},
    {"MID: "},
    {SENDER_NODE},
    {" "},
    {{}, RecordField::message_number, 1, 8},
    {kRecordLineEnd},
    {"ROT:"},
    {kRecordLineEnd},
    {kRecordLengthLine},
    {kRecordLineEnd},
    {kRecordLineEnd},
    {kRecordBodyLine},
    {kRecordLineEnd},
};

// Makes the record's nine lines in order and hands each, with its CR LF, to `put` as soon as
// it is made. The stamp and the number are asked for while their own lines are made, the stamp
// first. Running out of memory while a line is made (or put) is running out of string space.
template <typename Stamp, typename Number, typename Put>
void produce_record(std::string_view board_name, Stamp stamp, Number number, Put put) {
  try {
    std::string line;
    for (const RecordPart& part : kRecordForm) {
      switch (part.field) {
        case RecordField::none:
          line += part.text;
          if (part.text == kRecordLineEnd) {
            put(static_cast<const std::string&>(line));
            line.clear();
          }
          break;
        case RecordField::board_name:
          line += board_name;
          break;
        case RecordField::creation_stamp:
          line += stamp();
          break;
        case RecordField::message_number:
          line += number();
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    raise_failure(FailureNumber::out_of_string_space);
  }
}

// The record's bytes, CR LF after every line.
std::string compose_record(std::string_view board_name, std::string_view creation_stamp,
                           std::string_view message_number);

// The longest record of this build's form, in bytes.
std::size_t longest_record_size();

// Where the record that an interrupted append of this program left at a file's end begins:
// an index into `end`, the file's last bytes, which end at the file's `length`;
// `end_starts_file` when `end` is the whole file. nullopt when the end holds none.
//
// What such an append can leave follows from how the one write of a record reaches a file.
// A killed process leaves a prefix of the write: the kernel copies a write page by page, so it
// ends at a page boundary, or at any byte when the copy faults on the record's page. After a
// power loss the length that reached the disk is a page or block boundary or the write's end,
// and pages of the write that did not reach the disk read as zeros (zeros first, and the
// record's last pages, are as likely as a prefix and zeros). So a tail is taken for a torn
// record when, from its start, it agrees byte for byte with a record of this build's form
// except where it reads zeros, is not one whole record, is no longer than the longest record,
// and either
//  - starts a line and ends at a multiple of 512 bytes of the file or at the full length of
//    the record it agrees with, or
//  - starts anywhere, even mid-line, and holds the record's first two lines exactly, the fixed
//    subject line included (with that line a tail of this form from anyone else is practically
//    impossible), ending anywhere, or
//  - is zeros alone, from the file's start, a line start, or after an end mark and some of
//    what followed it: what a power loss leaves while the program's own cut is flushed, its
//    sector written with the cut bytes zeroed and its new length not yet recorded. Zeros after
//    any other byte are left alone: the end of a foreign body may hold them, and a cut there
//    (the program's own, at an end mark or a torn record inside a line) cannot be told apart.
// The earliest such start wins, so a tear inside a record is never taken for a shorter one
// that seems to start at one of its own lines.
std::optional<std::size_t> find_torn_record(std::string_view end, bool end_starts_file,
                                            std::uint64_t length);
// The same, every tail matched slot by slot as a tail with zeros is (find_torn_record matches
// a tail without zeros part by part, which needs no tables): for the fuzz target that checks
// that the two agree.
std::optional<std::size_t> find_torn_record_slot_by_slot(std::string_view end, bool end_starts_file,
                                                         std::uint64_t length);

}  // namespace kalmorix
