// SPDX-License-Identifier: MIT
// Receiving: take one forwarded message from a channel's library inbox, hand
// its body (and the sender's record) to the caller, acknowledge the relay and
// confirm delivery where the sender asked for it.
#pragma once

#include <cstdint>

#include "kxcall.h"

namespace kx {

// Widths of the sender record's fields (their layout is public).
inline constexpr int32_t kRecvInfoTimeWidth = KX_RECVINFO_TIME;
inline constexpr int32_t kRecvInfoIpWidth = KX_RECVINFO_IP;
inline constexpr int32_t kRecvInfoHostNameWidth = KX_RECVINFO_HOSTNAME;
inline constexpr int32_t kRecvInfoSize = KX_RECVINFO_SIZE;
static_assert(kRecvInfoSize == 66);

// Reads one message of an open channel into buffer (length bytes, first set
// wholly to fill). record, when not null, receives the sender's time, IP text
// and host name, each padded with fill. Returns the body length delivered,
// 0 when nothing was delivered, -1 on failure.
int32_t ReceiveMessage(int32_t channel_id, char* buffer, int32_t length, char fill, char* record);

}  // namespace kx
