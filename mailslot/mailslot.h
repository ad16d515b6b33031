// SPDX-License-Identifier: MIT
// The mailslot operations that the library and the relay share.
//
// Errors by value: every operation returns a 32-bit signed result, negative
// when it fails, and takes a last, optional out-parameter `error`. A failure
// stores there the platform error number that made it fail (plat::kError...,
// platform.h): plat::kErrorInvalidParameter for arguments refused before any
// attempt, else the error of the platform call that failed; a success stores
// 0. Callers take a failure's reason from there, never from the platform's
// last error. The negative results themselves stay as documented with each
// operation: kMailslotFailed, kMailslotBusy, or for MailslotRead the negated
// platform error.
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

// The result of a failing operation, MailslotRead excepted; its reason is
// in the operation's error out-parameter.
inline constexpr int32_t kMailslotFailed = -1;

// Creates the inbox of an endpoint name on this machine, reads never waiting.
// Returns its handle (> 0) or kMailslotFailed (the name exists:
// plat::kErrorAlreadyExists; it does not fit: plat::kErrorInvalidParameter).
// Library inboxes (PelmS...) take messages only from this machine's relays:
// they are created local-only, and the network service refuses them.
int32_t MailslotCreate(const char* name, int32_t* error = nullptr);

// Closes an inbox. 0 when closed, kMailslotFailed otherwise
// (plat::kErrorInvalidHandle for an unknown handle).
int32_t MailslotClose(int32_t handle, int32_t* error = nullptr);

// Writes one message to a path, opening it in up to 10 attempts with 200 ms of
// sleep after each failed one. The host is looked up once per write, and the
// write with its lookup lasts at most about those 2 seconds. Length 0: data is a zero-terminated text and
// the message is its characters. Returns the bytes written or
// kMailslotFailed, with the error of the last attempt (plat::kErrorFileNotFound
// no such inbox, plat::kErrorBusy its queue stayed full, plat::kErrorBadNetPath
// the host does not resolve ...); a null data pointer or a negative length
// gives kMailslotFailed at once, before any attempt.
int32_t MailslotWrite(const char* path, const void* data, int32_t length, int32_t* error = nullptr);

// MailslotWrite to the local path of an endpoint name; kMailslotFailed at
// once when the path does not fit its buffer.
int32_t MailslotWriteLocal(const char* name, const void* data, int32_t length, int32_t* error = nullptr);

// The result of MailslotTryWriteLocal when the inbox exists but its queue is
// full (plat::kErrorBusy): its reader is busy, and the message may be
// written again later.
inline constexpr int32_t kMailslotBusy = -170;

// One attempt at MailslotWriteLocal, with neither retries nor sleep. Returns
// the bytes written, kMailslotBusy when the inbox's queue is full, or
// kMailslotFailed (no such inbox, or any other failure). The connection to
// the inbox is kept for the next write there, which its reader then takes
// with one receive.
int32_t MailslotTryWriteLocal(const char* name, const void* data, int32_t length, int32_t* error = nullptr);

// MailslotWrite to the remote path of a host and an endpoint name;
// kMailslotFailed at once when the path does not fit its buffer.
int32_t MailslotWriteRemote(const char* host, const char* name, const void* data, int32_t length,
                            int32_t* error = nullptr);

// MailslotWriteRemote with one attempt at opening and no sleep, whose host
// lookup the caller does not wait for: a host that needs the resolver is
// looked up, and written to, by a detached helper process within the 2 s of
// any write, and when it does not resolve in time the message goes to
// fallback instead (a dotted address of another machine; nullptr: none).
// Returns the bytes written or handed off, or kMailslotFailed at once when
// the path does not open.
int32_t MailslotWriteRemoteDetached(const char* host, const char* fallback, const char* name, const void* data,
                                    int32_t length, int32_t* error = nullptr);

// Reads the oldest waiting message without waiting. Returns its byte count,
// 0 when nothing waits (no failure: error 0), or the negated platform error
// (-plat::kErrorInsufficientBuffer: the message was larger than the capacity
// and has been removed; -plat::kErrorInvalidHandle: an unknown handle).
int32_t MailslotRead(int32_t handle, void* buffer, int32_t capacity, int32_t* error = nullptr);
