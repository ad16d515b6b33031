// SPDX-License-Identifier: MIT
// Receiving: take one forwarded message from a channel's library inbox, hand
// its body (and the sender's record) to the caller, acknowledge the relay and
// confirm delivery where the sender asked for it.
#pragma once

#include <cstdint>

#include "kxcall.h"
#include "message_limits.h"

namespace kxlib {

// The sender record's layout and the body limits are public: the header that
// applications see says the same as the one the programs share.
static_assert(kx::kRecvInfoTimeWidth == KX_RECVINFO_TIME && kx::kRecvInfoIpWidth == KX_RECVINFO_IP &&
              kx::kRecvInfoHostNameWidth == KX_RECVINFO_HOSTNAME && kx::kRecvInfoSize == KX_RECVINFO_SIZE);
static_assert(kx::kRecvInfoSize == 66);
static_assert(kx::kLocalBodyMax == KX_BODY_MAX_LOCAL && kx::kRemoteBodyMax == KX_BODY_MAX_REMOTE);

// Reads one message of an open channel into buffer (length bytes, first set
// wholly to fill). record, when not null, receives the sender's time, IP text
// and host name, each padded with fill. Returns the body length delivered,
// 0 when nothing was delivered, -1 on failure.
int32_t ReceiveMessage(int32_t channel_id, char* buffer, int32_t length, char fill, char* record);

}  // namespace kxlib
