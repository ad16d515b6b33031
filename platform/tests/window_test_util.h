// SPDX-License-Identifier: MIT
// Small helpers shared by the window tests.
#pragma once

#include "platform.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace wintest {

// Destroys the windows a test created, also when it fails.
class Windows {
 public:
  ~Windows() {
    for (plat::WindowHandle w : created_) plat::window_destroy(w);
  }
  plat::WindowHandle create(const std::string& title) {
    const plat::WindowHandle w = plat::window_create(title.c_str());
    if (w > 0) created_.push_back(w);
    return w;
  }

 private:
  std::vector<plat::WindowHandle> created_;
};

// True when fd becomes readable within timeout_ms.
inline bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// Waits on the window's descriptor and takes the next message, the way an
// event loop would; nullopt when none arrives within timeout_ms.
inline std::optional<plat::WindowMessage> take_within(plat::WindowHandle window, int timeout_ms) {
  const int fd = plat::window_descriptor(window);
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    plat::WindowMessage m{};
    if (plat::window_take(window, &m)) return m;
    readable(fd, 10);
  }
  return std::nullopt;
}

// A raw connection to a window's listener that bypasses the sender's checks,
// to play a sender that misbehaves. -1 when the connect fails.
inline int raw_connect(plat::WindowHandle window) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int n = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "kx-win/%08x",
                              static_cast<unsigned>(window));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The record a well-behaved sender writes for a post.
struct RawRecord {
  uint32_t kind = 0x3150584b;
  uint32_t message;
  uint32_t wparam;
  int32_t lparam;
};

inline std::string handle_line(plat::WindowHandle window) {
  return "handle " + std::to_string(window);
}

inline plat::WindowHandle parse_handle_line(const std::optional<std::string>& line) {
  if (!line || line->rfind("handle ", 0) != 0) return 0;
  return static_cast<plat::WindowHandle>(std::stol(line->substr(7)));
}

}  // namespace wintest
