// SPDX-License-Identifier: MIT
#include "foreign_sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace kxtest {

sockaddr_un InboxAddress(const std::string& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string lower = "kx-mailslot/" + name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char ch) {
    return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  });
  std::memcpy(address.sun_path + 1, lower.data(), lower.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + lower.size());
  return address;
}

int TryBindInbox(const std::string& name) {
  socklen_t length = 0;
  const sockaddr_un address = InboxAddress(name, &length);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

int TryConnectInbox(const std::string& name, int* fd) {
  *fd = -1;
  socklen_t length = 0;
  const sockaddr_un address = InboxAddress(name, &length);
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(s);
    return error;
  }
  *fd = s;
  return 0;
}

std::string ForwardedEnvelope(const std::string& body) {
  std::string envelope(76, '\0');
  std::memset(envelope.data() + 68, 0xFF, 4);  // confirmation channel -1: none asked for
  return envelope + body;
}

int TryForgeInto(const std::string& name, const std::string& body) {
  int fd = -1;
  if (const int error = TryConnectInbox(name, &fd); error != 0) return error;
  const std::string envelope = ForwardedEnvelope(body);
  const int result = ::send(fd, envelope.data(), envelope.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(envelope.size())
                         ? 0
                         : errno;
  ::close(fd);
  return result;
}

bool BecomeUser(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
         ::geteuid() == uid;
}

uid_t NobodyUid() {
  const passwd* entry = ::getpwnam("nobody");
  return entry != nullptr ? entry->pw_uid : 65534;
}

gid_t NobodyGid() {
  const passwd* entry = ::getpwnam("nobody");
  return entry != nullptr ? entry->pw_gid : 65534;
}

}  // namespace kxtest
