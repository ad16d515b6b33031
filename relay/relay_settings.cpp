// SPDX-License-Identifier: MIT
#include "relay_settings.h"

#include <cstring>

#include "platform.h"

namespace kxrelay {
namespace {

constexpr bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Keeps the low 16 bits and reads them as signed: 65537 becomes 1 and 40000 becomes -25536.
constexpr int16_t Low16(int32_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu));
}

// Stores field number 1 to 7. The names are copied without a length check: ParseCommandLine passes
// at most kFieldMax characters, which leaves room for the zero.
void StoreField(int number, std::string_view field, RelaySettings* settings) {
  auto copy_name = [field](std::array<char, kFieldMax + 1>& name) {
    std::memcpy(name.data(), field.data(), field.size());
    name[field.size()] = '\0';
  };
  switch (number) {
    case 1: settings->display_flag = Low16(DecimalValue(field)); break;
    case 2: settings->synchronous_flag = Low16(DecimalValue(field)); break;
    case 3: settings->application_window = DecimalValue(field); break;
    case 4: settings->event_number = Low16(DecimalValue(field)); break;
    case 5: settings->check_interval = DecimalValue(field); break;
    case 6: copy_name(settings->upper_mail_name); break;
    case 7: copy_name(settings->receive_mail_name); break;
    default: break;
  }
}

}  // namespace

int32_t DecimalValue(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && IsWhiteSpace(field[i])) ++i;
  bool negative = false;
  // Takes a single sign, so "+-5" stops at the minus and gives 0, as does a lone "-".
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  // Unsigned arithmetic gives the 32-bit wrap-around without undefined behaviour.
  uint32_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(field[i] - '0');
  }
  // Negating before the conversion covers the lowest value too: "-2147483648" comes out exactly,
  // and "4294967295" wraps to -1.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

// Stops at a zero byte as well as at printable text. A string of blanks alone gives an empty view.
std::string_view SkipLeadingBlanks(std::string_view arguments) {
  std::size_t i = 0;
  while (i < arguments.size() && arguments[i] >= 1 && arguments[i] <= 32) ++i;
  return arguments.substr(i);
}

ParseResult ParseCommandLine(std::string_view arguments, RelaySettings* settings) {
  // The string ends at its end or at an embedded zero, whichever comes first.
  arguments = arguments.substr(0, arguments.find('\0'));
  int field_count = 0;
  std::size_t field_start = 0;
  // Runs one step past the last character so that the end closes a field just as a comma does. An
  // empty string is thus one empty field and ends as kTooFewFields, while a comma after the sixth
  // field makes an empty seventh.
  for (std::size_t i = 0; i <= arguments.size(); ++i) {
    const bool at_end = i == arguments.size();
    if (!at_end && arguments[i] != ',') {
      // Refuses the 256th character of a field; 255 are still accepted. Fields before it are
      // already stored by then.
      if (i - field_start >= kFieldMax) return ParseResult::kFieldTooLong;
      continue;
    }
    ++field_count;
    StoreField(field_count, arguments.substr(field_start, i - field_start), settings);
    field_start = i + 1;
    if (at_end || field_count == kFieldCount) break;
  }
  if (field_count != kFieldCount) return ParseResult::kTooFewFields;
  // The names fit their arrays at up to 255 characters, but the mailslot limits are lower: a relay
  // inbox name of 243 is stored and then refused.
  if (std::strlen(settings->receive_mail_name.data()) > kReceiveMailNameMax ||
      std::strlen(settings->upper_mail_name.data()) > kUpperMailNameMax) {
    return ParseResult::kNameTooLong;
  }
  return ParseResult::kAccepted;
}

bool DisplaySwitchPresent() { return plat::env_value("KX", true).has_value(); }

}  // namespace kxrelay
