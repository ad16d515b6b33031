// SPDX-License-Identifier: MIT
// Sending: frame a body with the envelope in the send buffer and write the
// message to a channel's relay inbox on this machine or another one.
#pragma once

#include <cstdint>

namespace kxlib {

// Longest host text that fits a remote mailslot path.
inline constexpr int32_t kHostTextMax = 107;

// Sends one message. confirm 1 asks for a delivery confirmation on
// confirm_channel (stored as given, with this process's OsKind); confirm 0
// asks for none. host null: this machine. length 0: data is a zero-terminated
// text sent without its zero. Returns 0 when the whole message was written,
// -1 otherwise; arguments that fail their tests change nothing at all.
// data must not be null and host, when given, at most kHostTextMax long:
// the exports refuse those before calling.
// once (a confirmation's): a single attempt at opening the relay inbox,
// without the retries, and a host lookup that the caller does not wait for;
// a host name that does not resolve in time falls back to the dotted address
// fallback (nullptr: none).
int32_t SendToChannel(int32_t confirm, int32_t confirm_channel, const char* host,
                      int32_t channel_id, const void* data, int32_t length, bool once = false,
                      const char* fallback = nullptr);

}  // namespace kxlib
