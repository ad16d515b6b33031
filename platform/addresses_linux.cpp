// SPDX-License-Identifier: MIT
// This machine's IPv4 addresses, kept in a cached view that follows changes.
//
// Every write to another machine asks whether its host is this machine.
// Reading the interface list for that costs a netlink dump per question, so
// the list is read once and read again only after the kernel has announced a
// change of an address or a link on a netlink socket subscribed to them.
//
// A question must not cost a system call either: a send by address is one
// sendto and nothing else. So a thread of the platform, started with the
// first question, sleeps on the netlink socket and, when the kernel
// announces something, takes the announcements and marks the view stale; a
// question only reads that mark. A change is thus seen as soon as that
// thread has woken, a few microseconds after the kernel made it. A forked
// child has no such thread and a copy of the parent's socket: it starts its
// own with its first question.
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <csignal>
#include <cerrno>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat::detail {
namespace {

// Addresses beyond this many are not looked at; a desktop has a handful.
constexpr std::size_t kAddressMax = 64;

struct AddressView {
  std::mutex mutex;  // guards everything here
  bool valid = false;
  std::array<uint32_t, kAddressMax> addresses{};
  std::size_t count = 0;
  uint32_t first_up = 0;  // first address of an interface that is up, not loopback
  // Broadcast addresses of the interfaces that are up, not loopback, once each.
  std::array<uint32_t, kAddressMax> broadcasts{};
  std::size_t broadcast_count = 0;
  // The watching thread, its netlink socket and the descriptor that ends it.
  bool watching = false;
  pthread_t watcher{};
  int netlink = -1;
  int wake = -1;
};

AddressView view;
// Set by the watching thread when the kernel announced a change (or lost
// announcements for want of room, which counts as one), and when there is
// no thread to watch; read by every question.
std::atomic<bool> stale{true};
std::atomic<bool> unwatched{false};  // the thread could not start or failed

void close_descriptor(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Takes every announcement waiting on the socket.
void drain(int netlink) {
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = recv(netlink, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
    return;
  }
}

void* watch(void*) {
  const int netlink = view.netlink, wake = view.wake;  // fixed while the thread runs
  for (;;) {
    pollfd fds[2] = {{netlink, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      unwatched.store(true);
      stale.store(true);
      return nullptr;
    }
    if (fds[1].revents != 0) return nullptr;
    drain(netlink);
    stale.store(true, std::memory_order_release);
  }
}

// Subscribes to the announcements and starts the thread; with the mutex
// held. Subscribing comes before the list is read (the thread marks the
// view stale only for later changes; the first question reads it anyway),
// so that no change falls between the two.
void start_watching() {
  view.netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  view.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  bool ok = view.netlink >= 0 && view.wake >= 0 &&
            bind(view.netlink, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  // The thread takes no signal meant for the application.
  sigset_t all, previous;
  sigfillset(&all);
  ok = ok && pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
  if (ok) {
    ok = pthread_create(&view.watcher, nullptr, watch, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (!ok) {
    close_descriptor(view.netlink);
    close_descriptor(view.wake);
    unwatched.store(true);  // no announcements to be had: read the list every time
    return;
  }
  view.watching = true;
}

// Ends the thread when the process ends or the library is unloaded, before
// its code goes away.
struct WatcherEnd {
  ~WatcherEnd() {
    std::lock_guard lock(view.mutex);
    if (!view.watching) return;
    const uint64_t one = 1;
    if (write(view.wake, &one, sizeof one) == sizeof one) pthread_join(view.watcher, nullptr);
    view.watching = false;
    unwatched.store(true);
    close_descriptor(view.netlink);
    close_descriptor(view.wake);
  }
} watcher_end;

// Around fork: the view's lock is not held across it, and the child, which
// has no watching thread, forgets the parent's and starts its own.
void before_fork() { view.mutex.lock(); }
void after_fork_parent() { view.mutex.unlock(); }
void after_fork_child() {
  if (view.watching) {
    close_descriptor(view.netlink);
    close_descriptor(view.wake);
    view.watching = false;
  }
  unwatched.store(false);
  stale.store(true);
  view.mutex.unlock();
}
[[maybe_unused]] const int fork_handlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child);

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
    if (!up || !(i->ifa_flags & IFF_BROADCAST)) continue;
    const uint32_t mask = i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET
                              ? reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr
                              : 0xFFFFFFFFu;
    const uint32_t given = i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET
                               ? reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr
                               : 0;
    const uint32_t b = ipv4_broadcast_of(a, mask, given);
    auto end = view.broadcasts.begin() + static_cast<std::ptrdiff_t>(view.broadcast_count);
    if (b != 0 && std::find(view.broadcasts.begin(), end, b) == end) view.broadcasts[view.broadcast_count++] = b;
  }
  freeifaddrs(list);
}

// Brings the view up to date; called with the mutex held. No system call
// unless the kernel announced a change since the last question.
void refresh() {
  if (!view.watching && !unwatched.load()) start_watching();
  if (unwatched.load()) {
    reload();
    return;
  }
  if (stale.exchange(false, std::memory_order_acq_rel) || !view.valid) {
    reload();
    view.valid = true;
  }
}

// Copies one of the view's lists, brought up to date, into out; list and
// count are read only under the mutex.
std::size_t copy_fresh(std::span<uint32_t> out, const std::array<uint32_t, kAddressMax>& list,
                       const std::size_t& count) {
  std::lock_guard lock(view.mutex);
  refresh();
  const std::size_t n = std::min(out.size(), count);
  std::copy_n(list.begin(), n, out.begin());
  return n;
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
  return copy_fresh(out, view.broadcasts, view.broadcast_count);
}

std::size_t interface_addresses(std::span<uint32_t> out) { return copy_fresh(out, view.addresses, view.count); }

uint32_t first_interface_address() {
  std::lock_guard lock(view.mutex);
  refresh();
  return view.first_up;
}

}  // namespace plat::detail

namespace plat {

std::size_t ipv4_interface_addresses(std::span<uint32_t> out) { return detail::interface_addresses(out); }
std::size_t ipv4_broadcast_addresses(std::span<uint32_t> out) { return detail::broadcast_addresses(out); }

uint32_t ipv4_broadcast_of(uint32_t address, uint32_t netmask, uint32_t reported) {
  // An address added without a broadcast address ("ip addr add A/24", no
  // brd) has none; the C library then reports the address itself. A
  // broadcast must never go to this machine alone.
  if (reported != 0 && reported != address) return reported;
  const int prefix = std::popcount(ntohl(netmask));
  // A /31 has no broadcast address (both addresses are hosts), a /32 no one
  // else; a netmask with holes is no prefix.
  if (prefix > 30 || ntohl(netmask) != (prefix == 0 ? 0u : ~0u << (32 - prefix))) return 0;
  return address | ~netmask;
}

}  // namespace plat
