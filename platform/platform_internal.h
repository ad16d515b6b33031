// Small helpers shared by the Linux implementation files of the platform
// layer; not part of its interface (platform.h).
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <string_view>

namespace plat::internal {

// Names of inboxes and environment variables fold ASCII letters only, so
// that the result never depends on the user's locale.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// 127.0.0.0/8; the address in network byte order.
inline bool is_loopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

// 64-bit FNV-1a, for names too long for a socket address; with fold_case
// the bytes are hashed as ascii_lower gives them.
constexpr uint64_t fnv1a64(std::string_view bytes, bool fold_case = false) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(fold_case ? ascii_lower(c) : c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace plat::internal
