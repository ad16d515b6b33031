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
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The address a confirmation may fall back to: a dotted address that can
// name another machine (0: none). Another machine's own view of its address
// may be one that leads nowhere from here, or back to this machine.
uint32_t usable_fallback(const char* text) {
  in_addr literal{};
  if (text == nullptr || inet_pton(AF_INET, text, &literal) != 1) return 0;
  const uint32_t host_order = ntohl(literal.s_addr);
  // Unspecified, multicast, reserved and the broadcast address.
  if ((host_order >> 24) == 0 || host_order >= 0xE0000000u) return 0;
  // The test seam lets loopback addresses stand for other machines.
  if (loopback_is_remote.load())
    return is_loopback(literal.s_addr) || !is_interface_address(literal.s_addr) ? literal.s_addr : 0;
  return address_is_this_machine(literal.s_addr) ? 0 : literal.s_addr;
}

// In the detached helper: the lookup, then one datagram to what it found or
// to the fallback, then an exit that runs nothing of the application's. It
// holds none of the application's descriptors (its inboxes must vanish with
// it), takes no signal of its terminal, and an alarm ends it should anything
// hang past its time.
[[noreturn]] void send_from_helper(const char* host, std::string_view name, uint32_t fallback,
                                   std::span<const std::byte> data, int timeout_ms) {
  setsid();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGALRM, SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) signal(s, SIG_DFL);
  alarm(static_cast<unsigned>(timeout_ms / 1000 + 2));
  close_range(0, ~0U, 0);
  if (open("/dev/null", O_RDWR) == 0) {  // standard input, output and error
    dup2(0, 1);
    dup2(0, 2);
  }
  uint32_t address = 0;
  if (!host_resolve_ipv4(host, &address, timeout_ms)) address = fallback;
  if (address == 0) _exit(1);
  // On a keyed machine the service tags and sends it.
  forget_submit_socket();
  MailslotTarget target;
  target.network = true;
  target.address = address;
  std::copy_n(name.data(), std::min(name.size(), sizeof target.name - 1), target.name);
  if (bool sent = false; submit_datagram(target, data, htons(mailslot_network_port()), &sent)) _exit(sent ? 0 : 1);
  std::array<std::byte, kMailslotDatagramMax> datagram;
  const std::size_t length = encode_datagram(name, data, datagram);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(mailslot_network_port());
  to.sin_addr.s_addr = address;
  const ssize_t sent =
      fd < 0 ? -1
             : sendto(fd, datagram.data(), length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  _exit(sent == static_cast<ssize_t>(length) ? 0 : 1);
}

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
  constexpr std::string_view kWord = "mailslot\\";
  if (!StartsWithIgnoringCase(rest, kWord)) return false;
  const std::string_view name = rest.substr(kWord.size());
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

MailslotSent mailslot_send_detached(std::string_view host, std::string_view name, const char* fallback,
                                    std::span<const std::byte> data, int timeout_ms, int32_t* written) {
  if (!written || !detail::host_and_name_fit(host, name) ||
      data.size() > static_cast<std::size_t>(kMailslotNetworkMax)) {
    set_last_error(kErrorInvalidParameter);
    return MailslotSent::not_opened;
  }
  MailslotTarget target;
  // A moment for the resolver here: a name it answers at once (the hosts
  // file, a quick name server) is sent from the caller, in order; only a
  // slower one is left to the helper.
  if (detail::resolve_target(host, name, kDetachedQuickLookupMs, &target))
    return mailslot_send_to(target, data, written);
  std::array<char, detail::kMailslotHostMax + 1> text{};
  std::copy(host.begin(), host.end(), text.begin());
  const uint32_t fallback_address = detail::usable_fallback(fallback);
  // Two forks: the first child exits at once and is reaped here, so that
  // the helper is nobody's child that would have to be waited for.
  const pid_t child = fork();
  if (child < 0) {
    set_last_error(kErrorNotEnoughMemory);
    return MailslotSent::not_opened;
  }
  if (child == 0) {
    if (fork() == 0) detail::send_from_helper(text.data(), name, fallback_address, data, timeout_ms);
    _exit(0);
  }
  pid_t reaped;
  do {
    reaped = waitpid(child, nullptr, 0);
  } while (reaped < 0 && errno == EINTR);
  *written = static_cast<int32_t>(data.size());
  return MailslotSent::sent;
}

void mailslot_set_loopback_is_remote(bool remote) {
  detail::loopback_is_remote.store(remote);
  detail::forget_network_port();
}

}  // namespace plat
