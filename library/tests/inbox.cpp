// SPDX-License-Identifier: MIT
#include "inbox.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <unistd.h>

#include "endpoint_names.h"
#include "platform.h"

namespace kxtest {

std::string LibraryInboxName(int channel_id) {
  return std::string(kx::LibraryInboxName(channel_id).view());
}

std::string RelayInboxName(int channel_id) { return std::string(kx::RelayInboxName(channel_id).view()); }

// Tries the name by creating the inbox and closing it at once, so the answer holds only for that
// moment. Any failure to create counts as not free.
bool LibraryInboxFree(int channel_id) {
  const std::string path = "\\\\.\\mailslot\\" + LibraryInboxName(channel_id);
  const int32_t inbox = plat::mailslot_create(path.c_str());
  if (inbox <= 0) return false;
  plat::mailslot_close(inbox);
  return true;
}

RelayInbox::RelayInbox(int channel_id) {
  const std::string path = "\\\\.\\mailslot\\" + RelayInboxName(channel_id);
  handle_ = plat::mailslot_create(path.c_str());
}

RelayInbox::~RelayInbox() {
  if (ok()) plat::mailslot_close(handle_);
}

std::optional<std::vector<unsigned char>> RelayInbox::Take(int timeout_ms) {
  // Shared by every RelayInbox, so two threads must not call Take at the same time. The message is
  // copied out before returning.
  static std::array<std::byte, 70000> buffer;
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  // The read comes before the deadline check, so a timeout of 0 still looks once; Empty relies on
  // this.
  do {
    int32_t count = 0;
    int32_t error = 0;
    if (plat::mailslot_read(handle_, buffer, &count, &error)) {
      const auto* first = reinterpret_cast<const unsigned char*>(buffer.data());
      return std::vector<unsigned char>(first, first + count);
    }
    // Only a read that found nothing in time is retried; any other error ends the wait early, also
    // with nullopt.
    if (error != plat::kErrorSemTimeout) return std::nullopt;
    plat::sleep_ms(2);
  } while (plat::monotonic_us() < deadline);
  return std::nullopt;
}

// A waiting message is taken and lost by this check.
bool RelayInbox::Empty() { return !Take(0).has_value(); }

std::string Message::Text(std::size_t offset, std::size_t width) const {
  if (bytes.size() < offset + width) return {};
  const auto* field = reinterpret_cast<const char*>(bytes.data() + offset);
  const std::size_t length = ::strnlen(field, width);
  return length == width ? std::string{} : std::string(field, length);
}

bool Message::Zero(std::size_t offset, std::size_t width) const {
  if (bytes.size() < offset + width) return false;
  for (std::size_t i = offset; i < offset + width; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

int32_t Message::Int32(std::size_t offset) const {
  uint32_t value = 0;
  // Lowest byte first: 02 01 00 00 gives 2 + 256 = 258. at() throws when the message ends before
  // the fourth byte.
  for (std::size_t i = 0; i < 4; ++i) value |= uint32_t{bytes.at(offset + i)} << (8 * i);
  return static_cast<int32_t>(value);
}

std::string Message::Body() const {
  if (bytes.size() < 76) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data() + 76), bytes.size() - 76);
}

bool Message::FieldsWellFormed() const {
  constexpr std::array<std::pair<std::size_t, std::size_t>, 3> texts{{{0, 9}, {9, 16}, {25, 40}}};
  for (auto [offset, width] : texts) {
    const std::size_t length = Text(offset, width).size();
    // An unterminated field gives length 0 from Text, and its nonzero first byte then fails here.
    // "12:34:56" in 9 bytes gives length 8, and byte 8 must be zero.
    if (bytes.size() < offset + width || bytes[offset + length] != 0) return false;
    if (!Zero(offset + length, width - length)) return false;
  }
  return Zero(65, 3);
}

std::string TimeText(int hour, int minute, int second) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", hour, minute, second);
  return text;
}

std::string ThisHostName() {
  // Zeroed, with the last byte withheld from gethostname, so even a cut name ends in a zero.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string ThisAddressText() {
  uint32_t address = 0;
  if (!plat::host_resolve_ipv4(ThisHostName().c_str(), &address)) return {};
  // Fits the longest dotted address, 15 characters, and its zero.
  std::array<char, 16> text{};
  plat::ipv4_text(address, text);
  return text.data();
}

}  // namespace kxtest
