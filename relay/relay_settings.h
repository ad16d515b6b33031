// SPDX-License-Identifier: MIT
// The relay's settings: seven comma-separated fields of its argument string,
// parsed once at start-up and read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kxrelay {

// A field is collected in a 256-byte buffer, its terminating zero included.
inline constexpr std::size_t kFieldMax = 255;
// The mailslot paths built from the names leave room for these lengths:
// 256 characters to create the relay inbox, 128 to write to the library inbox.
inline constexpr std::size_t kReceiveMailNameMax = 242;
inline constexpr std::size_t kUpperMailNameMax = 114;
inline constexpr int kFieldCount = 7;

struct RelaySettings {
  int16_t display_flag;      // 0 hidden, 1 display mode, other: shown but empty
  int16_t synchronous_flag;  // 0 waits for SIGNAL_ACK after each notification
  int32_t application_window;
  int16_t event_number;      // the channel ID
  int32_t check_interval;    // timer period in milliseconds
  std::array<char, kFieldMax + 1> upper_mail_name;    // library inbox
  std::array<char, kFieldMax + 1> receive_mail_name;  // relay inbox
};

// Why a command line was refused; kAccepted when all seven fields were read.
enum class ParseResult {
  kAccepted,
  kTooFewFields,
  kFieldTooLong,
  kNameTooLong,
};

// Parses the argument string into *settings (all seven fields on success;
// partially written on failure). Fields after the seventh are never looked
// at. Does not look at the environment.
ParseResult ParseCommandLine(std::string_view arguments, RelaySettings* settings);

// The numeric rule of the fields: leading white space, one optional sign,
// decimal digits up to the first non-digit, 32-bit wrap-around, 0 without digits.
int32_t DecimalValue(std::string_view field);

// The argument string as the relay sees it: without the blanks and control
// characters (codes 1 to 32) that separate it from the program name.
std::string_view SkipLeadingBlanks(std::string_view arguments);

// True when the environment switch KX (any letter case, any value) is present.
bool DisplaySwitchPresent();

}  // namespace kxrelay
