// SPDX-License-Identifier: MIT
// What the three window files share: the names, the record on the wire and
// small socket helpers. Not part of the platform's interface (platform.h).
//
//   window_titles_linux.cpp   title names and finding a window by title
//   window_senders_linux.cpp  connections that senders keep, send and post
//   window_owner_linux.cpp    the owner's windows and their queue
#pragma once

#include "platform.h"
#include "platform_internal.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat::detail {

constexpr std::string_view kWindowPrefix = "kx-win/";
constexpr std::string_view kTitlePrefix = "kx-title/";

// What a connection carries, one record per message. Both ends run on this
// machine, so the fields are in host byte order.
enum RecordKind : uint32_t {
  kRecordSend = 0x3153584b,  // "KXS1"
  kRecordPost = 0x3150584b,  // "KXP1"
  kRecordRepeat = 0x3152584b,  // "KXR1": a post that repeats an earlier one
};

struct WireRecord {
  uint32_t kind;
  uint32_t message;
  uint32_t wparam;
  int32_t lparam;
};
static_assert(sizeof(WireRecord) == 16);

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// An abstract socket address: the name follows a leading zero byte and has
// no terminator; its length is part of the address.
struct AbstractAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// Longest name the abstract namespace takes (sun_path less the zero byte).
constexpr std::size_t kAbstractNameMax = sizeof(sockaddr_un::sun_path) - 1;

inline AbstractAddress abstract_address(std::string_view name) {
  AbstractAddress a;
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// A socket name assembled in a fixed buffer.
struct NameBuffer {
  std::array<char, kAbstractNameMax> text{};
  std::size_t length = 0;
  bool overflow = false;

  void append(std::string_view part) {
    if (length + part.size() > text.size()) {
      overflow = true;
      return;
    }
    std::memcpy(text.data() + length, part.data(), part.size());
    length += part.size();
  }
  void append_hex8(uint32_t value) {
    char digits[8];
    for (int i = 7; i >= 0; --i) {
      digits[i] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    }
    append({digits, 8});
  }
  void append_decimal(uint32_t value) {
    char digits[10];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    append({digits, static_cast<std::size_t>(end - digits)});
  }
  std::string_view view() const { return {text.data(), length}; }
};

// "kx-win/<handle>": where a window's messages arrive.
inline NameBuffer window_name(WindowHandle handle) {
  NameBuffer name;
  name.append(kWindowPrefix);
  name.append_hex8(static_cast<uint32_t>(handle));
  return name;
}

// The name that publishes a window's title (window_titles_linux.cpp).
NameBuffer title_name(uid_t uid, WindowHandle handle, std::string_view title);

inline bool title_fits(const char* title) { return std::strlen(title) <= kWindowTitleMax; }

// The user of a connected socket's peer (the listener's, seen from a sender),
// or fallback when the kernel does not tell.
inline uid_t peer_uid_or(int fd, uid_t fallback, pid_t* pid = nullptr) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return fallback;
  if (pid) *pid = credentials.pid;
  return credentials.uid;
}

// True when window is one of this process's windows created by the calling
// thread (window_owner_linux.cpp): that thread cannot wait for its answer.
bool owned_by_this_thread(WindowHandle window);

}  // namespace plat::detail
