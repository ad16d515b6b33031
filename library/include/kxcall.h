// SPDX-License-Identifier: MIT
/* libkxcall: send messages to numbered channels (1..255) on this machine or
 * another one, and turn relay notifications back into channel IDs.
 * C linkage; every result is a 32-bit signed integer, -1 meaning failure.
 * A call that fails sets errno to its cause (the table of kxcall(3)); a call
 * that succeeds leaves errno as it was. No call waits without a limit.
 * The library keeps no pointer passed to it after a call returns. Every
 * function may be called from any thread at any time (docs/library.md,
 * "Threads", says what concurrent callers get). */
#ifndef KXCALL_H
#define KXCALL_H

#include <stdint.h>

#include "kxversion.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a channel (1..255) of this machine for window, whose relay polls
 * every interval ms and notifies window of each message. 0 or -1. */
int32_t KXInit(int32_t channel_id, int32_t window, int32_t interval);

/* Ends the relay of a channel and closes the channel in this process. 0 or -1. */
int32_t KXEnd(int32_t channel_id);

/* Closes every channel this process has open, in rising order. */
void KXEndAll(void);

/* The longest body of a message: to a channel of this machine, and to one
 * of another machine. */
enum {
  KX_BODY_MAX_LOCAL = 60000,
  KX_BODY_MAX_REMOTE = 320
};

/* Sends length bytes of data (length 0: the zero-terminated text at data,
 * without its zero) to a channel; host NULL means this machine. 0 or -1. */
int32_t KXSendData(const char* host, int32_t channel_id, const void* data, int32_t length);

/* As KXSendData, and asks the receiver to confirm delivery to confirm_channel
 * on the sender's machine. Returns once the message is written: 0 or -1. */
int32_t KXSendDataSync(const char* host, int32_t channel_id, const void* data, int32_t length,
                       int32_t confirm_channel);

/* Channel ID of a notification at (x, y), both negative, and acknowledges it to
 * the channel's relay; -1 when x or y is not negative. */
int32_t KXConvID(int32_t x, int32_t y);

/* The sender record of KXRecvDataInfo: three fields in this order, each
 * padded with the fill character, without terminating zeros. */
enum {
  KX_RECVINFO_TIME = 9,      /* send time hh:mm:ss */
  KX_RECVINFO_IP = 16,       /* sender's dotted IPv4 text */
  KX_RECVINFO_HOSTNAME = 41, /* sender's host name */
  KX_RECVINFO_SIZE = KX_RECVINFO_TIME + KX_RECVINFO_IP + KX_RECVINFO_HOSTNAME
};

/* Takes one message of an open channel: fills buffer (length bytes) with
 * *fill, copies the body to its start, cut to length, and returns the number
 * of bytes copied (the rest of a longer body is lost); 0 when no message
 * waited (or its body was empty), -1 on failure. */
int32_t KXRecvData(int32_t channel_id, char* buffer, int32_t length, const char* fill);

/* As KXRecvData, and fills the KX_RECVINFO_SIZE-byte record info with the
 * sender's time, IP text and host name. */
int32_t KXRecvDataInfo(int32_t channel_id, char* buffer, int32_t length, const char* fill,
                       char* info);

#ifdef __cplusplus
}
#endif

#endif
