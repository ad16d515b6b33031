// SPDX-License-Identifier: MIT
// The seven library calls the sample makes, through a binding made at run
// time: libkxcall is loaded by its file name the first time any of them is
// called, and each export is looked up by name on its own first call and
// kept for later calls. When the file or an export cannot be found, the call
// shows one box with the loader's text and ends the program with
// kExitLibraryUnbound.
//
// Texts cross in the locale's character set as NUL-terminated copies made
// just before the call (toLibraryText), and buffers the library fills are
// read back the same way (fromLibraryText).
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

#include "message_limits.h"

namespace sample {

// File name (the SONAME) by which the library is loaded.
inline constexpr const char* kLibraryFile = KXCALL_SONAME;

// Exit status of a program whose library cannot be bound.
inline constexpr int kExitLibraryUnbound = 3;

// The library's record of the sender: time, IP text and host name, each
// padded with the fill character, without terminating zeros.
inline constexpr int kRecvInfoTime = ::kx::kRecvInfoTimeWidth;
inline constexpr int kRecvInfoIp = ::kx::kRecvInfoIpWidth;
inline constexpr int kRecvInfoHostName = ::kx::kRecvInfoHostNameWidth;
inline constexpr int kRecvInfoSize = ::kx::kRecvInfoSize;

// A text as the library takes it: NUL-terminated bytes in the character set
// of the user's locale. The C locale's ASCII is read as UTF-8, as Qt reads it,
// so that Japanese text survives a bare environment; a character set Qt cannot
// convert falls back to UTF-8 as well. character_set names another one than
// the locale's (for tests).
QByteArray toLibraryText(const QString& text, const char* character_set = nullptr);

// Bytes the library filled, back as text, by the same rule.
QString fromLibraryText(const char* bytes, int size, const char* character_set = nullptr);

// The same for bytes that may have been cut at size in the middle of a
// character (a message longer than the buffer that took it): the whole
// characters before the cut, without the part of the one it split.
QString wholeCharactersOf(const char* bytes, int size, const char* character_set = nullptr);

namespace lib {

int32_t Init(int32_t channel_id, int32_t window, int32_t interval);
int32_t End(int32_t channel_id);
void EndAll();
int32_t ConvID(int32_t x, int32_t y);
// host nullptr: this machine.
int32_t SendData(const char* host, int32_t channel_id, const char* data, int32_t length);
int32_t SendDataSync(const char* host, int32_t channel_id, const char* data, int32_t length,
                     int32_t confirm_channel_id);
// info: kRecvInfoSize bytes.
int32_t RecvDataInfo(int32_t channel_id, char* buffer, int32_t length, const char* fill,
                     char* info);

}  // namespace lib
}  // namespace sample
