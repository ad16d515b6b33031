// SPDX-License-Identifier: MIT
// Talking to the service manager: readiness and stop notices over the
// notification socket systemd names in NOTIFY_SOCKET, and whether standard
// error already goes to the journal (JOURNAL_STREAM).
#include "platform.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat {

bool service_notify(const char* state) {
  auto socket_name = env_value("NOTIFY_SOCKET");
  if (!socket_name || socket_name->size() < 2) return false;
  // A path, or "@name" for a name in the abstract namespace.
  if ((*socket_name)[0] != '/' && (*socket_name)[0] != '@') return false;
  sockaddr_un address{};
  if (socket_name->size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_name->data(), socket_name->size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name->size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const std::size_t size = std::strlen(state);
  const ssize_t sent =
      sendto(fd, state, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  close(fd);
  return sent == static_cast<ssize_t>(size);
}

bool stderr_is_journal() {
  // "DEVICE:INODE" of the stream the service manager connected; it only
  // counts while standard error is still that stream.
  auto stream = env_value("JOURNAL_STREAM");
  if (!stream || stream->size() > 64) return false;
  std::array<char, 65> text{};
  std::memcpy(text.data(), stream->data(), stream->size());
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(text.data(), "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace plat
