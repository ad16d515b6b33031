// SPDX-License-Identifier: MIT
// Host name lookups with a bound on the wait, and without threads.
//
// The system resolver waits as long as its configuration says: with a name
// server that does not answer, five seconds per try and server, and NSS
// modules wait as they please. A send must not hang on that. So a lookup
// runs in a short-lived helper process: a fork that calls the C library's
// resolver (the name service switch: /etc/hosts, multicast DNS, DNS) and
// writes its answer into a pipe, which the caller reads for at most its
// time. Then the helper is killed (it may still be waiting for a name
// server) and reaped. Nothing of a lookup outlives its call: the library
// starts no thread, and a process that forks while a lookup is in flight
// leaves its child nothing to wait for (the helper is the parent's child,
// and the pipe is close-on-exec and private to the call). A helper forked
// while another thread holds a lock of the C library that fork does not
// reset can only miss its time: the caller then reports the name as not
// resolving in time, as for a slow name server.
//
// Where the name service switch asks the hosts file first ("hosts: files
// ..."), a name that the file holds is answered from it in the caller,
// without a helper: the resolver would answer from there too, and the file
// names this machine's own name and a LAN's fixed hosts, which are most of
// what is sent to by name.
#include "platform_internal.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plat::detail {
namespace {

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// True when the name service switch consults the hosts file before any
// other source for host names.
bool hosts_file_first() {
  FILE* file = std::fopen("/etc/nsswitch.conf", "re");
  if (file == nullptr) return false;
  std::array<char, 1024> line{};
  bool first = false;
  while (std::fgets(line.data(), line.size(), file) != nullptr) {
    const char* p = line.data() + std::strspn(line.data(), " \t");
    if (std::strncmp(p, "hosts:", 6) != 0) continue;
    p += 6;
    p += std::strspn(p, " \t");
    first = std::strncmp(p, "files", 5) == 0 && (p[5] == '\0' || std::strchr(" \t\n[", p[5]) != nullptr);
    break;
  }
  std::fclose(file);
  return first;
}

// The first IPv4 address that the hosts file gives a name (any letter case),
// as the C library's files source reads it: "ADDRESS NAME ALIAS...", '#'
// starts a comment.
bool from_hosts_file(const char* name, uint32_t* address) {
  FILE* file = std::fopen("/etc/hosts", "re");
  if (file == nullptr) return false;
  std::array<char, 1024> line{};
  bool found = false;
  while (!found && std::fgets(line.data(), line.size(), file) != nullptr) {
    line[std::strcspn(line.data(), "#\n")] = '\0';
    char* rest = nullptr;
    const char* word = strtok_r(line.data(), " \t", &rest);
    in_addr entry{};
    if (word == nullptr || inet_pton(AF_INET, word, &entry) != 1) continue;
    while ((word = strtok_r(nullptr, " \t", &rest)) != nullptr) {
      if (strcasecmp(word, name) == 0) {
        *address = entry.s_addr;
        found = true;
        break;
      }
    }
  }
  std::fclose(file);
  return found;
}

// What the helper writes: the resolver's status and the first address.
struct Answer {
  int32_t status;
  uint32_t address;
};

// In the helper: one lookup, its answer, and an exit that runs nothing of
// the parent's (no atexit handlers, no destructors, no buffered output).
[[noreturn]] void look_up_in_helper(const char* name, int out) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  Answer answer{getaddrinfo(name, nullptr, &hints, &result), 0};
  if (answer.status == 0 && result != nullptr)
    answer.address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  else if (answer.status == 0)
    answer.status = EAI_NONAME;
  ssize_t written;
  do {
    written = write(out, &answer, sizeof answer);
  } while (written < 0 && errno == EINTR);
  _exit(0);
}

// Waits for the helper's answer until the deadline; true when it came whole.
bool read_answer(int fd, int64_t deadline, Answer* answer) {
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n;
    do {
      n = read(fd, answer, sizeof *answer);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof *answer);
  }
}

// Ends and reaps the helper. An application that ignores SIGCHLD has its
// children reaped for it; waitpid then finds none, which is as good.
void end_lookup(pid_t pid) {
  kill(pid, SIGKILL);
  pid_t reaped;
  do {
    reaped = waitpid(pid, nullptr, 0);
  } while (reaped < 0 && errno == EINTR);
}

}  // namespace

LookupResult resolve_bounded(std::string_view name, int timeout_ms, uint32_t* address) {
  if (name.empty() || name.size() >= 256) return LookupResult::not_found;
  std::array<char, 256> text{};
  std::memcpy(text.data(), name.data(), name.size());
  if (hosts_file_first() && from_hosts_file(text.data(), address)) return LookupResult::found;
  // No time: only what needs no helper is answered.
  if (timeout_ms <= 0) return LookupResult::timed_out;
  const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return LookupResult::failed;
  Fd read_end{ends[0]};
  pid_t helper;
  {
    Fd write_end{ends[1]};  // the helper holds its own copy
    helper = fork();
    if (helper == 0) look_up_in_helper(text.data(), write_end.fd);
  }
  if (helper < 0) return LookupResult::failed;

  Answer answer{};
  const bool answered = read_answer(read_end.fd, deadline, &answer);
  end_lookup(helper);
  if (!answered) return LookupResult::timed_out;
  if (answer.status != 0) return answer.status == EAI_NONAME ? LookupResult::not_found : LookupResult::failed;
  *address = answer.address;
  return LookupResult::found;
}

}  // namespace plat::detail
