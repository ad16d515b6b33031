// SPDX-License-Identifier: MIT
// Host name lookups with a bound on the wait.
//
// The system resolver waits as long as its configuration says: with a name
// server that does not answer, five seconds per try and server, and NSS
// modules wait as they please. A send must not hang on that, so lookups run
// as asynchronous requests of the C library (getaddrinfo_a) and the caller
// waits only as long as it may. A request that the caller has given up on
// keeps its slot until the resolver is done with it; a caller looking up a
// name that is still being looked up waits for that request instead of
// starting another, so a dead name server costs at most one request per name.
#include "platform_internal.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>

namespace plat::detail {
namespace {

// Lookups that may be in flight at once, waited for or abandoned.
constexpr std::size_t kLookupSlots = 8;

struct Lookup {
  bool used = false;
  int waiters = 0;
  std::array<char, 256> name{};
  addrinfo hints{};
  gaicb request{};
};

std::mutex lookups_mutex;
std::array<Lookup, kLookupSlots> lookups;

// Frees the slots of requests that are done and that nobody waits for.
void reap() {
  for (Lookup& l : lookups) {
    if (!l.used || l.waiters > 0 || gai_error(&l.request) == EAI_INPROGRESS) continue;
    if (l.request.ar_result) freeaddrinfo(l.request.ar_result);
    l.request.ar_result = nullptr;
    l.used = false;
  }
}

// A slot that looks the name up (an existing request, or a new one); null
// when every slot is taken by a request still in flight.
Lookup* start(std::string_view name) {
  reap();
  for (Lookup& l : lookups) {
    if (l.used && gai_error(&l.request) == EAI_INPROGRESS && std::string_view(l.name.data()) == name) {
      ++l.waiters;
      return &l;
    }
  }
  for (Lookup& l : lookups) {
    if (l.used) continue;
    l.name.fill('\0');
    std::memcpy(l.name.data(), name.data(), name.size());
    l.hints = {};
    l.hints.ai_family = AF_INET;
    l.hints.ai_socktype = SOCK_DGRAM;
    l.request = {};
    l.request.ar_name = l.name.data();
    l.request.ar_request = &l.hints;
    gaicb* list[] = {&l.request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return nullptr;
    l.used = true;
    l.waiters = 1;
    return &l;
  }
  return nullptr;
}

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

LookupResult resolve_bounded(std::string_view name, int timeout_ms, uint32_t* address) {
  if (name.empty() || name.size() >= 256) return LookupResult::not_found;
  Lookup* lookup = nullptr;
  {
    std::lock_guard lock(lookups_mutex);
    lookup = start(name);
  }
  if (!lookup) return LookupResult::timed_out;
  const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  const gaicb* list[] = {&lookup->request};
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0 || gai_error(&lookup->request) != EAI_INPROGRESS) break;
    timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    gai_suspend(list, 1, &wait);  // done, timed out or interrupted: the loop tells
  }
  std::lock_guard lock(lookups_mutex);
  --lookup->waiters;
  int status = gai_error(&lookup->request);
  if (status == EAI_INPROGRESS) return LookupResult::timed_out;
  const addrinfo* result = lookup->request.ar_result;
  if (status != 0 || !result) return status == EAI_NONAME ? LookupResult::not_found : LookupResult::failed;
  *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  return LookupResult::found;
}

}  // namespace plat::detail
