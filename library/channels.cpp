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

namespace kxlib {
namespace {

// Indexed by channel ID; entry 0 stays unused. Guarded by the mutex.
std::mutex g_channels_mutex;
std::array<ChannelEntry, kx::kChannelMax + 1> g_channels{};

// Frees an entry that this thread has marked busy, or fills it.
void SetEntry(int32_t channel_id, ChannelEntry value) {
  std::lock_guard lock(g_channels_mutex);
  Channel(channel_id) = value;
}

// The relay's settings: display and synchronous mode off, the application
// window, the event number (the channel ID), the check interval, then the
// library inbox to forward into and the relay inbox to read.
constexpr std::string_view kCommandLineFormat = "KX.EXE 0,0,%ld,%ld,%ld,%s,%s";

// An object of this library: the relay is looked for beside the file that
// holds it (an application that ships the library and kx side by side runs
// its own relay), and the install's helper directory from there.
constexpr char kThisLibrary = 0;

// How long an opening waits for its relay to be ready.
constexpr int kRelayReadyWaitMs = 5000;
// A wait for a relay's successor that returns sooner than this found the
// dying relay still counted as ready: looked at again a moment later.
constexpr int64_t kDyingLookUs = 500;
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
// take it and was not told already, killed when it does not end in time.
// Without a watch (a system without process descriptors) the signal is all
// there is. Clean-up work: the cause of the failure that led here stays
// recorded.
void EndRelay(int watch, const char* title, bool told = false) {
  const CauseKept cause;
  if (!told && title != nullptr) SendSignal(title, kx::SIGNAL_TERMINATE);
  if (watch < 0) return;
  if (!WaitForEnd(watch, told || title != nullptr ? kRelayEndWaitMs : 0)) {
    plat::process_watch_kill(watch);
    WaitForEnd(watch, kRelayEndWaitMs);
  }
}

// A relay of our user that carries the channel's title while we have just
// created the channel's library inbox serves no live opening: its
// application ended without KXEnd. It would hold the relay inbox that the
// new relay needs, so it is ended first.
void EndOrphanedRelay(int32_t channel_id) {
  const kx::EndpointName title = kx::RelayWindowTitle(channel_id);
  const plat::WindowHandle orphan = plat::window_find(title.c_str());
  if (orphan == 0) return;
  int32_t error = 0;
  const int watch = plat::process_watch(plat::window_owner_pid(orphan), &error);
  if (watch < 0 && error == plat::kErrorFileNotFound) return;  // gone meanwhile
  EndRelay(watch, title.c_str());
  plat::process_watch_close(watch);
}

// Closes what an entry holds of its channel; the relay must be released
// or gone.
void CloseEndpoints(const ChannelEntry& entry) {
  if (entry.inbox != 0) MailslotClose(entry.inbox);
  plat::HeldInbox held{entry.relay_inbox, entry.custody_send, entry.custody_take};
  plat::mailslot_release(&held);
  plat::descriptor_close(entry.library_writer);
  plat::descriptor_close(entry.library_name);
}

// Stops keeping a channel's relay and makes sure it has ended: told to end
// when told is false, killed when it does not end in time.
void ReleaseRelay(int32_t relay, const char* title, bool told) {
  const int watch = plat::kept_program_release(relay);
  if (watch < 0) return;
  EndRelay(watch, title, told);
  plat::process_watch_close(watch);
}

// SendSignal to the relay that serves a channel: when the channel's relay
// has just died (no window carries the title, and it is kept), to its
// successor once that is ready, within kRelayReplacedWithinMs. A relay
// that is dying may have lost its window before the keeper has seen it end:
// the signal is tried again until the keeper has.
int32_t SignalServingRelay(const ChannelEntry& entry, const char* title, int32_t code) {
  const int64_t deadline = plat::monotonic_us() + int64_t{kRelayReplacedWithinMs} * 1000;
  for (bool again = false;; again = true) {
    const int32_t result = SendSignal(title, code);
    if ((result & 0xFFFF) == 0) {
      if (again) ClearCause();  // what the earlier attempt recorded is not this call's outcome
      return result;
    }
    if (entry.relay == 0 || RecordedCause() != Cause::kNoRelay) return result;
    if (plat::kept_program_state(entry.relay) == plat::KeptState::ended) return result;
    const int64_t left_ms = (deadline - plat::monotonic_us()) / 1000;
    if (left_ms <= 0) return result;
    const int64_t asked_us = plat::monotonic_us();
    plat::kept_program_wait_ready(entry.relay, static_cast<int>(left_ms));
    if (plat::monotonic_us() - asked_us < kDyingLookUs) plat::sleep_ms(1);
  }
}

// The cause of a kept program that did not start (keep_program's error).
void SetStartCause(int32_t error) {
  switch (error) {
    case plat::kErrorSemTimeout: SetCause(Cause::kRelayNotReady); break;
    case plat::kErrorInvalidFunction: SetCause(Cause::kRelayEndedEarly); break;
    case plat::kErrorFileNotFound: SetCause(Cause::kRelayMissing); break;
    case plat::kErrorAccessDenied: SetCause(Cause::kRelayNotExecutable); break;
    default: SetCause(Cause::kSystem); break;
  }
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
  int32_t error = 0;
  return plat::window_owner_pid(window, &error) >= 0 || error == plat::kErrorBusy;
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
               kx::LibraryInboxName(channel_id).c_str(), kx::RelayInboxName(channel_id).c_str());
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
      SetCause(entry.busy ? Cause::kBusy : Cause::kOpenHere);  // busy: another thread opens or closes it
      return -1;
    }
    entry = {};
    entry.busy = true;
  }
  // A relay for a window that does not exist would notify nobody, ever.
  if (!WindowExists(window)) {
    SetCause(Cause::kNoSuchWindow);
    SetEntry(channel_id, {});
    return -1;
  }

  ChannelEntry opened;
  opened.window = window;
  const auto fail = [&](int32_t platform_error) {
    // plat::kErrorAlreadyExists: another process has it.
    if (platform_error != 0)
      SetCause(platform_error == plat::kErrorAlreadyExists ? Cause::kHeldElsewhere : Cause::kSystem);
    CloseEndpoints(opened);
    SetEntry(channel_id, {});
    return -1;
  };
  std::array<char, kCreatePathBufferSize> path{};
  // The library inbox's name first: whoever holds it has the channel.
  plat::format(path, kLocalPathFormat, kx::LibraryInboxName(channel_id).c_str());
  int32_t error = 0;
  opened.library_name = plat::mailslot_claim(path.data(), &error);
  if (opened.library_name < 0) return fail(error);

  EndOrphanedRelay(channel_id);

  plat::format(path, kLocalPathFormat, kx::RelayInboxName(channel_id).c_str());
  plat::HeldInbox held;
  if (!plat::mailslot_hold(path.data(), &held, &error)) return fail(error);
  opened.relay_inbox = held.listener;
  opened.custody_send = held.custody_send;
  opened.custody_take = held.custody_take;
  plat::PrivateInbox library;
  if (!plat::mailslot_create_private(&library, &error)) return fail(error);
  opened.inbox = library.inbox;
  opened.library_writer = library.writer;

  std::array<char, kCommandLineSize> command_line;
  BuildRelayCommandLine(channel_id, window, interval, command_line);
  const std::array<plat::PassedDescriptor, 4> passed = {{
      {opened.relay_inbox, kx::kPassedRelayInbox},
      {opened.custody_send, kx::kPassedCustodySend},
      {opened.custody_take, kx::kPassedCustodyTake},
      {opened.library_writer, kx::kPassedLibraryInbox},
  }};
  opened.relay = plat::keep_program(command_line.data(), passed, kRelayReadyWaitMs, nullptr, &kThisLibrary, &error);
  if (opened.relay <= 0) {
    SetStartCause(error);
    return fail(0);
  }
  DetermineOsKind();
  SetEntry(channel_id, opened);
  return 0;
}

int32_t CloseChannel(int32_t channel_id) {
  const kx::EndpointName title = kx::RelayWindowTitle(channel_id);
  ChannelEntry entry;
  {
    std::lock_guard lock(g_channels_mutex);
    ChannelEntry& held = Channel(channel_id);
    if (held.busy) {  // another thread opens or closes it right now
      SetCause(Cause::kBusy);
      return -1;
    }
    entry = held;
    held.busy = true;
  }
  // A relay that died is being started again: its successor takes the signal.
  if ((SignalServingRelay(entry, title.c_str(), kx::SIGNAL_TERMINATE) & 0xFFFF) != 0) {
    // No relay answered. When none of that channel exists any more (it
    // ended by itself, or kept dying), nothing can ever answer: the channel
    // is closed all the same, so that it can be opened again, and the
    // failure is still reported. A relay that is there but does not answer
    // (stopped) keeps the channel open.
    const bool gone = (entry.relay != 0 && plat::kept_program_state(entry.relay) == plat::KeptState::ended) ||
                      plat::window_find(title.c_str()) == 0;
    if (entry.window != 0 && gone) {
      ReleaseRelay(entry.relay, title.c_str(), false);
      CloseEndpoints(entry);
      entry = {};
    }
    entry.busy = false;
    SetEntry(channel_id, entry);
    return -1;
  }
  // The relay took the signal and ends; the channel closes once it has.
  // A relay that another process started may take the signal while our
  // entry is free: there is nothing of ours to close then.
  if (entry.relay != 0) ReleaseRelay(entry.relay, title.c_str(), true);
  CloseEndpoints(entry);
  SetEntry(channel_id, {});
  return 0;
}

void CloseAllChannels() {
  for (int32_t id = kx::kChannelMin; id <= kx::kChannelMax; ++id) {
    if (ChannelSnapshot(id).window != 0) CloseChannel(id);
  }
}

int32_t AckServingRelay(int32_t channel_id) {
  if (!kx::ChannelInRange(channel_id)) return AckRelay(channel_id);
  const kx::EndpointName title = kx::RelayWindowTitle(channel_id);
  return (SignalServingRelay(ChannelSnapshot(channel_id), title.c_str(), kx::SIGNAL_ACK) & 0xFFFF) != 0 ? -1 : 0;
}

int32_t RelayRestarts(int32_t channel_id) {
  const ChannelEntry entry = ChannelSnapshot(channel_id);
  return entry.relay != 0 ? plat::kept_program_restarts(entry.relay) : 0;
}

void ResetChannelsForTests() {
  std::lock_guard lock(g_channels_mutex);
  for (auto& entry : g_channels) {
    if (entry.relay != 0) plat::process_watch_close(plat::kept_program_release(entry.relay));
    CloseEndpoints(entry);
    entry = {};
  }
}

}  // namespace kxlib
