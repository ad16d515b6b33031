// SPDX-License-Identifier: MIT
// The six mailslot operations, on the platform's mailslots.
#include "mailslot.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "name_rules.h"
#include "platform.h"

namespace {

// What a path of the local or remote form would hold, "\\", "\mailslot\"
// and the terminating zero; such a path must fit a write's path buffer.
constexpr std::size_t kPathFrame = 2 + 10 + 1;

bool fits_write_path(std::string_view host, std::string_view name) {
  return kPathFrame + host.size() + name.size() <= static_cast<std::size_t>(kWritePathBufferSize);
}

std::span<const std::byte> message_of(const void* data, int32_t length) {
  const std::size_t size =
      length == 0 ? std::strlen(static_cast<const char*>(data)) : static_cast<std::size_t>(length);
  return {static_cast<const std::byte*>(data), size};
}

// Who has a path resolves it; who has a host and a name does not make one.
struct Destination {
  const char* path = nullptr;
  std::string_view host;
  std::string_view name;
};

// kMailslotBusy is the negated error of a full queue.
static_assert(kMailslotBusy == -plat::kErrorBusy);

// Hands a result back with its error: *error (when given) receives the
// error, and the result is returned.
int32_t result_of(int32_t result, int32_t error_number, int32_t* error) {
  if (error) *error = error_number;
  return result;
}

// A failure of arguments refused before any attempt.
int32_t refused(int32_t* error) { return result_of(kMailslotFailed, plat::kErrorInvalidParameter, error); }

// The whole write, lookup included, lasts about as long as its open
// attempts would: the host is looked up once, and the sleeps after failed
// attempts stop when the time is up. A single attempt never sleeps. Only an
// inbox that does not open is tried again; a message that fails once it
// has opened is not. *error receives the error of the last attempt.
int32_t write_to(const Destination& destination, const void* data, int32_t length, int32_t* error,
                 int32_t attempts = kWriteOpenAttempts) {
  const int64_t budget_us = int64_t{attempts} * kWriteOpenRetryMs * 1000;
  const int64_t start = plat::monotonic_us();
  const int timeout_ms = static_cast<int>(budget_us / 1000);
  plat::MailslotTarget target;
  int32_t failure = 0;
  const bool resolved =
      destination.path
          ? plat::mailslot_resolve(destination.path, &target, timeout_ms, &failure)
          : plat::mailslot_resolve_name(destination.host, destination.name, &target, timeout_ms, &failure);
  if (!resolved) return result_of(kMailslotFailed, failure, error);
  const std::span<const std::byte> message = message_of(data, length);
  int32_t last_attempt_error = plat::kErrorGenFailure;
  for (int32_t attempt = 0; attempt < attempts; ++attempt) {
    int32_t written = 0;
    const plat::MailslotSent sent = plat::mailslot_send_to(target, message, &written, &last_attempt_error);
    if (sent == plat::MailslotSent::sent) return result_of(written, 0, error);
    if (sent == plat::MailslotSent::not_sent || attempts == 1) break;
    const int64_t left_us = budget_us - (plat::monotonic_us() - start);
    if (left_us <= 0) break;
    plat::sleep_ms(static_cast<uint32_t>(std::min<int64_t>(kWriteOpenRetryMs, (left_us + 999) / 1000)));
  }
  return result_of(kMailslotFailed, last_attempt_error, error);
}

// Whether an endpoint name is a library inbox's: its fixed prefix, in any
// letter case.
bool IsLibraryInbox(const char* name) {
  return kx::StartsWithIgnoringCase(name, kx::kLibraryInboxPrefix);
}

}  // namespace

int32_t MailslotCreate(const char* name, int32_t* error) {
  if (!name) return refused(error);
  std::array<char, kCreatePathBufferSize> path;
  if (plat::format(path, kLocalPathFormat, name) < 0) return refused(error);
  int32_t failure = 0;
  const int32_t handle = plat::mailslot_create(path.data(), IsLibraryInbox(name), &failure);
  return handle > 0 ? result_of(handle, 0, error) : result_of(kMailslotFailed, failure, error);
}

int32_t MailslotClose(int32_t handle, int32_t* error) {
  int32_t failure = 0;
  return plat::mailslot_close(handle, &failure) ? result_of(0, 0, error) : result_of(kMailslotFailed, failure, error);
}

int32_t MailslotWrite(const char* path, const void* data, int32_t length, int32_t* error) {
  if (!path || !data || length < 0) return refused(error);
  return write_to({.path = path, .host = {}, .name = {}}, data, length, error);
}

int32_t MailslotWriteLocal(const char* name, const void* data, int32_t length, int32_t* error) {
  if (!name || !data || length < 0 || !fits_write_path(".", name)) return refused(error);
  return write_to({.path = nullptr, .host = ".", .name = name}, data, length, error);
}

int32_t MailslotTryWriteLocal(const char* name, const void* data, int32_t length, int32_t* error) {
  if (!name || !data || length < 0 || !fits_write_path(".", name)) return refused(error);
  int32_t written = 0;
  // The relay forwards every message here into the same inbox: the kept
  // connection lets its reader take each with one receive.
  int32_t failure = 0;
  if (plat::mailslot_send_kept(name, message_of(data, length), &written, &failure)) return result_of(written, 0, error);
  return result_of(failure == plat::kErrorBusy ? kMailslotBusy : kMailslotFailed, failure, error);
}

int32_t MailslotWriteRemote(const char* host, const char* name, const void* data, int32_t length, int32_t* error) {
  if (!host || !name || !data || length < 0 || !fits_write_path(host, name)) return refused(error);
  return write_to({.path = nullptr, .host = host, .name = name}, data, length, error);
}

int32_t MailslotWriteRemoteDetached(const char* host, const char* fallback, const char* name, const void* data,
                                    int32_t length, int32_t* error) {
  if (!host || !name || !data || length < 0 || !fits_write_path(host, name)) return refused(error);
  // The lookup gets what any write's does; the caller does not wait for it.
  constexpr int kLookupMs = kWriteOpenAttempts * kWriteOpenRetryMs;
  int32_t written = 0;
  int32_t failure = 0;
  const plat::MailslotSent sent =
      plat::mailslot_send_detached(host, name, fallback, message_of(data, length), kLookupMs, &written, &failure);
  return sent == plat::MailslotSent::sent ? result_of(written, 0, error) : result_of(kMailslotFailed, failure, error);
}

int32_t MailslotRead(int32_t handle, void* buffer, int32_t capacity, int32_t* error) {
  if (capacity < 0 || (!buffer && capacity > 0))
    return result_of(-plat::kErrorInvalidParameter, plat::kErrorInvalidParameter, error);
  int32_t count = 0;
  int32_t failure = 0;
  if (plat::mailslot_read(handle, {static_cast<std::byte*>(buffer), static_cast<std::size_t>(capacity)}, &count,
                          &failure))
    return result_of(count, 0, error);
  // Nothing waiting is no failure.
  return failure == plat::kErrorSemTimeout ? result_of(0, 0, error) : result_of(-failure, failure, error);
}
