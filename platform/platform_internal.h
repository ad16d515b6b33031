// SPDX-License-Identifier: MIT
// Small helpers shared by the Linux implementation files of the platform
// layer; not part of its interface (platform.h).
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plat::detail {

// The platform's error number (platform.h) for a system call's errno: the one
// place where the two meet. An errno without a number of its own gives 31.
int32_t error_from_errno(int error);

// Sets the calling thread's last error from errno; returns -1 so that a
// failing call can end with it.
int32_t fail_from_errno(int error = errno);

// True when a call failed only because it would have had to wait.
inline bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Runs a system call again while a signal interrupts it; its result.
template <typename Call>
auto retry_interrupted(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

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

// This machine's addresses, from a cached view that follows the kernel's
// announcements of address and link changes (addresses_linux.cpp).
bool is_interface_address(uint32_t address);
// First IPv4 address of an interface that is up and not a loopback; 0 if none.
uint32_t first_interface_address();
// Broadcast addresses of the interfaces that are up and not loopback, each
// once; returns how many were put into out.
std::size_t broadcast_addresses(std::span<uint32_t> out);

// Every IPv4 address of this machine's interfaces, loopback included.
std::size_t interface_addresses(std::span<uint32_t> out);

enum class LookupResult { found, not_found, failed, timed_out };

// Looks a host name up through the system resolver, waiting at most
// timeout_ms (0: only from a hosts file consulted first, without a helper,
// else timed_out); the first IPv4 address goes to *address (resolver_linux.cpp).
LookupResult resolve_bounded(std::string_view name, int timeout_ms, uint32_t* address);

}  // namespace plat::detail
