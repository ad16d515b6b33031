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

// The whole write, lookup included, lasts about as long as its open
// attempts would: the host is looked up once, and the sleeps after failed
// attempts stop when the time is up. A single attempt never sleeps. Only an
// inbox that does not open is tried again; a message that fails once it
// has opened is not.
int32_t write_to(const Destination& destination, const void* data, int32_t length,
                 int32_t attempts = kWriteOpenAttempts) {
  const int64_t budget_us = int64_t{attempts} * kWriteOpenRetryMs * 1000;
  const int64_t start = plat::monotonic_us();
  const int timeout_ms = static_cast<int>(budget_us / 1000);
  plat::MailslotTarget target;
  const bool resolved = destination.path
                            ? plat::mailslot_resolve(destination.path, &target, timeout_ms)
                            : plat::mailslot_resolve_name(destination.host, destination.name, &target, timeout_ms);
  if (!resolved) return -1;
  const std::span<const std::byte> message = message_of(data, length);
  for (int32_t attempt = 0; attempt < attempts; ++attempt) {
    int32_t written = 0;
    const plat::MailslotSent sent = plat::mailslot_send_to(target, message, &written);
    if (sent == plat::MailslotSent::sent) return written;
    if (sent == plat::MailslotSent::not_sent || attempts == 1) return -1;
    const int64_t left_us = budget_us - (plat::monotonic_us() - start);
    if (left_us <= 0) break;
    plat::sleep_ms(static_cast<uint32_t>(std::min<int64_t>(kWriteOpenRetryMs, (left_us + 999) / 1000)));
  }
  return -1;
}

// Whether an endpoint name is a library inbox's: its fixed prefix, in any
// letter case.
bool IsLibraryInbox(const char* name) {
  return kx::StartsWithIgnoringCase(name, kx::kLibraryInboxPrefix);
}

}  // namespace

int32_t MailslotCreate(const char* name) {
  if (!name) return -1;
  std::array<char, kCreatePathBufferSize> path;
  if (plat::format(path, kLocalPathFormat, name) < 0) return -1;
  return plat::mailslot_create(path.data(), IsLibraryInbox(name));
}

int32_t MailslotClose(int32_t handle) { return plat::mailslot_close(handle) ? 0 : -1; }

int32_t MailslotWrite(const char* path, const void* data, int32_t length) {
  if (!path || !data || length < 0) return -1;
  return write_to({.path = path, .host = {}, .name = {}}, data, length);
}

int32_t MailslotWriteLocal(const char* name, const void* data, int32_t length) {
  if (!name || !data || length < 0 || !fits_write_path(".", name)) return -1;
  return write_to({.path = nullptr, .host = ".", .name = name}, data, length);
}

int32_t MailslotTryWriteLocal(const char* name, const void* data, int32_t length) {
  if (!name || !data || length < 0 || !fits_write_path(".", name)) return -1;
  int32_t written = 0;
  // The relay forwards every message here into the same inbox: the kept
  // connection lets its reader take each with one receive.
  if (plat::mailslot_send_kept(name, message_of(data, length), &written)) return written;
  return plat::last_error() == plat::kErrorBusy ? kMailslotBusy : -1;
}

int32_t MailslotWriteRemote(const char* host, const char* name, const void* data, int32_t length) {
  if (!host || !name || !data || length < 0 || !fits_write_path(host, name)) return -1;
  return write_to({.path = nullptr, .host = host, .name = name}, data, length);
}

int32_t MailslotWriteRemoteDetached(const char* host, const char* fallback, const char* name, const void* data,
                                    int32_t length) {
  if (!host || !name || !data || length < 0 || !fits_write_path(host, name)) return -1;
  // The lookup gets what any write's does; the caller does not wait for it.
  constexpr int kLookupMs = kWriteOpenAttempts * kWriteOpenRetryMs;
  int32_t written = 0;
  const plat::MailslotSent sent =
      plat::mailslot_send_detached(host, name, fallback, message_of(data, length), kLookupMs, &written);
  return sent == plat::MailslotSent::sent ? written : -1;
}

int32_t MailslotRead(int32_t handle, void* buffer, int32_t capacity) {
  if (capacity < 0 || (!buffer && capacity > 0)) return -plat::kErrorInvalidParameter;
  int32_t count = 0;
  if (plat::mailslot_read(handle, {static_cast<std::byte*>(buffer), static_cast<std::size_t>(capacity)}, &count))
    return count;
  int32_t error = plat::last_error();
  return error == plat::kErrorSemTimeout ? 0 : -error;
}
