// SPDX-License-Identifier: MIT
#include "causes.h"

#include <cerrno>

#include "platform.h"

namespace kx {
namespace {

// One slot per thread, so calls failing at the same time in different threads cannot mix up their
// causes. It keeps its value until the next set or clear.
thread_local int g_cause = 0;

}  // namespace

void SetCause(int cause) { g_cause = cause; }

void SetPlatformCause(int32_t platform_error) { g_cause = ErrnoFromPlatform(platform_error); }

int ErrnoFromPlatform(int32_t platform_error) {
  switch (platform_error) {
    case plat::kErrorInvalidFunction: return EPERM;
    case plat::kErrorFileNotFound: return ENOENT;
    case plat::kErrorAccessDenied: return EACCES;
    case plat::kErrorInvalidHandle: return EBADF;
    case plat::kErrorNotEnoughMemory: return ENOBUFS;
    case plat::kErrorBadNetPath: return EHOSTUNREACH;
    case plat::kErrorInvalidParameter: return EINVAL;
    case plat::kErrorSemTimeout: return ETIMEDOUT;
    case plat::kErrorInsufficientBuffer: return EMSGSIZE;
    case plat::kErrorBusy: return EAGAIN;
    case plat::kErrorAlreadyExists: return EADDRINUSE;
    // Zero lands here too, so SetPlatformCause never stores 0, which would read as no cause
    // recorded.
    default: return EIO;
  }
}

// Reading leaves the cause in place.
int RecordedCause() { return g_cause; }

void ClearCause() { g_cause = 0; }

}  // namespace kx
