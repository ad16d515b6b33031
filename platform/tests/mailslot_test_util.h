// SPDX-License-Identifier: MIT
// Small helpers shared by the mailslot tests of the platform.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace mailslot_test
