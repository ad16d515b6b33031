// SPDX-License-Identifier: MIT
// The channel table: which channels this process has open, with the window
// each relay notifies and the library inbox the relay forwards into. Opening
// a channel starts its relay; the first opening also fixes OsKind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "name_rules.h"

namespace kxlib {

// One entry of the table; window 0 means free.
struct ChannelEntry {
  int32_t window = 0;
  int32_t inbox = 0;  // the library inbox, read here (a private inbox)
  // An opening or closing of this channel is under way in some thread: the
  // entry is taken, and nobody else opens or closes it meanwhile.
  bool busy = false;
  // What the application holds for as long as the channel is open, so that
  // the channel outlives its relay: the relay, kept running (0: none), the
  // relay inbox, the library inbox's writing side and the library inbox's
  // name, taken so that nobody else can make an inbox of it.
  int32_t relay = 0;
  int relay_inbox = -1;
  int custody_send = -1;
  int custody_take = -1;
  int library_writer = -1;
  int library_name = -1;
};

// The entry of a channel ID (1..255); the ID must be in range. Not guarded:
// for tests of one thread, which set up and look at entries directly.
ChannelEntry& Channel(int32_t channel_id);

// A copy of a channel's entry, taken under the table's lock.
ChannelEntry ChannelSnapshot(int32_t channel_id);

// Room for the relay command line: its longest form has 56 characters.
inline constexpr std::size_t kCommandLineSize = 64;

// Builds the relay command line for a channel into a zeroed area:
// "KX.EXE 0,0,<window>,<id>,<interval>,PelmS<id>,PelmR<id>".
void BuildRelayCommandLine(int32_t channel_id, int32_t window, int32_t interval,
                           std::span<char, kCommandLineSize> out);

// OsKind that an "OS" value gives: 2 when it contains "NT" (letter case
// matters), 1 otherwise, also when absent.
int32_t OsKindFromValue(std::optional<std::string_view> value);

// Opens a channel: creates its library inbox and its relay inbox, records
// the window, starts the relay with both and keeps it running: a relay that
// dies is started again with the same endpoints. 0 opened, -1 failed (the entry is then as before, or free). The
// table's lock is held only to take and to fill the entry, never while the
// relay starts: openings of other channels go on meanwhile, and another
// opening or closing of the same channel fails at once.
int32_t OpenChannel(int32_t channel_id, int32_t window, int32_t interval);

// Ends a channel's relay (once it has ended) and closes its inboxes. 0 or -1.
int32_t CloseChannel(int32_t channel_id);

// Closes every open channel, in rising order of ID.
void CloseAllChannels();

// How long a relay that died may take until its successor serves.
inline constexpr int kRelayReplacedWithinMs = 5000;

// Acknowledges to the relay that serves a channel: when its relay has just
// died and the channel is open here, to the successor, once it is ready.
// 0 when a relay took it, else -1 with the cause of SendSignal.
int32_t AckServingRelay(int32_t channel_id);

// How many times the relay of an open channel was started again; 0 for a
// channel not open here.
int32_t RelayRestarts(int32_t channel_id);

// Empties the table, for tests that need a fresh process state.
void ResetChannelsForTests();

}  // namespace kxlib
