// SPDX-License-Identifier: MIT
// The local inbox transport's pieces that the mailslot files share
// (mailslot_linux.cpp, mailslot_kept_linux.cpp); not part of platform.h.
#pragma once

#include <cstddef>
#include <span>
#include <sys/socket.h>
#include <sys/un.h>

namespace plat::mailslot_internal {

// Connects to an inbox without waiting; the descriptor, or -1 with the last
// error set (2: no such inbox, 170: its queue is full, 31 otherwise).
int connect_inbox(const sockaddr_un& address, socklen_t length);

// Sends one message on a connection, waiting at most a second for socket
// memory. False with the last error set (2 when the reader has closed it).
bool send_local(int fd, std::span<const std::byte> data);

// Writes one message into the inbox at an address on a connection kept from
// the previous message there (made when there is none). Called under the
// mailslot table's lock. False with the last error as a fresh write reports.
bool write_kept(const sockaddr_un& address, socklen_t length, std::span<const std::byte> data);

}  // namespace plat::mailslot_internal
