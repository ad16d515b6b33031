// SPDX-License-Identifier: MIT
// Host name and IPv4 address lookup.
#include "platform.h"
#include "platform_internal.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

namespace plat {
namespace {

using detail::first_interface_address;
using detail::is_interface_address;
using detail::is_loopback;
using detail::LookupResult;

bool is_own_host_name(const char* name) {
  std::array<char, 256> own{};
  return host_name(own) && own[0] != '\0' && strcasecmp(own.data(), name) == 0;
}

int64_t now_ms() { return monotonic_us() / 1000; }

}  // namespace

bool host_name(std::span<char> out) {
  if (out.empty()) return false;
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) {
    out[0] = '\0';
    set_last_error(kErrorGenFailure);
    return false;
  }
  std::size_t length = std::strlen(name.data());
  if (length + 1 > out.size()) {
    out[0] = '\0';
    set_last_error(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(out.data(), name.data(), length + 1);
  return true;
}

bool host_resolve_ipv4(const char* name, uint32_t* address, int timeout_ms) {
  if (!name || !address) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  in_addr literal{};
  // Numbers need no resolver: the dotted form, and the shorter and other
  // numeric forms ("127.1", "0x7f.1") that the resolver reads the same way.
  if (inet_pton(AF_INET, name, &literal) == 1 || inet_aton(name, &literal) != 0) {
    *address = literal.s_addr;
    return true;
  }
  const int64_t deadline = now_ms() + timeout_ms;
  const std::string_view text(name);
  uint32_t first = 0;
  LookupResult result = detail::resolve_bounded(text, timeout_ms, &first);
  // A bare machine name that the resolver does not know may still answer on
  // multicast DNS (Avahi and nss-mdns) as NAME.local, as on a LAN without a
  // name server. The second lookup gets what is left of the time.
  constexpr std::string_view kLocalDomain = ".local";
  if (result != LookupResult::found && result != LookupResult::timed_out &&
      text.find('.') == std::string_view::npos && text.size() + kLocalDomain.size() < 256) {
    std::array<char, 256> local{};
    std::memcpy(local.data(), text.data(), text.size());
    std::memcpy(local.data() + text.size(), kLocalDomain.data(), kLocalDomain.size());
    const int64_t left = deadline - now_ms();
    if (left > 0)
      result = detail::resolve_bounded({local.data(), text.size() + kLocalDomain.size()},
                                         static_cast<int>(left), &first);
  }
  if (result != LookupResult::found) {
    set_last_error(kErrorBadNetPath);
    return false;
  }
  // Debian maps a machine's own name to 127.0.1.1; peers need an address at
  // which they can reach us, so our own name answers with an interface's.
  if (is_loopback(first) && is_own_host_name(name)) {
    if (uint32_t interface_address = first_interface_address()) first = interface_address;
  }
  *address = first;
  return true;
}

void ipv4_text(uint32_t address, std::span<char, 16> out) {
  in_addr a{address};
  if (!inet_ntop(AF_INET, &a, out.data(), out.size())) out[0] = '\0';
}

bool host_is_this_machine(const char* host) {
  if (!host) return false;
  if (std::strcmp(host, ".") == 0 || strcasecmp(host, "localhost") == 0) return true;
  in_addr literal{};
  if (inet_pton(AF_INET, host, &literal) == 1)
    return is_loopback(literal.s_addr) || is_interface_address(literal.s_addr);
  return is_own_host_name(host);
}

}  // namespace plat
