// SPDX-License-Identifier: MIT
// What a process that is not the facility can do with a channel's names: the
// raw abstract socket calls of an intruder, without the platform's code, so
// that a test sees what the kernel lets anyone do with PelmR005 or PelmS005.
#pragma once

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace kxtest {

// The abstract address of a local inbox, as the platform names it
// ("kx-mailslot/" and the name in lower case).
sockaddr_un InboxAddress(const std::string& name, socklen_t* length);

// Binds a SOCK_SEQPACKET socket to an inbox's name, as a process that wants
// to take the inbox over would, and closes it again: 0 when the bind
// succeeded (the name was free), else the errno of the bind.
int TryBindInbox(const std::string& name);

// Connects to an inbox by its name: 0 and a connected descriptor in *fd,
// or the errno of the connection (*fd -1). Non-blocking.
int TryConnectInbox(const std::string& name, int* fd);

// A message as the relay forwards it into a library inbox: 76 bytes of
// sender record (empty fields, no confirmation asked for), then the body.
std::string ForwardedEnvelope(const std::string& body);

// Connects to an inbox and sends one forwarded envelope of body on the
// connection: 0 when the kernel took it, else the errno of the connection or
// of the send.
int TryForgeInto(const std::string& name, const std::string& body);

// Drops this process's root rights for good: supplementary groups, group
// and user IDs all become uid/gid. False when any step failed.
bool BecomeUser(uid_t uid, gid_t gid);

// The uid and gid of user "nobody" (65534 where the passwd file has none).
uid_t NobodyUid();
gid_t NobodyGid();

}  // namespace kxtest
