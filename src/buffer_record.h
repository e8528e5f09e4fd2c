// The nine-line message record.
#pragma once

#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "failures.h"

namespace kalmorix {

inline constexpr std::string_view kRecordLineEnd = "\r\n";
inline constexpr std::string_view kRecordSubjectLine = "BET: Angelegt von Kalmorix 1.1 by Tessu";
// LEN counts the body line with its CR LF: 23 + 2 bytes.
inline constexpr std::string_view kRecordLengthLine = "LEN: 25";
inline constexpr std::string_view kRecordBodyLine = "Please delete me... |-]";

// One line of the record with its CR LF.
std::string make_line(std::initializer_list<std::string_view> parts);

// Makes the record's nine lines in order and hands each to `put` as soon as it is made. The
// stamp and the number are asked for while their own lines are made, the stamp first.
// Running out of memory while a line is made (or put) is running out of string space.
template <typename Stamp, typename Number, typename Put>
void produce_record(std::string_view board_name, Stamp stamp, Number number, Put put) {
  try {
    put(make_line({"EMP: ", board_name}));
    put(make_line({kRecordSubjectLine}));
    put(make_line({"ABS: ", SENDER_ADDRESS}));
    put(make_line({"EDA: ", stamp()}));
    put(make_line({"MID: ", SENDER_NODE, " ", number()}));
    put(make_line({"ROT:"}));
    put(make_line({kRecordLengthLine}));
    put(make_line({}));
    put(make_line({kRecordBodyLine}));
  } catch (const std::bad_alloc&) {
    raise_failure(FailureNumber::out_of_string_space);
  }
}

// Whether `bytes` is a non-empty strict prefix of a record of this build's form: any board name
// of 1 to 255 bytes without CR or LF, a stamp of the creation stamp's form, a message number of
// 1 to 8 upper-case hexadecimal digits, every other part as this build writes it. Such bytes
// at a buffer's end are what an append that was cut short leaves.
bool is_record_prefix(std::string_view bytes);

// The record's bytes, CR LF after every line.
std::string compose_record(std::string_view board_name, std::string_view creation_stamp,
                           std::string_view message_number);

}  // namespace kalmorix
