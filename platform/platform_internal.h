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

#include "name_rules.h"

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

// Names of inboxes and environment variables fold ASCII letters only
// (name_rules.h).
using kx::AsciiLower;
using kx::EqualsIgnoringCase;
using kx::StartsWithIgnoringCase;

// 127.0.0.0/8; the address in network byte order.
inline bool is_loopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

// The hash of names too long for a socket address (name_rules.h).
using kx::Fnv1a64;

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
