// SPDX-License-Identifier: MIT
// kxcall key new: a new LAN key in the text form kxmailslotd --lan-key reads
// ("kxlan1 ID HEX", docs/mailslots.md, "Keyed LANs"): 32 bytes from the
// kernel's random source, into a file that only its owner reads, never over
// one that exists.
#include "arguments.h"
#include "commands.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kxcall {
namespace {

bool fail(const char* path, const char* what) {
  std::fprintf(stderr, "kxcall: %s: %s: %s\n", path, what, std::strerror(errno));
  return false;
}

bool random_key(std::array<unsigned char, 32>* key) {
  for (std::size_t got = 0; got < key->size();) {
    const ssize_t n = getrandom(key->data() + got, key->size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int key_new(const char* path, int id) {
  std::array<unsigned char, 32> key{};
  if (!random_key(&key)) {
    std::fprintf(stderr, "kxcall: no random bytes from the kernel: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  std::string line = "kxlan1 " + std::to_string(id) + " ";
  for (unsigned char b : key) {
    static constexpr char kHex[] = "0123456789abcdef";
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  line += '\n';
  key.fill(0);
  // O_EXCL: an existing file (a key in use) is never replaced, nor a link
  // followed to one.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      std::fprintf(stderr, "kxcall: %s exists; a key is never written over one (remove it first)\n", path);
      return kExitFailure;
    }
    fail(path, "cannot make the key file");
    return kExitFailure;
  }
  // The mode is 0600 whatever the umask let through.
  const bool ok = (fchmod(fd, 0600) == 0 || fail(path, "cannot set its mode")) &&
                  (write_all(fd, line) || fail(path, "cannot write the key")) &&
                  (fsync(fd) == 0 || fail(path, "cannot write the key"));
  std::fill(line.begin(), line.end(), '\0');
  if (close(fd) != 0 && ok) fail(path, "cannot write the key");
  if (!ok) {
    unlink(path);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kxcall
