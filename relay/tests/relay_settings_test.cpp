// SPDX-License-Identifier: MIT
// The command-line parse: fields, the decimal rule, 16-bit settings, limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "relay_settings.h"

namespace {

using kxrelay::ParseCommandLine;
using kxrelay::ParseResult;
using kxrelay::RelaySettings;

// The name becomes the last part of the test's name, so it must be unique within the suite and
// hold only letters, digits and underscores. PrintTo makes a failure show that name instead of the
// raw bytes of the struct.
struct ParsedCase {
  const char* name;
  std::string line;
  int16_t display, synchronous;
  int32_t window;
  int16_t event;
  int32_t interval;
  std::string upper, receive;
  friend void PrintTo(const ParsedCase& c, std::ostream* os) { *os << c.name; }
};

class AcceptedLine : public testing::TestWithParam<ParsedCase> {};

// The assertion on the result ends the test early, so settings of a refused line are never
// compared. Both names are read up to their first zero byte, so the parse has to leave them
// terminated.
TEST_P(AcceptedLine, YieldsTheSevenSettings) {
  const ParsedCase& c = GetParam();
  RelaySettings s{};
  ASSERT_EQ(ParseCommandLine(c.line, &s), ParseResult::kAccepted);
  EXPECT_EQ(s.display_flag, c.display);
  EXPECT_EQ(s.synchronous_flag, c.synchronous);
  EXPECT_EQ(s.application_window, c.window);
  EXPECT_EQ(s.event_number, c.event);
  EXPECT_EQ(s.check_interval, c.interval);
  EXPECT_EQ(std::string(s.upper_mail_name.data()), c.upper);
  EXPECT_EQ(std::string(s.receive_mail_name.data()), c.receive);
}

// Sixteen-bit fields keep the low bits: 70000 - 65536 = 4464, and 40000 - 65536 = -25536, while
// window and interval keep 70000. Those two wrap at 32 bits: 4294967297 is 2^32 + 1 and gives 1,
// -2147483649 gives 2147483647. Numbers skip leading blanks and stop at the first non-digit, but
// names keep their blanks.
INSTANTIATE_TEST_SUITE_P(
    Parse, AcceptedLine,
    testing::Values(
        ParsedCase{"Example", "0,0,1234,5,100,PelmS005,PelmR005", 0, 0, 1234, 5, 100, "PelmS005",
                   "PelmR005"},
        ParsedCase{"SevenEmptyFields", ",,,,,,", 0, 0, 0, 0, 0, "", ""},
        ParsedCase{"EighthFieldIgnored", "1,2,3,4,5,up,in,whatever,,x", 1, 2, 3, 4, 5, "up", "in"},
        ParsedCase{"BlanksSignsAndTrailingLetters", " 500ab,-3,abc,+7,\t\n12x,a b , c ", 500, -3,
                   0, 7, 12, "a b ", " c "},
        ParsedCase{"SixteenBitFieldsKeepLowBits", "70000,40000,70000,70000,70000,u,r", 4464,
                   -25536, 70000, 4464, 70000, "u", "r"},
        ParsedCase{"ThirtyTwoBitWrapWithoutOverflowCheck", "0,0,4294967297,0,-2147483649,u,r", 0,
                   0, 1, 0, 2147483647, "u", "r"},
        ParsedCase{"LongestNames", "0,0,0,0,0," + std::string(114, 'u') + "," +
                                       std::string(242, 'r'),
                   0, 0, 0, 0, 0, std::string(114, 'u'), std::string(242, 'r')},
        ParsedCase{"LongestFieldAfterTheSeventhIsNotLookedAt",
                   "0,0,0,0,0,u,r," + std::string(1000, 'x'), 0, 0, 0, 0, 0, "u", "r"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string line;
  ParseResult result;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedLine : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedLine, IsRefused) {
  RelaySettings s{};
  EXPECT_EQ(ParseCommandLine(GetParam().line, &s), GetParam().result);
}

// Each length here is one above the longest accepted: 256 against 255, 243 against 242, 115
// against 114. Both long names are under 256, so it is the name limit that refuses them. Six
// fields are too few, though seven empty ones pass.
INSTANTIATE_TEST_SUITE_P(
    Parse, RefusedLine,
    testing::Values(
        RefusedCase{"Empty", "", ParseResult::kTooFewFields},
        RefusedCase{"SixFields", "0,0,1234,5,100,PelmS005", ParseResult::kTooFewFields},
        RefusedCase{"FieldOf256", "0,0," + std::string(256, '1') + ",5,100,u,r",
                    ParseResult::kFieldTooLong},
        RefusedCase{"ReceiveNameOf243", "0,0,0,0,0,u," + std::string(243, 'r'),
                    ParseResult::kNameTooLong},
        RefusedCase{"UpperNameOf115", "0,0,0,0,0," + std::string(115, 'u') + ",r",
                    ParseResult::kNameTooLong}),
    [](const auto& info) { return std::string(info.param.name); });

// The 255 digits far exceed 32 bits, yet only the length of a field can refuse it, not its value.
TEST(Parse, FieldOf255IsAccepted) {
  RelaySettings s{};
  EXPECT_EQ(ParseCommandLine("0,0," + std::string(255, '1') + ",5,100,u,r", &s),
            ParseResult::kAccepted);
}

// The blank after \x01 also ends the hex escape, which would otherwise take in the 0.
TEST(Parse, ArgumentStringStartsAfterBlanksAndControlCharacters) {
  EXPECT_EQ(kxrelay::SkipLeadingBlanks(" \t\x01 0,1"), "0,1");
  EXPECT_EQ(kxrelay::SkipLeadingBlanks("0, 1"), "0, 1");
}

// The lookup ignores case, so a leftover in another spelling would spoil the first check. The
// variable is removed at the end because the environment is shared by the whole process.
TEST(DisplaySwitch, NameComparesWithoutCaseAndAnyValueCounts) {
  unsetenv("KX");
  unsetenv("kx");
  unsetenv("Kx");
  EXPECT_FALSE(kxrelay::DisplaySwitchPresent());
  setenv("kX", "", 1);
  EXPECT_TRUE(kxrelay::DisplaySwitchPresent());
  unsetenv("kX");
}

}  // namespace
