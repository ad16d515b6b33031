// SPDX-License-Identifier: MIT
// The pieces that the mailslot files share; not part of platform.h.
//
//   mailslot_paths_linux.cpp           paths, inbox addresses, where a path leads
//   mailslot_datagram_linux.cpp        the network datagram's format
//   mailslot_handles_linux.cpp         the handle table: inboxes and writer handles
//   mailslot_local_writer_linux.cpp    writing into an inbox of this machine
//   mailslot_network_writer_linux.cpp  writing to another machine's service
//   mailslot_reader_linux.cpp          reading an inbox
//   mailslot_kept_linux.cpp            connections kept from one message to the next
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform.h"

// What the service's deliveries (service/, a static library of their own)
// take from these files: exported from the platform library under its
// private version node, as platform.h's declarations are.
#define KX_SHARED_WITH_SERVICE __attribute__((visibility("default")))

namespace plat::detail {

// ---------------------------------------------------------------------------
// Paths and addresses (mailslot_paths_linux.cpp)

// A name must fit the length byte of a network datagram.
inline constexpr std::size_t kMailslotNameMax = 255;
inline constexpr std::size_t kMailslotHostMax = 255;

struct ParsedPath {
  std::string_view host;
  std::string_view name;
};

// Splits "\\HOST\mailslot\NAME". The word "mailslot" ignores letter case;
// NAME is the whole rest and may itself contain backslashes.
bool parse_path(const char* path, ParsedPath* out);

// A host and a name as a path would hold them: a host of 1 to 255 bytes
// without a backslash, a name of 1 to 255 bytes.
bool host_and_name_fit(std::string_view host, std::string_view name);

// An inbox's socket address.
struct InboxAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The abstract socket address of an inbox name, or of the mark that makes
// the inbox local-only; letter case folded, so that names ignore it.
KX_SHARED_WITH_SERVICE InboxAddress inbox_address(std::string_view name);
KX_SHARED_WITH_SERVICE InboxAddress local_only_mark_address(std::string_view name);

// Where a host and a name lead, looking the host up at most once. False
// with 53 when the host does not resolve in time.
bool resolve_target(std::string_view host, std::string_view name, int timeout_ms, MailslotTarget* out);

// ---------------------------------------------------------------------------
// The network datagram (mailslot_datagram_linux.cpp)

// Encodes a datagram; the name has 1 to 255 bytes, the data at most
// kMailslotNetworkMax. Returns its length.
std::size_t encode_datagram(std::string_view name, std::span<const std::byte> data,
                            std::span<std::byte, kMailslotDatagramMax> out);

// ---------------------------------------------------------------------------
// Writers

// Connects to an inbox without waiting; the descriptor, or -1 with the last
// error set (2: no such inbox, 170: its queue is full, 31 otherwise).
KX_SHARED_WITH_SERVICE int connect_inbox(const InboxAddress& inbox);

// Sends one message on a connection, waiting at most a second for socket
// memory. False with the last error set (2 when the reader has closed it).
KX_SHARED_WITH_SERVICE bool send_local(int fd, std::span<const std::byte> data);

// One message to another machine's service, or to every machine of the LAN
// segment: at most kMailslotNetworkMax bytes of data (87 otherwise).
bool send_datagram(const MailslotTarget& target, std::span<const std::byte> data);

// Hands a network write to this machine's keyed service (the submission
// socket); false when no keyed service listens, and the write goes to the
// network as ever. *sent: whether the service took it (last error set if not).
bool submit_datagram(const MailslotTarget& target, std::span<const std::byte> data, uint16_t port, bool* sent);

// Forgets the process's submission socket (a helper that closed every
// descriptor it inherited).
void forget_submit_socket();

// The process's one UDP socket for network writes, opened on first use; -1
// with the last error set when it cannot be opened.
int network_socket();

// Sends read the service's port from the environment once; the test seam
// (mailslot_set_loopback_is_remote) has them read it again.
void forget_network_port();

// ---------------------------------------------------------------------------
// The reader (mailslot_reader_linux.cpp)

// Connections accepted and not yet ended by their writers: those whose writer
// has not sent yet, and those kept after their message. The platform's
// writers connect only to send, and few keep their connection, so this only
// fills when many writers stall at once.
inline constexpr std::size_t kPendingMax = 16;

// A connection the reader holds.
struct HeldConnection {
  int fd = -1;
  bool delivered = false;  // a message has been taken from it: its writer keeps it
  pid_t writer = 0;        // the writer's process, once asked (0: not yet)
  // An older connection of the same writer, ended with messages left, that
  // is read to its end before this one (-1: none).
  int behind = -1;
  uint32_t order = 0;  // when it was accepted, counted per inbox
  // Asked to stamp each message with its send time (SO_TIMESTAMPNS), once
  // it has delivered its second: only a kept writer's connection pays that.
  bool stamped = false;
  bool watched = false;  // in the inbox's arrival set
};

// An inbox's listener and the connections its reader holds, oldest first.
struct InboxConnections {
  int listener = -1;
  std::array<HeldConnection, kPendingMax> pending{};
  std::size_t pending_count = 0;
  uint32_t accepted = 0;
  // When set, the only process whose connections the reader takes; those of
  // any other are closed unread and counted.
  pid_t only_from = 0;
  uint32_t refused = 0;
  // The realtime clock, in ns, just before the newest accept that found the
  // backlog empty: every connection waiting there now was made later.
  int64_t backlog_empty_ns = 0;
  // Custody of the held connections (-1: none): both ends of one AF_UNIX
  // SOCK_SEQPACKET socketpair that another process holds too, so that its
  // queue outlives this one. Its newest record carries every held
  // connection, so that a reader started after this process died takes
  // them over (adopt_custody).
  int custody_send = -1;
  int custody_take = -1;
  bool custody_stale = false;  // the held set changed since the newest record
  // The connection whose message a read looked at and hands out, taken off
  // it as the read's last step, once custody is up to date (-1: none).
  int unconsumed = -1;
  // The arrival descriptor (an epoll set of the listener and the held
  // connections), made when a reader first asks for it (-1: not yet).
  int arrival = -1;
  // The newest read looked at the held connections and the backlog and found
  // nothing ready: none of them has ended unseen.
  bool quiet = false;
};

// Takes the oldest waiting message without waiting.
// False with the last error 121 when nothing waits, 122 when the message was
// larger than the buffer (it is removed), 31 on a system failure. Reads of
// all inboxes take turns (the handle table's lock): they share one buffer.
bool read_inbox(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count);

// A descriptor that turns readable when anything arrives: a connection in
// the backlog, or a message (or its writer's end) on a held connection.
// Level-triggered, so an arrival between a read and the sleep is never
// missed. Ended connections are let go first. -1 when it cannot be made.
int arrival_descriptor(InboxConnections& inbox);

// Closes the held connections that their writers have ended, taking nothing.
// True when none is left, so that the listener tells of every new message.
bool let_ended_go(InboxConnections& inbox);

// Closes the listener and every held connection; with custody, lets the
// records go and closes both ends.
void close_inbox(InboxConnections& inbox);

// A custody record: this payload, and the held connections as SCM_RIGHTS.
inline constexpr uint32_t kCustodyMagic = 0x4B584331;  // "KXC1": format 1
struct CustodyRecord {
  uint32_t magic = kCustodyMagic;
  uint32_t count = 0;
};
static_assert(sizeof(CustodyRecord) == 8);

// For a reader starting on an inherited listener and custody pair: holds the
// connections of the newest record (the older ones are let go) as not yet
// delivered, so that they are served before the backlog, and records them
// afresh. False with 31 when the custody queue cannot be read.
bool adopt_custody(InboxConnections& inbox);

// ---------------------------------------------------------------------------
// Kept connections (mailslot_kept_linux.cpp)

// Writes one message into an inbox on a connection kept from the previous
// message there (made when there is none). False with the last error as a
// fresh write reports.
bool write_kept(const InboxAddress& inbox, std::span<const std::byte> data);

}  // namespace plat::detail
