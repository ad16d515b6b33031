// Host name and IPv4 address lookup.
#include "platform.h"
#include "platform_internal.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

namespace plat {
namespace {

using internal::is_loopback;

// First IPv4 address of an interface that is up and not a loopback; 0 if none.
uint32_t first_interface_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (!is_loopback(a)) found = a;
  }
  freeifaddrs(list);
  return found;
}

bool is_interface_address(uint32_t address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address;
  }
  freeifaddrs(list);
  return found;
}

bool is_own_host_name(const char* name) {
  std::array<char, 256> own{};
  return host_name(own) && own[0] != '\0' && strcasecmp(own.data(), name) == 0;
}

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

bool host_resolve_ipv4(const char* name, uint32_t* address) {
  if (!name || !address) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  in_addr literal{};
  if (inet_pton(AF_INET, name, &literal) == 1) {
    *address = literal.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) {
    set_last_error(kErrorBadNetPath);
    return false;
  }
  uint32_t first = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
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
