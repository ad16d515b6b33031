// SPDX-License-Identifier: MIT
#include "os_kind.h"

namespace kx {
namespace {

int32_t g_os_kind = 0;

}  // namespace

int32_t OsKind() { return g_os_kind; }

void SetOsKind(int32_t kind) { g_os_kind = kind; }

}  // namespace kx
