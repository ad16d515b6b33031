// SPDX-License-Identifier: MIT
// The mailslot operations that the library and the relay share. Results are 32-bit signed integers; failures are told by the result
// alone and leave no error state behind.
#pragma once

#include <cstdint>

#include "endpoint_names.h"  // the endpoint names of a channel

// Mailslot paths of an endpoint name: this machine, and a named host.
inline constexpr char kLocalPathFormat[] = "\\\\.\\mailslot\\%s";
inline constexpr char kRemotePathFormat[] = "\\\\%s\\mailslot\\%s";

// Path buffers, terminating zero included. A remote path with an 8-character
// endpoint name leaves room for a host of at most 107 characters.
inline constexpr int32_t kCreatePathBufferSize = 256;
inline constexpr int32_t kWritePathBufferSize = 128;

// Opening a path for writing: attempts, and the sleep after each failed one.
inline constexpr int32_t kWriteOpenAttempts = 10;
inline constexpr uint32_t kWriteOpenRetryMs = 200;

// Creates the inbox of an endpoint name on this machine, reads never waiting.
// Returns its handle (> 0) or -1 (the name exists, or it does not fit).
// Library inboxes (PelmS...) take messages only from this machine's relays:
// they are created local-only, and the network service refuses them.
int32_t MailslotCreate(const char* name);

// Closes an inbox. 0 when closed, -1 otherwise.
int32_t MailslotClose(int32_t handle);

// Writes one message to a path, opening it in up to 10 attempts with 200 ms of
// sleep after each failed one. The host is looked up once per write, and the
// write with its lookup lasts at most about those 2 seconds. Length 0: data is a zero-terminated text and
// the message is its characters. Returns the bytes written or -1; a null data
// pointer or a negative length gives -1 at once, before any attempt.
int32_t MailslotWrite(const char* path, const void* data, int32_t length);

// MailslotWrite to the local path of an endpoint name; -1 at once when the
// path does not fit its buffer.
int32_t MailslotWriteLocal(const char* name, const void* data, int32_t length);

// The result of MailslotTryWriteLocal when the inbox exists but its queue is
// full: its reader is busy, and the message may be written again later.
inline constexpr int32_t kMailslotBusy = -170;

// One attempt at MailslotWriteLocal, with neither retries nor sleep. Returns
// the bytes written, kMailslotBusy when the inbox's queue is full, or -1 (no
// such inbox, or any other failure). The connection to the inbox is kept for
// the next write there, which its reader then takes with one receive.
int32_t MailslotTryWriteLocal(const char* name, const void* data, int32_t length);

// MailslotWrite to the remote path of a host and an endpoint name; -1 at once
// when the path does not fit its buffer.
int32_t MailslotWriteRemote(const char* host, const char* name, const void* data, int32_t length);

// MailslotWriteRemote with one attempt at opening and no sleep, whose host
// lookup the caller does not wait for: a host that needs the resolver is
// looked up, and written to, by a detached helper process within the 2 s of
// any write, and when it does not resolve in time the message goes to
// fallback instead (a dotted address of another machine; nullptr: none).
// Returns the bytes written or handed off, or -1 at once when the path does
// not open.
int32_t MailslotWriteRemoteDetached(const char* host, const char* fallback, const char* name, const void* data,
                                    int32_t length);

// Reads the oldest waiting message without waiting. Returns its byte count,
// 0 when nothing waits, or the negated platform error code (-122: the message
// was larger than the capacity and has been removed).
int32_t MailslotRead(int32_t handle, void* buffer, int32_t capacity);
