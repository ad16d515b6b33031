// SPDX-License-Identifier: MIT
// Test helpers: a real relay inbox that the test owns, and a decoder of the
// envelope written from the wire layout, independent of the library's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxtest {

// The relay inbox of a channel ID (PelmR005 for 5), created by the test.
class RelayInbox {
 public:
  explicit RelayInbox(int channel_id);
  ~RelayInbox();
  RelayInbox(const RelayInbox&) = delete;
  RelayInbox& operator=(const RelayInbox&) = delete;

  bool ok() const { return handle_ > 0; }

  // The next message, waiting up to timeout_ms for it; nullopt when none came.
  std::optional<std::vector<unsigned char>> Take(int timeout_ms = 2000);

  // True when no message waits.
  bool Empty();

 private:
  int32_t handle_ = -1;
};

// The names of a channel's library inbox and relay inbox, as the library and
// the relay create them.
std::string LibraryInboxName(int channel_id);
std::string RelayInboxName(int channel_id);

// True when the test could create the library inbox of a channel, that is,
// nobody holds it any more.
bool LibraryInboxFree(int channel_id);

// One received message, read field by field from the wire layout:
// Time 0..8, IP 9..24, HostName 25..64, reserved 65..67, ConfirmChannel 68,
// SenderOsKind 72, body from 76.
struct Message {
  std::vector<unsigned char> bytes;

  // Text of a zero-terminated field; empty when it does not end in its field.
  std::string Text(std::size_t offset, std::size_t width) const;
  // True when every byte of [offset, offset + width) is zero.
  bool Zero(std::size_t offset, std::size_t width) const;
  int32_t Int32(std::size_t offset) const;
  std::string Body() const;

  std::string Time() const { return Text(0, 9); }
  std::string Ip() const { return Text(9, 16); }
  std::string HostName() const { return Text(25, 40); }
  int32_t ConfirmChannel() const { return Int32(68); }
  int32_t SenderOsKind() const { return Int32(72); }
  // Every text field ends with a zero inside it and is zero behind its text;
  // the reserved bytes are zero.
  bool FieldsWellFormed() const;
};

// Hour, minute and second as the envelope's Time text.
std::string TimeText(int hour, int minute, int second);

// This machine's host name and its address text, looked up directly.
std::string ThisHostName();
std::string ThisAddressText();

}  // namespace kxtest
