// SPDX-License-Identifier: MIT
// How long a message body may be, and the widths of the sender record that a
// receiver gets. kxcall.h publishes the same values to applications; the
// library checks at compile time that both agree.
#pragma once

#include <cstdint>

namespace kx {

inline constexpr int32_t kLocalBodyMax = 60000;  // body to this machine
inline constexpr int32_t kRemoteBodyMax = 320;   // body to another machine

// The received record: three fields in this order, each padded with the
// caller's fill character and without a terminating zero.
inline constexpr int32_t kRecvInfoTimeWidth = 9;       // send time hh:mm:ss
inline constexpr int32_t kRecvInfoIpWidth = 16;        // sender's dotted IPv4 text
inline constexpr int32_t kRecvInfoHostNameWidth = 41;  // sender's host name
inline constexpr int32_t kRecvInfoSize = kRecvInfoTimeWidth + kRecvInfoIpWidth + kRecvInfoHostNameWidth;

}  // namespace kx
