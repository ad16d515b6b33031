// SPDX-License-Identifier: MIT
// Writing to another machine: one UDP datagram to its mailslot service
// (tools/mailslotd), which delivers it into the local inbox there. Fire and
// forget: a write succeeds once the kernel has taken the datagram.
#include "mailslot_internal.h"
#include "platform.h"
#include "platform_internal.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace plat {
namespace detail {
namespace {

// The service's port in network byte order, read from the environment once
// (0: not yet), so that a send reads no environment.
std::atomic<uint16_t> port_to_send_to{0};

uint16_t send_port() {
  uint16_t port = port_to_send_to.load(std::memory_order_relaxed);
  if (port == 0) {
    port = htons(mailslot_network_port());
    port_to_send_to.store(port, std::memory_order_relaxed);
  }
  return port;
}

// One UDP socket serves every network write of the process.
std::atomic<int> udp_socket{-1};
std::mutex udp_socket_opening;

bool send_one(int fd, std::span<const std::byte> datagram, uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = address;
  const ssize_t sent = sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent == static_cast<ssize_t>(datagram.size())) return true;
  if (sent >= 0) set_last_error(kErrorGenFailure);
  else fail_from_errno(errno);  // 170: no socket memory, 53: no route
  return false;
}

// One datagram to the broadcast address of each interface; it counts as
// sent when at least one interface took it.
bool broadcast(int fd, std::span<const std::byte> datagram, uint16_t port) {
  std::array<uint32_t, 16> addresses{};
  const std::size_t count = broadcast_addresses(addresses);
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) any |= send_one(fd, datagram, addresses[i], port);
  if (!any) set_last_error(count == 0 ? kErrorBadNetPath : kErrorGenFailure);
  return any;
}

}  // namespace

int network_socket() {
  int fd = udp_socket.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  std::lock_guard lock(udp_socket_opening);
  fd = udp_socket.load(std::memory_order_relaxed);
  if (fd >= 0) return fd;
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_from_errno(errno);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  udp_socket.store(fd, std::memory_order_release);
  return fd;
}

bool send_datagram(const MailslotTarget& target, std::span<const std::byte> data) {
  if (data.size() > static_cast<std::size_t>(kMailslotNetworkMax)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  const uint16_t port = send_port();
  if (bool sent = false; submit_datagram(target, data, port, &sent)) return sent;
  const int fd = network_socket();
  if (fd < 0) return false;
  std::array<std::byte, kMailslotDatagramMax> datagram;
  const std::size_t length = encode_datagram(std::string_view(target.name), data, datagram);
  if (target.broadcast) return broadcast(fd, {datagram.data(), length}, port);
  return send_one(fd, {datagram.data(), length}, target.address, port);
}

void forget_network_port() { port_to_send_to.store(0, std::memory_order_relaxed); }

}  // namespace detail

uint16_t mailslot_network_port() {
  auto value = env_value("KX_MAILSLOT_PORT");
  if (!value) return kMailslotDefaultPort;
  unsigned port = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), port);
  if (error != std::errc{} || end != value->data() + value->size() || port == 0 || port > 65535)
    return kMailslotDefaultPort;
  return static_cast<uint16_t>(port);
}

}  // namespace plat
