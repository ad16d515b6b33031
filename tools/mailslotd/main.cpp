// kxmailslotd: the machine's mailslot network service. Every datagram that a
// writer on another machine sends to \\THIS-HOST\mailslot\NAME arrives here
// and is delivered into the local inbox NAME. Delivery makes one attempt
// only: the service must keep up with the network, and a sender on another
// machine cannot be told of a failure anyway.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kxversion.h"
#include "platform.h"

namespace {

constexpr const char* kProgram = "kxmailslotd";

constexpr int kExitStopped = 0;
constexpr int kExitCannotBind = 1;
constexpr int kExitBadArguments = 2;

constexpr const char* kUsage =
    "Usage: kxmailslotd [--port PORT] [--bind ADDRESS]\n"
    "Delivers mailslot datagrams from other machines into this machine's inboxes.\n"
    "\n"
    "  --port PORT      UDP port (default: KX_MAILSLOT_PORT, else 45054)\n"
    "  --bind ADDRESS   IPv4 address to listen on (default 0.0.0.0)\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Prints \"ready\" on standard output once it listens (and tells systemd through\n"
    "NOTIFY_SOCKET); logs on standard error.\n"
    "Ends with exit code 0 on SIGTERM or SIGINT, 1 when it cannot listen,\n"
    "2 on bad arguments.\n";

struct Options {
  uint16_t port = 0;
  in_addr_t bind_address = htonl(INADDR_ANY);
  bool help = false;
  bool version = false;
};

void log_line(const char* text) { plat::log_error(kProgram, text); }

// A log line formatted into a fixed buffer; an over-long line is cut, not lost.
[[gnu::format(printf, 1, 2)]] void log_format(const char* pattern, ...) {
  std::array<char, 512> line;
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(line.data(), line.size(), pattern, args);
  va_end(args);
  log_line(line.data());
}

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// False with a message on stderr when the arguments are not understood.
bool parse_arguments(int argc, char** argv, Options* options) {
  options->port = plat::mailslot_network_port();
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      options->help = true;
      return true;
    }
    if (argument == "--version") {
      options->version = true;
      return true;
    }
    bool takes_value = argument == "--port" || argument == "--bind";
    if (!takes_value) {
      log_format("unknown argument '%s' (see --help)", argv[i]);
      return false;
    }
    if (i + 1 >= argc) {
      log_format("%s needs a value (see --help)", argv[i]);
      return false;
    }
    const char* value = argv[++i];
    if (argument == "--port") {
      auto port = parse_port(value);
      if (!port) {
        log_format("--port: '%s' is not a port number from 1 to 65535", value);
        return false;
      }
      options->port = *port;
    } else {
      in_addr address{};
      if (inet_pton(AF_INET, value, &address) != 1) {
        log_format("--bind: '%s' is not an IPv4 address", value);
        return false;
      }
      options->bind_address = address.s_addr;
    }
  }
  return true;
}

struct Counters {
  uint64_t delivered = 0;
  uint64_t malformed = 0;
  uint64_t too_large = 0;
  uint64_t no_inbox = 0;
  uint64_t refused = 0;
};

const char* sender_text(const sockaddr_in& from, std::span<char, 16> out) {
  plat::ipv4_text(from.sin_addr.s_addr, out);
  return out.data();
}

// Delivers one received datagram, or counts and logs why it is dropped.
void handle_datagram(std::span<const std::byte> datagram, std::size_t real_length, const sockaddr_in& from,
                     Counters* counters) {
  std::array<char, 16> sender{};
  unsigned port = ntohs(from.sin_port);
  plat::MailslotDatagram decoded{};
  plat::DatagramFault fault = real_length > plat::kMailslotDatagramMax
                                  ? plat::DatagramFault::too_large
                                  : plat::mailslot_datagram_decode(datagram, &decoded);
  if (fault == plat::DatagramFault::malformed) {
    ++counters->malformed;
    log_format("dropped a malformed datagram of %zu bytes from %s:%u (%llu malformed so far)", real_length,
               sender_text(from, sender), port, static_cast<unsigned long long>(counters->malformed));
    return;
  }
  if (fault == plat::DatagramFault::too_large) {
    ++counters->too_large;
    log_format("dropped a datagram of %zu bytes from %s:%u: too large (%llu too large so far)", real_length,
               sender_text(from, sender), port, static_cast<unsigned long long>(counters->too_large));
    return;
  }
  std::array<char, 16 + 255> path;
  if (plat::format(path, "\\\\.\\mailslot\\%.*s", static_cast<int>(decoded.name.size()), decoded.name.data()) < 0)
    return;  // cannot happen: the decoder bounds the name
  int32_t writer = plat::mailslot_open(path.data());
  bool delivered = false;
  if (writer > 0) {
    int32_t written = 0;
    delivered = plat::mailslot_write(writer, decoded.data, &written);
    int32_t error = plat::last_error();
    plat::mailslot_close(writer);
    plat::set_last_error(error);
  }
  if (delivered) {
    ++counters->delivered;
    return;
  }
  int32_t error = plat::last_error();
  const std::string_view name = decoded.name;
  if (error == plat::kErrorFileNotFound) {
    ++counters->no_inbox;
    log_format("dropped a datagram from %s:%u for '%.*s': no such inbox (%llu for no inbox so far)",
               sender_text(from, sender), port, static_cast<int>(name.size()), name.data(),
               static_cast<unsigned long long>(counters->no_inbox));
  } else {
    ++counters->refused;
    log_format("dropped a datagram from %s:%u for '%.*s': the inbox refused it (error %d, %llu refused so far)",
               sender_text(from, sender), port, static_cast<int>(name.size()), name.data(), error,
               static_cast<unsigned long long>(counters->refused));
  }
}

// Termination signals arrive through a descriptor, so that the wait for
// datagrams and the wait for the end are one wait without races.
int stop_signal_descriptor() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

int open_socket(const Options& options) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = options.bind_address;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int serve(int socket_fd, int stop_fd) {
  Counters counters;
  // One byte more than the largest datagram, so that a larger one shows as such.
  std::array<std::byte, plat::kMailslotDatagramMax + 1> buffer;
  const std::array<int, 2> waited = {socket_fd, stop_fd};
  std::array<bool, 2> ready{};
  for (;;) {
    if (plat::wait_readable(waited, ready, -1) < 0) {
      log_format("waiting failed: %s", std::strerror(errno));
      break;
    }
    if (ready[1]) break;
    if (!ready[0]) continue;
    for (;;) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      ssize_t n = recvfrom(socket_fd, buffer.data(), buffer.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) break;  // drained (EAGAIN) or a transient error reported by the socket
      std::size_t real_length = static_cast<std::size_t>(n);
      std::size_t kept = real_length < buffer.size() ? real_length : buffer.size();
      handle_datagram(std::span<const std::byte>(buffer.data(), kept), real_length, from, &counters);
    }
  }
  log_format("stopping: %llu delivered, dropped %llu malformed, %llu too large, %llu for no inbox, %llu refused",
             static_cast<unsigned long long>(counters.delivered), static_cast<unsigned long long>(counters.malformed),
             static_cast<unsigned long long>(counters.too_large), static_cast<unsigned long long>(counters.no_inbox),
             static_cast<unsigned long long>(counters.refused));
  return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_arguments(argc, argv, &options)) return kExitBadArguments;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::puts("kxmailslotd " KX_VERSION_STRING);
    return 0;
  }
  int stop_fd = stop_signal_descriptor();
  if (stop_fd < 0) {
    log_format("cannot watch for termination signals: %s", std::strerror(errno));
    return kExitCannotBind;
  }
  int socket_fd = open_socket(options);
  if (socket_fd < 0) {
    std::array<char, 16> address{};
    plat::ipv4_text(options.bind_address, address);
    log_format("cannot listen on %s:%u: %s", address.data(), static_cast<unsigned>(options.port),
               std::strerror(errno));
    return kExitCannotBind;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::puts("ready");
  std::fflush(stdout);
  // Started by systemd as Type=notify: the unit counts as started only now.
  plat::service_notify("READY=1");
  int result = serve(socket_fd, stop_fd);
  plat::service_notify("STOPPING=1");
  close(socket_fd);
  close(stop_fd);
  return result;
}
