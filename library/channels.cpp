// SPDX-License-Identifier: MIT
#include "channels.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "causes.h"
#include "endpoint_names.h"
#include "mailslot.h"
#include "os_kind.h"
#include "platform.h"
#include "signal_codes.h"
#include "window_signal.h"

namespace kx {
namespace {

// Indexed by channel ID; entry 0 stays unused. Guarded by the mutex.
std::mutex g_channels_mutex;
std::array<ChannelEntry, kChannelMax + 1> g_channels{};

// Frees an entry that this thread has marked busy, or fills it.
void SetEntry(int32_t channel_id, ChannelEntry value) {
  std::lock_guard lock(g_channels_mutex);
  Channel(channel_id) = value;
}

// The least result of a program start that counts as started (the platform
// gives 32 or more for a started program, an error number below 31 else).
constexpr int32_t kStartedAtLeast = 32;

// The relay's settings: display and synchronous mode off, the application
// window, the event number (the channel ID), the check interval, then the
// library inbox to forward into and the relay inbox to read.
constexpr std::string_view kCommandLineFormat = "KX.EXE 0,0,%ld,%ld,%ld,%s,%s";

// How long an opening waits for its relay to be ready, and how often it looks.
constexpr int64_t kRelayReadyWaitUs = 5'000'000;
constexpr int kRelayReadyLookMs = 2;
// How long a relay that was told to end may take before it is killed.
constexpr int kRelayEndWaitMs = 2000;

// Waits until a watched process ends; false when it did not in time.
bool WaitForEnd(int watch, int timeout_ms) {
  const std::array<int, 1> watched = {watch};
  std::array<bool, 1> ready{};
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  while (!plat::process_watch_ended(watch)) {
    const int64_t left_ms = (deadline - plat::monotonic_us()) / 1000;
    if (left_ms <= 0) return false;
    plat::wait_readable(watched, ready, static_cast<int>(left_ms));
  }
  return true;
}

// Ends a relay through its watch: SIGNAL_TERMINATE when it has a window to
// take it, killed when it does not end in time. Without a watch (a system
// without process descriptors) the signal is all there is. Clean-up work:
// the cause of the failure that led here stays recorded.
void EndRelay(int watch, const char* title) {
  const CauseKept cause;
  if (title != nullptr) SendSignal(title, SIGNAL_TERMINATE);
  if (watch < 0) return;
  if (!WaitForEnd(watch, title != nullptr ? kRelayEndWaitMs : 0)) {
    plat::process_watch_kill(watch);
    WaitForEnd(watch, kRelayEndWaitMs);
  }
}

// A relay of our user that carries the channel's title while we have just
// created the channel's library inbox serves no live opening: its
// application ended without KXEnd. It would hold the relay inbox that the
// new relay needs, so it is ended first.
void EndOrphanedRelay(int32_t channel_id) {
  const EndpointName title = RelayWindowTitle(channel_id);
  const plat::WindowHandle orphan = plat::window_find(title.c_str());
  if (orphan == 0) return;
  const int watch = plat::process_watch(plat::window_owner_pid(orphan));
  if (watch < 0 && plat::last_error() == plat::kErrorFileNotFound) return;  // gone meanwhile
  EndRelay(watch, title.c_str());
  plat::process_watch_close(watch);
}

// Waits until the started relay has made its relay inbox and its window and
// taken its title, so that sends, signals and confirmations find it. False
// when it ended first (ECHILD), when another process holds the relay inbox
// (the relay could not make it: EADDRINUSE), or when it is not ready in time
// (ETIMEDOUT); the relay is then ended.
bool WaitForRelayReady(int32_t channel_id, pid_t relay) {
  const int watch = plat::process_watch(relay);
  if (watch < 0 && plat::last_error() == plat::kErrorFileNotFound) {  // ended already
    SetCause(ECHILD);
    return false;
  }
  const EndpointName title = RelayWindowTitle(channel_id);
  std::array<char, kCreatePathBufferSize> inbox_path{};
  plat::format(inbox_path, kLocalPathFormat, RelayInboxName(channel_id).c_str());

  const std::array<int, 1> watched = {watch};
  std::array<bool, 1> ready{};
  const int64_t deadline = plat::monotonic_us() + kRelayReadyWaitUs;
  bool has_window = false;
  for (;;) {
    const plat::WindowHandle window = plat::window_find(title.c_str());
    if (window != 0 && plat::window_owner_pid(window) == relay) {
      has_window = true;
      // The relay makes its inbox before its window: whoever holds the inbox
      // now holds it for good. An inbox whose queue is full already (senders
      // that were waiting for the channel) cannot be asked; the relay, alive
      // with its window, is taken to hold it.
      const pid_t holder = plat::mailslot_owner_pid(inbox_path.data());
      if (holder == relay || (holder < 0 && plat::last_error() == plat::kErrorBusy)) {
        plat::process_watch_close(watch);
        return true;
      }
      SetCause(EADDRINUSE);
      break;
    }
    if (plat::monotonic_us() >= deadline) {
      SetCause(ETIMEDOUT);
      break;
    }
    if (watch < 0) {
      plat::sleep_ms(kRelayReadyLookMs);  // unwatched: only the deadline tells
    } else if (plat::wait_readable(watched, ready, kRelayReadyLookMs) > 0) {
      plat::process_watch_close(watch);
      SetCause(ECHILD);
      return false;
    }
  }
  EndRelay(watch, has_window ? title.c_str() : nullptr);
  plat::process_watch_close(watch);
  return false;
}

// Sets OsKind the first time a channel opens, from the environment variable
// "OS"; it never changes afterwards.
void DetermineOsKind() {
  if (OsKind() != 0) return;
  SetOsKindOnce(OsKindFromValue(plat::env_value("OS")));
}

// True when a window handle names a window of our user, which a relay can
// notify. A window whose queue is full exists.
bool WindowExists(int32_t window) {
  return plat::window_owner_pid(window) >= 0 || plat::last_error() == plat::kErrorBusy;
}

}  // namespace

ChannelEntry& Channel(int32_t channel_id) { return g_channels[static_cast<std::size_t>(channel_id)]; }

ChannelEntry ChannelSnapshot(int32_t channel_id) {
  std::lock_guard lock(g_channels_mutex);
  return Channel(channel_id);
}

void BuildRelayCommandLine(int32_t channel_id, int32_t window, int32_t interval,
                           std::span<char, kCommandLineSize> out) {
  std::fill(out.begin(), out.end(), '\0');
  plat::format(out, kCommandLineFormat.data(), static_cast<long>(window),
               static_cast<long>(channel_id), static_cast<long>(interval),
               LibraryInboxName(channel_id).c_str(), RelayInboxName(channel_id).c_str());
}

int32_t OsKindFromValue(std::optional<std::string_view> value) {
  // The whole value is searched, however long it is.
  return value && value->find("NT") != std::string_view::npos ? 2 : 1;
}

int32_t OpenChannel(int32_t channel_id, int32_t window, int32_t interval) {
  {
    std::lock_guard lock(g_channels_mutex);
    ChannelEntry& entry = Channel(channel_id);
    if (entry.window != 0 || entry.busy) {
      SetCause(entry.busy ? EBUSY : EEXIST);  // busy: another thread opens or closes it
      return -1;
    }
    entry = {0, 0, true};
  }
  // A relay for a window that does not exist would notify nobody, ever.
  if (!WindowExists(window)) {
    SetCause(EINVAL);
    SetEntry(channel_id, {});
    return -1;
  }

  const int32_t inbox = MailslotCreate(LibraryInboxName(channel_id).c_str());
  if (inbox <= 0) {
    SetPlatformCause(plat::last_error());  // 183, another process has it open: EADDRINUSE
    SetEntry(channel_id, {});
    return -1;
  }

  EndOrphanedRelay(channel_id);

  std::array<char, kCommandLineSize> command_line;
  BuildRelayCommandLine(channel_id, window, interval, command_line);
  pid_t relay = -1;
  const int32_t started = plat::start_program(command_line.data(), &relay);
  if (started < kStartedAtLeast) SetPlatformCause(started);  // 2, no relay program: ENOENT
  // Only this channel's relay forwards into its library inbox; what anyone
  // else writes there is dropped unread.
  if (started >= kStartedAtLeast) plat::mailslot_accept_only_from(inbox, relay);
  if (started < kStartedAtLeast || !WaitForRelayReady(channel_id, relay)) {
    MailslotClose(inbox);
    SetEntry(channel_id, {});
    return -1;
  }
  DetermineOsKind();
  SetEntry(channel_id, {window, inbox});
  return 0;
}

int32_t CloseChannel(int32_t channel_id) {
  const EndpointName title = RelayWindowTitle(channel_id);
  ChannelEntry entry;
  {
    std::lock_guard lock(g_channels_mutex);
    ChannelEntry& held = Channel(channel_id);
    if (held.busy) {  // another thread opens or closes it right now
      SetCause(EBUSY);
      return -1;
    }
    entry = held;
    held.busy = true;
  }
  if ((SendSignal(title.c_str(), SIGNAL_TERMINATE) & 0xFFFF) != 0) {
    // No relay answered. When none of that channel exists any more (killed,
    // crashed), nothing can ever answer: the channel is closed all the same,
    // so that it can be opened again, and the failure is still reported.
    if (entry.window != 0 && plat::window_find(title.c_str()) == 0) {
      MailslotClose(entry.inbox);
      entry = {};
    }
    entry.busy = false;
    SetEntry(channel_id, entry);
    return -1;
  }
  // A relay that another process started may take the signal while our entry
  // is free: there is no inbox to close then.
  if (entry.inbox != 0) MailslotClose(entry.inbox);
  SetEntry(channel_id, {});
  return 0;
}

void CloseAllChannels() {
  for (int32_t id = kChannelMin; id <= kChannelMax; ++id) {
    if (ChannelSnapshot(id).window != 0) CloseChannel(id);
  }
}

void ResetChannelsForTests() {
  std::lock_guard lock(g_channels_mutex);
  for (auto& entry : g_channels) {
    if (entry.inbox != 0) MailslotClose(entry.inbox);
    entry = {};
  }
}

}  // namespace kx
