// SPDX-License-Identifier: MIT
// Small helpers shared by the mailslot tests of the platform.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace mailslot_test {

inline std::string local_path(std::string_view name) { return "\\\\.\\mailslot\\" + std::string(name); }

inline std::span<const std::byte> bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Opens, writes one message, closes. False on any failure (last error kept).
inline bool write_message(const std::string& path, std::span<const std::byte> data) {
  int32_t writer = plat::mailslot_open(path.c_str());
  if (writer <= 0) return false;
  int32_t written = -1;
  bool ok = plat::mailslot_send(writer, data, &written);
  int32_t error = plat::last_error();
  plat::mailslot_close(writer);
  plat::set_last_error(error);
  return ok && written == static_cast<int32_t>(data.size());
}

// Reads one message as text; nullopt-like empty with ok=false on failure.
struct ReadResult {
  bool ok;
  int32_t error;
  std::string data;
};

inline ReadResult read_message(int32_t inbox, std::size_t capacity = plat::kMailslotLocalMax) {
  std::vector<std::byte> buffer(capacity);
  int32_t count = -1;
  if (!plat::mailslot_read(inbox, buffer, &count)) return {false, plat::last_error(), {}};
  return {true, 0, std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(count))};
}

// A writer that has connected and sent nothing yet, made by hand (the
// platform's own writers connect only when they write): the descriptor of a
// connection to this machine's inbox of a short name, or -1.
inline int raw_connect(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string abstract = "kx-mailslot/";
  for (char c : name) abstract += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  abstract.copy(address.sun_path + 1, abstract.size());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends one message on a connection made by raw_connect; false when the
// reader has shut it.
inline bool raw_send(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace mailslot_test
