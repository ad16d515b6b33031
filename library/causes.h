// SPDX-License-Identifier: MIT
// Why an export failed. The internal operations record a cause (an errno
// value) where they decide that a call fails; the entry points hand it to
// the caller in errno when the call fails and otherwise leave errno as the
// caller had it. The cause is per thread.
#pragma once

#include <cstdint>

namespace kx {

// Records the cause of the running call's failure; a later one replaces it.
void SetCause(int cause);

// Records the cause that a platform error number stands for.
void SetPlatformCause(int32_t platform_error);

// The errno value of a platform error number: 2 ENOENT, 5 EACCES, 6 EBADF,
// 8 ENOBUFS, 53 EHOSTUNREACH, 87 EINVAL, 121 ETIMEDOUT, 122 EMSGSIZE,
// 170 EAGAIN, 183 EADDRINUSE, 1 EPERM, anything else EIO.
int ErrnoFromPlatform(int32_t platform_error);

// The cause recorded since the last ClearCause, or 0.
int RecordedCause();
void ClearCause();

// Keeps the recorded cause across clean-up work whose own failures must
// not replace it (ending a relay after an opening failed).
class CauseKept {
 public:
  CauseKept() : cause_(RecordedCause()) {}
  ~CauseKept() { SetCause(cause_); }
  CauseKept(const CauseKept&) = delete;
  CauseKept& operator=(const CauseKept&) = delete;

 private:
  int cause_;
};

}  // namespace kx
