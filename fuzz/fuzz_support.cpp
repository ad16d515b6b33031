// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kxfuzz {

// Aborting raises SIGABRT, which libFuzzer reports as a crash and saves the current input for.
void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

void require_isolated_network(const char* target) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) fail(target, "cannot list the network interfaces");
  bool only_loopback = true;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Flags are tested without IFF_UP, so an interface that is down also counts as real.
    if (!(i->ifa_flags & IFF_LOOPBACK)) only_loopback = false;
  }
  freeifaddrs(list);
  if (!only_loopback) {
    fail(target,
         "refusing to run beside real network interfaces: its inputs name hosts and addresses. "
         "Run it through scripts/fuzz.sh, or in a network namespace of its own "
         "(unshare -n sh -c 'ip link set lo up && ...')");
  }
}

int connect_abstract(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path goes to the leading zero that marks an abstract name.
  if (name.size() + 1 > sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Abstract names are compared over their whole length, zeros included, so only the bytes used
  // are counted: a 20-character name gives 2 + 1 + 20 = 23 on Linux.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  // Counts ".", ".." and the directory's own descriptor too, a constant three, so compare two
  // results.
  int count = 0;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

int lowest_free_descriptor() {
  // POSIX gives open the lowest unused number; closing it at once leaves that number free.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

}  // namespace kxfuzz
