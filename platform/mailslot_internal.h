// SPDX-License-Identifier: MIT
// The local inbox transport's pieces that the mailslot files share
// (mailslot_linux.cpp, mailslot_reader_linux.cpp, mailslot_kept_linux.cpp);
// not part of platform.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/socket.h>
#include <sys/un.h>

namespace plat::detail {

// Connects to an inbox without waiting; the descriptor, or -1 with the last
// error set (2: no such inbox, 170: its queue is full, 31 otherwise).
int connect_inbox(const sockaddr_un& address, socklen_t length);

// Sends one message on a connection, waiting at most a second for socket
// memory. False with the last error set (2 when the reader has closed it).
bool send_local(int fd, std::span<const std::byte> data);

// Connections accepted and not yet ended by their writers: those whose writer
// has not sent yet, and those kept after their message. Writers send right
// after connecting and few keep their connection, so this only fills when
// many writers stall at once.
inline constexpr std::size_t kPendingMax = 16;

// An inbox's listener and the connections its reader holds, oldest first.
struct InboxConnections {
  int listener = -1;
  std::array<int, kPendingMax> pending{};
  std::size_t pending_count = 0;
};

// Takes the oldest waiting message without waiting (mailslot_reader_linux.cpp).
// False with the last error 121 when nothing waits, 122 when the message was
// larger than the buffer (it is removed), 31 on a system failure.
bool read_inbox(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count);

// Closes the held connections that their writers have ended, taking nothing.
// True when none is left, so that the listener tells of every new message.
bool let_ended_go(InboxConnections& inbox);

// Closes the listener and every held connection.
void close_inbox(InboxConnections& inbox);

// Writes one message into the inbox at an address on a connection kept from
// the previous message there (made when there is none). Called under the
// mailslot table's lock. False with the last error as a fresh write reports.
bool write_kept(const sockaddr_un& address, socklen_t length, std::span<const std::byte> data);

}  // namespace plat::detail
