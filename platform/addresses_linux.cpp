// SPDX-License-Identifier: MIT
// This machine's IPv4 addresses, kept in a cached view that follows changes.
//
// Every write to another machine asks whether its host is this machine.
// Reading the interface list for that costs a netlink dump per question, so
// the list is read once and read again only after the kernel has announced a
// change of an address or a link on a netlink socket subscribed to them. A
// question then costs one non-blocking receive that finds nothing.
#include "platform_internal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat::detail {
namespace {

// Addresses beyond this many are not looked at; a desktop has a handful.
constexpr std::size_t kAddressMax = 64;

struct AddressView {
  std::mutex mutex;
  int netlink = -1;
  pid_t owner = 0;  // a forked child shares the socket and must open its own
  bool valid = false;
  std::array<uint32_t, kAddressMax> addresses{};
  std::size_t count = 0;
  uint32_t first_up = 0;  // first address of an interface that is up, not loopback
  // Broadcast addresses of the interfaces that are up, not loopback, once each.
  std::array<uint32_t, kAddressMax> broadcasts{};
  std::size_t broadcast_count = 0;
};

AddressView view;

void open_netlink() {
  if (view.netlink >= 0) close(view.netlink);
  view.netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  view.owner = getpid();
  view.valid = false;
  if (view.netlink < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (bind(view.netlink, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(view.netlink);
    view.netlink = -1;
  }
}

// True when the kernel announced anything since the last look (or lost
// announcements for want of room, which counts as a change too).
bool changed_since_last_look() {
  bool changed = false;
  std::array<char, 8192> buffer;
  for (;;) {
    ssize_t n = recv(view.netlink, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == ENOBUFS)) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return changed;
  }
}

void reload() {
  view.count = 0;
  view.first_up = 0;
  view.broadcast_count = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (view.count < kAddressMax) view.addresses[view.count++] = a;
    const bool up = (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK) && !is_loopback(a);
    if (!view.first_up && up) view.first_up = a;
    if (up && (i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
        i->ifa_broadaddr->sa_family == AF_INET) {
      uint32_t b = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
      auto end = view.broadcasts.begin() + static_cast<std::ptrdiff_t>(view.broadcast_count);
      if (b != 0 && std::find(view.broadcasts.begin(), end, b) == end) view.broadcasts[view.broadcast_count++] = b;
    }
  }
  freeifaddrs(list);
}

// Brings the view up to date; called with the mutex held. Subscribing comes
// before reading the list, so that no change falls between the two.
void refresh() {
  if (view.netlink < 0 || view.owner != getpid()) open_netlink();
  if (view.netlink < 0) {
    reload();  // no announcements to be had: read the list every time
    return;
  }
  if (changed_since_last_look() || !view.valid) {
    reload();
    view.valid = true;
  }
}

}  // namespace

bool is_interface_address(uint32_t address) {
  std::lock_guard lock(view.mutex);
  refresh();
  for (std::size_t i = 0; i < view.count; ++i)
    if (view.addresses[i] == address) return true;
  return false;
}

std::size_t broadcast_addresses(std::span<uint32_t> out) {
  std::lock_guard lock(view.mutex);
  refresh();
  std::size_t n = std::min(out.size(), view.broadcast_count);
  std::copy_n(view.broadcasts.begin(), n, out.begin());
  return n;
}

uint32_t first_interface_address() {
  std::lock_guard lock(view.mutex);
  refresh();
  return view.first_up;
}

}  // namespace plat::detail
