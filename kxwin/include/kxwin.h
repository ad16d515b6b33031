// SPDX-License-Identifier: MIT
/* The window C API: lets a program of any toolkit (GTK, Qt, none) own a
 * window that other processes of the same user find by its title, and take
 * the messages sent or posted to it. The program watches the window's
 * descriptor with its own event loop (poll, GLib, ...): it is readable,
 * level-triggered, while a message waits.
 *
 * Every function has C linkage and takes and returns 32-bit integers.
 * Handles are positive; 0 means "no window". Calls for a window are made from
 * the thread that created it; finding, sending and posting from any thread. */
#ifndef KXWIN_H
#define KXWIN_H

#include <stdint.h>

#include "kxversion.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden symbols; these are its exports. */
#pragma GCC visibility push(default)

/* Message numbers the facility uses: a notification (posted) and a signal
 * (sent). */
enum {
  KXWIN_RBUTTONDOWN = 0x0204,
  KXWIN_RBUTTONUP = 0x0205,
  KXWIN_TITLE_MAX = 64, /* longest title in bytes */
  KXWIN_TAKE_MAX = 64   /* messages one KXWinTakeNotification takes at most */
};

/* One message taken from a window. */
typedef struct KXWinMessage {
  int32_t message;
  int32_t wparam;
  int32_t lparam; /* X in the low 16 bits, Y in the high 16 bits */
  int32_t sent;   /* 1: the sender waits for KXWinReply */
  int32_t reply_slot; /* which sender to answer; leave it as taken */
} KXWinMessage;

/* Creates a window with a title (NULL or "" for none). Returns its handle,
 * or 0 when the title is longer than KXWIN_TITLE_MAX or no window can be
 * made. */
int32_t KXWinCreate(const char* title);

/* Destroys a window of this process; senders still waiting get the answer
 * 0. Returns 0, or -1 for a handle that is not one of ours. */
int32_t KXWinDestroy(int32_t window);

/* Changes the title of a window of this process. Returns 0, or -1. */
int32_t KXWinSetTitle(int32_t window, const char* title);

/* The descriptor to watch for input (POLLIN); -1 for a handle that is not
 * ours. Do not read it or close it: take messages with KXWinTake. */
int32_t KXWinDescriptor(int32_t window);

/* Takes the next waiting message without waiting. Returns 1 with *message
 * filled, 0 when none waits, -1 on a bad argument. A sent message taken
 * earlier and not answered yet is answered 0 first. */
int32_t KXWinTake(int32_t window, KXWinMessage* message);

/* Answers a sent message taken with KXWinTake; the sender's KXWinSend
 * returns with this answer. Returns 0, or -1 on a bad argument. Answering a
 * posted or an already answered message does nothing. */
int32_t KXWinReply(int32_t window, const KXWinMessage* message, int32_t answer);

/* Finds the first window of this user with exactly this title: the one with
 * the lowest handle when several match. Returns its handle, or 0. */
int32_t KXWinFind(const char* title);

/* Sends a message and waits until the window answers. Returns 0 with the
 * answer in *answer (may be NULL), or -1 when no such window exists or it
 * belongs to another user. The answer is 0 when the window's process ends
 * or destroys the window before it answers. */
int32_t KXWinSend(int32_t window, int32_t message, int32_t wparam, int32_t lparam,
                  int32_t* answer);

/* Posts a message without waiting. Returns 0, or -1 when no such window
 * exists, it belongs to another user, or its queue is full. */
int32_t KXWinPost(int32_t window, int32_t message, int32_t wparam, int32_t lparam);

/* A process descriptor of the process that owns window (any window of this
 * user, found with KXWinFind): it becomes readable (POLLIN) once that process
 * has ended, and names that process only, never a later one with the same
 * id. The caller owns it and closes it with close(). -1 when no window of
 * this user has that handle, its process has ended already, or the system
 * has no process descriptors. With the relay window of a channel
 * (KXWinFind("PelmW005") for channel 5) it tells an application that the
 * channel's relay has ended, without waiting for a message. */
int32_t KXWinOwnerDescriptor(int32_t window);

/* Takes waiting messages until the next notification of a channel's relay
 * (KXWIN_RBUTTONDOWN at negative coordinates) and returns its coordinates,
 * sign-extended from the halves of lparam: 1 with *x and *y set, 0 when none
 * waits, -1 on a bad argument. Sent messages on the way are answered 0 and,
 * like any other message that is not a notification, dropped; at most
 * KXWIN_TAKE_MAX of them per call, so that a call never runs long (the
 * descriptor stays readable while more wait). KXConvID(*x, *y) then gives the
 * channel and acknowledges the notification to its relay:
 *
 *   int32_t x, y;
 *   while (KXWinTakeNotification(window, &x, &y) == 1)
 *     if (KXConvID(x, y) == 7) ... read one message of channel 7 ... */
int32_t KXWinTakeNotification(int32_t window, int32_t* x, int32_t* y);

/* 1 when the message that the calling thread received last on channel_id
 * (KXRecvData, KXRecvDataInfo of libkxcall) reached this machine through
 * its keyed mailslot service with a tag that verified: its sender record
 * was stamped by the sending machine's service, not by the sender's
 * application. 0 otherwise: no message received yet on that channel by this
 * thread, every message from this machine, and every message on an unkeyed
 * LAN or taken in transition mode. -1 for a channel out of range (1 to 255).
 * Read it after the receive and before the next one on the channel:
 *
 *   if (KXRecvDataInfo(7, buffer, sizeof buffer, " ", info) > 0 &&
 *       KXWinRecvVerified(7) == 1) ... the record in info is trustworthy ... */
int32_t KXWinRecvVerified(int32_t channel_id);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* KXWIN_H */
