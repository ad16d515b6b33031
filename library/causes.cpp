// SPDX-License-Identifier: MIT
#include "causes.h"

#include <cerrno>

namespace kxlib {
namespace {

// Goes in the done column of rows whose call fails before it has changed anything.
constexpr std::string_view kNothing = "nothing";
// Shared by the three signal causes as receives and KXConvID meet them; KXEnd has rows of its own
// for these, since there the outcome concerns the channel.
constexpr std::string_view kReported = "a receive delivered the body; KXConvID returned the channel ID";

// One per thread, so no lock is needed, but a cause recorded on a helper thread never reaches the
// caller's.
thread_local Cause g_cause = Cause::kNone;

}  // namespace

// The order is that of docs/library.md's table.
const std::array<CauseRow, 23> kCauseTable = {{
    {Cause::kRefusedArgument, EINVAL, "EINVAL", kWithArguments, kNothing},
    {Cause::kEmptyHost, EINVAL, "EINVAL", kSends, kNothing},
    {Cause::kNoSuchWindow, EINVAL, "EINVAL", kKXInit, kNothing},
    {Cause::kOpenHere, EEXIST, "EEXIST", kKXInit, kNothing},
    {Cause::kBusy, EBUSY, "EBUSY", kKXInit | kKXEnd, kNothing},
    {Cause::kHeldElsewhere, EADDRINUSE, "EADDRINUSE", kKXInit, kNothing},
    {Cause::kRelayMissing, ENOENT, "ENOENT", kKXInit, kNothing},
    {Cause::kRelayNotExecutable, EACCES, "EACCES", kKXInit, kNothing},
    {Cause::kRelayEndedEarly, ECHILD, "ECHILD", kKXInit, kNothing},
    {Cause::kRelayNotReady, ETIMEDOUT, "ETIMEDOUT", kKXInit, kNothing},
    {Cause::kTooLarge, EMSGSIZE, "EMSGSIZE", kSends, kNothing},
    {Cause::kNoRelayInbox, ENOENT, "ENOENT", kSends, kNothing},
    {Cause::kInboxFull, EAGAIN, "EAGAIN", kSends, kNothing},
    {Cause::kHostUnreachable, EHOSTUNREACH, "EHOSTUNREACH", kSends, kNothing},
    {Cause::kNotOpen, EBADF, "EBADF", kReceives, kNothing},
    {Cause::kNoEnvelope, EBADMSG, "EBADMSG", kReceives, "the message was taken and dropped"},
    {Cause::kNoRelay, ESRCH, "ESRCH", kReceives | kKXConvID, kReported},
    {Cause::kNoRelay, ESRCH, "ESRCH", kKXEnd, "the channel was closed, when it was open here"},
    {Cause::kNoAnswer, ETIMEDOUT, "ETIMEDOUT", kReceives | kKXConvID, kReported},
    {Cause::kNoAnswer, ETIMEDOUT, "ETIMEDOUT", kKXEnd, "nothing: the channel stays open"},
    {Cause::kNotARelay, EPROTO, "EPROTO", kReceives | kKXConvID, kReported},
    {Cause::kNotARelay, EPROTO, "EPROTO", kKXEnd, "nothing: the channel stays open"},
    {Cause::kSystem, EIO, "EIO", kWithArguments, "any part of its work"},
}};

// The first row with the cause decides and its exports are not looked at, so rows that repeat a
// cause must agree: both kNoAnswer rows give ETIMEDOUT.
int ErrnoOf(Cause cause) {
  // kNone has no row and would otherwise come out as EIO.
  if (cause == Cause::kNone) return 0;
  for (const CauseRow& row : kCauseTable) {
    if (row.cause == cause) return row.errno_value;
  }
  // Reached only by a cause without a row; kSystem finds EIO in its own.
  return EIO;
}

// Accepts kNone too, which CauseKept needs to restore a state with nothing recorded.
void SetCause(Cause cause) { g_cause = cause; }

// Reading leaves the cause in place, so it outlasts the call until it is replaced or cleared.
Cause RecordedCause() { return g_cause; }

// SignalServingRelay also needs this when a retry succeeds, to drop the kNoRelay of its earlier
// attempt.
void ClearCause() { g_cause = Cause::kNone; }

}  // namespace kxlib
