/* libkxcall: send messages to numbered channels (1..255) on this machine or
 * another one, and turn relay notifications back into channel IDs.
 * C linkage; every result is a 32-bit signed integer, -1 meaning failure.
 * The library keeps no pointer passed to it after a call returns; a process
 * calls it from one thread at a time. */
#ifndef KXCALL_H
#define KXCALL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif
