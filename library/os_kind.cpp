// SPDX-License-Identifier: MIT
#include "os_kind.h"

#include <atomic>

namespace kxlib {
namespace {

// Relaxed accesses keep this value whole across threads but order no other memory.
std::atomic<int32_t> g_os_kind{0};

}  // namespace

int32_t OsKind() { return g_os_kind.load(std::memory_order_relaxed); }

void SetOsKind(int32_t kind) { g_os_kind.store(kind, std::memory_order_relaxed); }

bool SetOsKindOnce(int32_t kind) {
  int32_t unknown = 0;
  // If 2 is already stored, the exchange fails and overwrites only the local.
  return g_os_kind.compare_exchange_strong(unknown, kind, std::memory_order_relaxed);
}

}  // namespace kxlib
