// SPDX-License-Identifier: MIT
// The message envelope, the per-thread send buffers and the sender's
// identity (host name and address text), looked up once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "message_limits.h"  // kLocalBodyMax, kRemoteBodyMax

namespace kxlib {

// One fixed-width field of the envelope.
struct EnvelopeField {
  int32_t offset;
  int32_t width;
};

// Texts end with a zero inside their field; integers are little-endian.
inline constexpr EnvelopeField kTimeField{0, 9};             // "hh:mm:ss"
inline constexpr EnvelopeField kIpField{9, 16};              // dotted IPv4 text
inline constexpr EnvelopeField kHostNameField{25, 40};       // at most 39 characters
inline constexpr EnvelopeField kReservedField{65, 3};        // always zero
inline constexpr EnvelopeField kConfirmChannelField{68, 4};  // -1: no confirmation wanted
inline constexpr EnvelopeField kSenderOsKindField{72, 4};    // written by confirmed sends
inline constexpr int32_t kEnvelopeSize = 76;

inline constexpr int32_t kSendBufferSize = kEnvelopeSize + kx::kLocalBodyMax;

constexpr int32_t FieldEnd(EnvelopeField field) { return field.offset + field.width; }
static_assert(FieldEnd(kTimeField) == kIpField.offset);
static_assert(FieldEnd(kIpField) == kHostNameField.offset);
static_assert(FieldEnd(kHostNameField) == kReservedField.offset);
static_assert(FieldEnd(kReservedField) == kConfirmChannelField.offset);
static_assert(FieldEnd(kConfirmChannelField) == kSenderOsKindField.offset);
static_assert(FieldEnd(kSenderOsKindField) == kEnvelopeSize);

// Writes a 32-bit integer little-endian at the start of at (4 bytes).
void StoreInt32(std::span<std::byte> at, int32_t value);

// Reads a 32-bit little-endian integer from the start of at (4 bytes).
int32_t LoadInt32(std::span<const std::byte> at);

// The calling thread's send buffer: every message a thread sends is
// assembled in a buffer of its own, so that sends of several threads never
// share a byte. Made (zeroed) at the thread's first use.
std::span<std::byte, kSendBufferSize> SendBuffer();

// The bytes of one envelope field inside the calling thread's send buffer.
std::span<std::byte> SendBufferField(EnvelopeField field);

// True once the calling thread's send buffer carries the identity, which is
// looked up once per process (by whichever thread sends first).
bool IdentityFilled();

// Looks up IP and HostName from this machine's host name and address unless
// this process has done so already (a lookup that fails leaves its field
// zero), then zeroes the calling thread's send buffer and copies them in.
void FillIdentity();

// SenderOsKind of every send: the process's OsKind as of its last confirmed
// send (0 before any). NoteConfirmedSend records it for all threads' sends.
int32_t SenderOsKind();
void NoteConfirmedSend(int32_t os_kind);

// Copies this machine's host name into area, cut to capacity characters.
// capacity: in, the most characters wanted (at most area.size()); out, the
// length copied. Returns 0, or -2 when the name is unavailable or does not fit
// 40 bytes with its zero, -3 when it is empty.
int32_t GetHostNameText(std::span<char> area, int32_t& capacity);

// Copies the dotted text of the first IPv4 address of this machine's host name
// into area, cut to capacity; capacity in and length out as above (0 when the
// name resolves to no address). Returns 0, -1 when the host name is
// unavailable, -3 when it does not resolve.
int32_t GetAddressText(std::span<char> area, int32_t& capacity);

// Returns the calling thread's send buffer, the identity and SenderOsKind to
// their state at load time (other threads look the identity up again at their
// next send). For tests, which need a fresh process state in every case.
void ResetSendStateForTests();

}  // namespace kxlib
