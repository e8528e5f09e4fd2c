/*
 * Checks the exact bytes of a failure report and, apart from it, the lookups from call site to
 * code address and from failure number to text. The tests call free functions on fixed values, so
 * they need no console, clock or process and share no state.
 */
#include "termination.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "failures.h"

namespace kalmorix {
namespace {

// Both address groups are upper-case hex padded with zeros, so offset 0x000A must print as 000A.
// Numbers 1 and 255 expect the same fallback text.
TEST(FailureReport, IsOneLineBetweenCrLfsWithFourDigitGroups) {
  // clang-format off
  struct Case {
    std::uint8_t number;
    CodeAddress address;
    std::string report;
  } cases[] = {
      {76, {0x1F3A, 0x0206}, "\r\nPath not found in module KALMORIX at address 1F3A:0206\r\n"},
      {61, {0x0000, 0x000A}, "\r\nDisk full in module KALMORIX at address 0000:000A\r\n"},
      {62, {0xABCD, 0xEF01}, "\r\nInput past end of file in module KALMORIX at address ABCD:EF01\r\n"},
      {1, {0x1F3A, 0x00A4}, "\r\nUnprintable error in module KALMORIX at address 1F3A:00A4\r\n"},
      {255, {0x1F3A, 0x00A4}, "\r\nUnprintable error in module KALMORIX at address 1F3A:00A4\r\n"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(failure_report(c.number, c.address), c.report);
}

TEST(FailureReport, EveryCallSiteHasItsOwnAddress) {
  std::set<std::uint32_t> seen;
  // The bound is the last enumerator: a call site added after print_title goes unchecked until
  // this changes.
  for (int site = 0; site <= static_cast<int>(CallSite::print_title); ++site) {
    const CodeAddress address = address_of(static_cast<CallSite>(site));
    EXPECT_NE(address.offset, 0) << site;
    // Segment and offset pack into one key, 1F3A:0206 as 0x1F3A0206; insert reports false for a
    // repeat.
    EXPECT_TRUE(
        seen.insert(static_cast<std::uint32_t>(address.segment) << 16 | address.offset).second)
        << site;
  }
}

// The numbers are the failures' own; a report names them only by their text.
TEST(FailureText, NamesEveryFailureTheProgramRaises) {
  // clang-format off
  struct Case {
    std::uint8_t number;
    const char* text;
  } cases[] = {
      {7, "Out of memory"},
      {14, "Out of string space"},
      {24, "Device timeout"},
      {25, "Device fault"},
      {27, "Out of paper"},
      {53, "File not found"},
      {57, "Device I/O error"},
      {61, "Disk full"},
      {62, "Input past end of file"},
      {63, "Bad record number"},
      {64, "Bad file name"},
      {67, "Too many files"},
      {68, "Device unavailable"},
      {70, "Permission denied"},
      {71, "Disk not ready"},
      {72, "Disk-media error"},
      {75, "Path/File access error"},
      {76, "Path not found"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A mismatch does not end the loop, so one run shows every wrong text.
    EXPECT_EQ(failure_text(c.number), c.text);
  }
}

}  // namespace
}  // namespace kalmorix
