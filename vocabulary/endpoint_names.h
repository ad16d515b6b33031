// SPDX-License-Identifier: MIT
// The endpoint names of a channel: the relay inbox (PelmR005), the library
// inbox (PelmS005) and the relay window title (PelmW005). Each is the prefix
// "Pelm", one letter, and the channel ID in decimal with at least three
// digits. Computed at compile time where the ID is known then.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kx {

inline constexpr std::string_view kEndpointPrefix = "Pelm";
inline constexpr char kRelayInboxLetter = 'R';    // senders write it, the relay reads it
inline constexpr char kLibraryInboxLetter = 'S';  // the relay writes it, the library reads it
inline constexpr char kRelayWindowLetter = 'W';   // the relay's window title

// Prefix and letter of every library inbox ("PelmS"): those inboxes take
// messages from this machine only.
inline constexpr std::string_view kLibraryInboxPrefix = "PelmS";

// The names under which the application passes a channel's endpoints to
// the relay it starts (the descriptors it holds for as long as the channel
// is open): the relay inbox's listener, the custody pair in which the relay
// keeps the connections it holds, and the writing side of the private
// connection that is the library inbox.
inline constexpr const char* kPassedRelayInbox = "relay-inbox";
inline constexpr const char* kPassedCustodySend = "custody-send";
inline constexpr const char* kPassedCustodyTake = "custody-take";
inline constexpr const char* kPassedLibraryInbox = "library-inbox";

// Room for the digits of any 32-bit ID ("-2147483648") and a zero.
inline constexpr std::size_t kChannelDigitsSize = 12;
// Room for the endpoint name of any 32-bit ID ("PelmW-2147483648") and a zero:
// a signal's quotient may be any ID, not only 1 to 255.
inline constexpr std::size_t kEndpointNameSize = kEndpointPrefix.size() + 1 + kChannelDigitsSize;

// A text in a fixed buffer, always zero-terminated.
template <std::size_t Size>
struct FixedText {
  std::array<char, Size> text{};
  std::size_t length = 0;

  constexpr const char* c_str() const { return text.data(); }
  constexpr std::string_view view() const { return {text.data(), length}; }
};

using ChannelDigits = FixedText<kChannelDigitsSize>;
using EndpointName = FixedText<kEndpointNameSize>;

// The ID in decimal, zero-padded to at least three characters, a minus sign
// counting as one of them: 5 is "005", 1234 "1234", -1 "-01".
constexpr ChannelDigits FormatChannelDigits(int32_t channel_id) {
  // Digits from the lowest up, in a magnitude that holds INT32_MIN's.
  const bool negative = channel_id < 0;
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(channel_id) : static_cast<uint32_t>(channel_id);
  std::array<char, 10> reversed{};
  std::size_t digits = 0;
  do {
    reversed[digits++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  const std::size_t width = negative ? 2 : 3;
  ChannelDigits out;
  if (negative) out.text[out.length++] = '-';
  for (std::size_t pad = digits; pad < width; ++pad) out.text[out.length++] = '0';
  while (digits > 0) out.text[out.length++] = reversed[--digits];
  out.text[out.length] = '\0';
  return out;
}

// "Pelm", the letter, the channel digits.
constexpr EndpointName FormatEndpointName(char letter, int32_t channel_id) {
  EndpointName out;
  for (char c : kEndpointPrefix) out.text[out.length++] = c;
  out.text[out.length++] = letter;
  const ChannelDigits digits = FormatChannelDigits(channel_id);
  for (char c : digits.view()) out.text[out.length++] = c;
  out.text[out.length] = '\0';
  return out;
}

constexpr EndpointName RelayInboxName(int32_t channel_id) {
  return FormatEndpointName(kRelayInboxLetter, channel_id);
}
constexpr EndpointName LibraryInboxName(int32_t channel_id) {
  return FormatEndpointName(kLibraryInboxLetter, channel_id);
}
constexpr EndpointName RelayWindowTitle(int32_t channel_id) {
  return FormatEndpointName(kRelayWindowLetter, channel_id);
}

static_assert(RelayInboxName(5).view() == "PelmR005");
static_assert(LibraryInboxName(255).view() == "PelmS255");
static_assert(RelayWindowTitle(1234).view() == "PelmW1234");
static_assert(RelayWindowTitle(-2147483647 - 1).view() == "PelmW-2147483648");
static_assert(kLibraryInboxPrefix == LibraryInboxName(1).view().substr(0, 5));

}  // namespace kx
