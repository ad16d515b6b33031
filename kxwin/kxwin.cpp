// SPDX-License-Identifier: MIT
// The C API over the platform's windows: argument checks here, the work in
// the platform layer.
#include "kxwin.h"

#include "name_rules.h"
#include "platform.h"
#include "signal_codes.h"

#include <cstring>

// Turns C calls into platform window calls and their outcomes into plain integers, holding no
// state of its own. A message enters through KXWinSend or KXWinPost, is copied out field by field
// by KXWinTake and, if sent, is answered through KXWinReply, which needs its reply_slot unchanged.
// KXWinTakeNotification is a filter built on those last two. The assertions stop the build when a
// public constant differs from the platform's.
static_assert(KXWIN_RBUTTONDOWN == plat::kMsgRButtonDown);
static_assert(KXWIN_RBUTTONUP == plat::kMsgRButtonUp);
static_assert(KXWIN_TITLE_MAX == plat::kWindowTitleMax);

namespace {

bool title_acceptable(const char* title) {
  // The terminating null is not counted: 64 bytes pass, 65 do not.
  return title == nullptr || std::strlen(title) <= KXWIN_TITLE_MAX;
}

const char* or_empty(const char* title) { return title ? title : ""; }

int32_t result(bool ok) { return ok ? 0 : -1; }

}  // namespace

extern "C" {

int32_t KXWinCreate(const char* title) {
  if (!title_acceptable(title)) return 0;
  return plat::window_create(or_empty(title));
}

int32_t KXWinDestroy(int32_t window) {
  if (window <= 0) return -1;
  return result(plat::window_destroy(window));
}

int32_t KXWinSetTitle(int32_t window, const char* title) {
  if (window <= 0 || !title_acceptable(title)) return -1;
  return result(plat::window_set_title(window, or_empty(title)));
}

int32_t KXWinDescriptor(int32_t window) {
  if (window <= 0) return -1;
  return plat::window_descriptor(window);
}

int32_t KXWinTake(int32_t window, KXWinMessage* message) {
  if (window <= 0 || message == nullptr) return -1;
  plat::WindowMessage taken{};
  int32_t failure = 0;
  // The platform returns false both for an empty queue and for an error; only the timeout code
  // means that nothing waits, so every other failure becomes -1.
  if (!plat::window_take(window, &taken, &failure)) return failure == plat::kErrorSemTimeout ? 0 : -1;
  message->message = static_cast<int32_t>(taken.message);
  message->wparam = static_cast<int32_t>(taken.wparam);
  message->lparam = taken.lparam;
  message->sent = taken.sent ? 1 : 0;
  message->reply_slot = taken.reply_slot;
  return 1;
}

int32_t KXWinReply(int32_t window, const KXWinMessage* message,
                                                          int32_t answer) {
  if (window <= 0 || message == nullptr) return -1;
  const plat::WindowMessage taken{static_cast<uint32_t>(message->message),
                                  static_cast<uint32_t>(message->wparam), message->lparam,
                                  message->sent != 0, message->reply_slot};
  plat::window_reply(window, taken, answer);
  return 0;
}

int32_t KXWinFind(const char* title) {
  // Unlike in KXWinCreate, a null title is refused here and not turned into an empty one.
  if (title == nullptr || !title_acceptable(title)) return 0;
  return plat::window_find(title);
}

int32_t KXWinSend(int32_t window, int32_t message, int32_t wparam,
                                                         int32_t lparam, int32_t* answer) {
  if (window <= 0) return -1;
  int32_t got = 0;
  if (!plat::window_send(window, static_cast<uint32_t>(message), static_cast<uint32_t>(wparam),
                         lparam, &got)) {
    return -1;
  }
  // Written only on success, so a failed send leaves the caller's variable as it was.
  if (answer) *answer = got;
  return 0;
}

int32_t KXWinPost(int32_t window, int32_t message, int32_t wparam,
                                                         int32_t lparam) {
  if (window <= 0) return -1;
  return result(plat::window_post(window, static_cast<uint32_t>(message),
                                  static_cast<uint32_t>(wparam), lparam));
}

int32_t KXWinOwnerDescriptor(int32_t window) {
  if (window <= 0) return -1;
  const pid_t owner = plat::window_owner_pid(window);
  return owner < 0 ? -1 : plat::process_watch(owner);
}

int32_t KXWinTakeNotification(int32_t window, int32_t* x, int32_t* y) {
  if (window <= 0 || x == nullptr || y == nullptr) return -1;
  // Every message taken counts, skipped or not: with 64 others ahead of a notification, this call
  // returns 0 and the next one returns 1.
  for (int taken = 0; taken < KXWIN_TAKE_MAX; ++taken) {
    KXWinMessage message;
    const int32_t result = KXWinTake(window, &message);
    if (result != 1) return result;
    // Answered before the filters below, so that a sender is released even when its message is
    // dropped.
    if (message.sent) KXWinReply(window, &message, 0);
    if (message.message != KXWIN_RBUTTONDOWN) continue;
    // For example, lparam 0xFFCEFFF6 gives x -10 and y -50.
    const kx::EventPoint point = kx::DecodeEventPoint(message.lparam);
    if (!kx::IsSignal(point)) continue;
    *x = point.x;
    *y = point.y;
    return 1;
  }
  return 0;
}

int32_t KXWinRecvVerified(int32_t channel_id) {
  // Checked first, so that a bad channel gives -1 and not the 0 of an unverified message.
  if (!kx::ChannelInRange(channel_id)) return -1;
  return plat::received_verified(channel_id) ? 1 : 0;
}

}  // extern "C"
