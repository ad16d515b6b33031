// SPDX-License-Identifier: MIT
// The process's OsKind: which family of systems the process reports to its
// peers in confirmed sends (0 not yet known, 1 older family, 2 NT family).
// It stays 0 until the first channel of the process is opened.
#pragma once

#include <cstdint>

namespace kxlib {

// The process-wide OsKind.
int32_t OsKind();

// Sets the process-wide OsKind (tests).
void SetOsKind(int32_t kind);

// Sets OsKind only while it is 0 (the first opening of any thread wins);
// true when it was set.
bool SetOsKindOnce(int32_t kind);

}  // namespace kxlib
