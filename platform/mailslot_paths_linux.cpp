// SPDX-License-Identifier: MIT
// Mailslot paths and where they lead.
//
// A local inbox is a SOCK_SEQPACKET listener in the abstract socket
// namespace: the name exists once per network namespace and disappears with
// the process that holds the listener, so a crash leaves nothing behind.
// A host that names this machine leads to such an inbox; any other host
// leads to that machine's mailslot service over UDP.
#include "mailslot_internal.h"
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <netinet/in.h>

namespace plat {
namespace detail {
namespace {

constexpr std::string_view kAbstractPrefix = "kx-mailslot/";
// A local-only inbox holds a second name under this prefix (a bound datagram
// socket, its mark), which the network service looks for before delivering.
constexpr std::string_view kLocalOnlyPrefix = "kx-localbox/";
static_assert(kLocalOnlyPrefix.size() == kAbstractPrefix.size());
constexpr std::size_t kAbstractRoom = sizeof(sockaddr_un::sun_path) - 1;  // after the leading zero
// Names up to this length are used as they are. Longer ones become a prefix
// plus a hash that fills sun_path completely; the two forms then differ in
// address length and can never collide.
constexpr std::size_t kDirectNameMax = kAbstractRoom - kAbstractPrefix.size() - 1;
constexpr std::size_t kHashDigits = 16;
constexpr std::size_t kHashedPrefixLength = kAbstractRoom - kAbstractPrefix.size() - 1 - kHashDigits;

std::atomic<bool> loopback_is_remote{false};

InboxAddress abstract_address(std::string_view prefix, std::string_view name) {
  InboxAddress out;
  out.address.sun_family = AF_UNIX;
  char* p = out.address.sun_path + 1;  // sun_path[0] == 0 selects the abstract namespace
  p = std::copy(prefix.begin(), prefix.end(), p);
  if (name.size() <= kDirectNameMax) {
    p = std::transform(name.begin(), name.end(), p, AsciiLower);
  } else {
    p = std::transform(name.begin(), name.begin() + kHashedPrefixLength, p, AsciiLower);
    *p++ = '#';
    const uint64_t hash = Fnv1a64(name, true);
    for (int shift = 60; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(hash >> shift) & 0xF];
  }
  out.length = static_cast<socklen_t>(p - reinterpret_cast<char*>(&out.address));
  return out;
}

bool address_is_this_machine(uint32_t address) { return is_loopback(address) || is_interface_address(address); }

}  // namespace

bool parse_path(const char* path, ParsedPath* out) {
  if (!path) return false;
  std::string_view rest(path);
  if (!rest.starts_with("\\\\")) return false;
  rest.remove_prefix(2);
  const std::size_t host_end = rest.find('\\');
  if (host_end == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, host_end);
  rest.remove_prefix(host_end + 1);
  constexpr std::string_view kWord = "mailslot";
  if (rest.size() <= kWord.size() || !EqualsIgnoringCase(rest.substr(0, kWord.size()), kWord) ||
      rest[kWord.size()] != '\\')
    return false;
  const std::string_view name = rest.substr(kWord.size() + 1);
  if (!host_and_name_fit(host, name)) return false;
  *out = {host, name};
  return true;
}

bool host_and_name_fit(std::string_view host, std::string_view name) {
  return !host.empty() && host.size() <= kMailslotHostMax && host.find('\\') == std::string_view::npos &&
         !name.empty() && name.size() <= kMailslotNameMax;
}

InboxAddress inbox_address(std::string_view name) { return abstract_address(kAbstractPrefix, name); }

InboxAddress local_only_mark_address(std::string_view name) { return abstract_address(kLocalOnlyPrefix, name); }

bool resolve_target(std::string_view host_text, std::string_view name, int timeout_ms, MailslotTarget* out) {
  *out = {};
  std::copy(name.begin(), name.end(), out->name);
  if (host_text == ".") return true;
  if (host_text == "*") {
    out->network = true;
    out->broadcast = true;
    return true;
  }
  std::array<char, kMailslotHostMax + 1> host{};
  std::copy(host_text.begin(), host_text.end(), host.begin());
  const bool loopback_remote = loopback_is_remote.load();
  uint32_t address = 0;
  in_addr literal{};
  if (inet_pton(AF_INET, host.data(), &literal) == 1) {
    address = literal.s_addr;
  } else {
    // The names of this machine need no resolver: confirmations to our own
    // host name, say, are written without a lookup.
    if (!loopback_remote && host_is_this_machine(host.data())) return true;
    if (!host_resolve_ipv4(host.data(), &address, timeout_ms)) {
      set_last_error(kErrorBadNetPath);
      return false;
    }
  }
  // An address of ours, or a name that resolves to one (a full domain name),
  // is this machine; the test seam sends loopback addresses out instead.
  if (loopback_remote ? !is_loopback(address) && is_interface_address(address) : address_is_this_machine(address))
    return true;
  out->network = true;
  out->address = address;
  return true;
}

}  // namespace detail

bool mailslot_resolve(const char* path, MailslotTarget* target, int timeout_ms) {
  detail::ParsedPath parsed;
  if (!target || !detail::parse_path(path, &parsed)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  return detail::resolve_target(parsed.host, parsed.name, timeout_ms, target);
}

bool mailslot_resolve_name(std::string_view host, std::string_view name, MailslotTarget* target, int timeout_ms) {
  if (!target || !detail::host_and_name_fit(host, name)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  return detail::resolve_target(host, name, timeout_ms, target);
}

void mailslot_set_loopback_is_remote(bool remote) {
  detail::loopback_is_remote.store(remote);
  detail::forget_network_port();
}

}  // namespace plat
