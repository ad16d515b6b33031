// SPDX-License-Identifier: MIT
// Why an export failed. The internal operations record a cause where they
// decide that a call fails; the entry points hand its errno value to the
// caller when the call fails and otherwise leave errno as the caller had
// it. The cause is per thread.
//
// kCauseTable is the one list of the causes: which errno each gives, which
// exports meet it and what the failed call had already done. The errno
// tables of docs/library.md and kxcall(3) are checked against it
// (Library.CausesMatchDocs), and errno_table.c exercises every row.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kxlib {

enum class Cause : uint8_t {
  kNone,
  kRefusedArgument,     // channel outside 1..255, window 0, NULL pointer, negative length ...
  kEmptyHost,           // a host text "" names no machine
  kNoSuchWindow,        // KXInit: the window names no window of our user
  kOpenHere,            // KXInit: open in this process already
  kBusy,                // another thread opens or closes the channel
  kHeldElsewhere,       // KXInit: another process holds an inbox of the channel
  kRelayMissing,        // KXInit: no relay program
  kRelayNotExecutable,  // KXInit: a relay program that is not executable
  kRelayEndedEarly,     // KXInit: the relay ended before it was ready
  kRelayNotReady,       // KXInit: the relay was not ready in time
  kTooLarge,            // a body over the limit
  kNoRelayInbox,        // a send found no relay inbox after its retries
  kInboxFull,           // a send found the relay inbox full after its retries
  kHostUnreachable,     // the host does not resolve
  kNotOpen,             // a receive of a channel not open here
  kNoEnvelope,          // a received message shorter than the envelope
  kNoRelay,             // a signal found no relay window, or none that took it
  kNoAnswer,            // a signal was not answered in time
  kNotARelay,           // a window with the relay's title answered non-zero
  kSystem,              // any other failure of the system
};

// The exports, as bits of CauseRow::exports.
enum ExportBit : uint16_t {
  kKXInit = 1u << 0,
  kKXEnd = 1u << 1,
  kKXSendData = 1u << 2,
  kKXSendDataSync = 1u << 3,
  kKXConvID = 1u << 4,
  kKXRecvData = 1u << 5,
  kKXRecvDataInfo = 1u << 6,
  kKXEndAll = 1u << 7,
};
inline constexpr uint16_t kSends = kKXSendData | kKXSendDataSync;
inline constexpr uint16_t kReceives = kKXRecvData | kKXRecvDataInfo;
// Every export that takes an argument.
inline constexpr uint16_t kWithArguments =
    kKXInit | kKXEnd | kSends | kKXConvID | kReceives;
inline constexpr uint16_t kEveryExport = kWithArguments | kKXEndAll;

inline constexpr std::array<std::string_view, 8> kExportNames = {
    "KXInit", "KXEnd", "KXSendData", "KXSendDataSync", "KXConvID", "KXRecvData", "KXRecvDataInfo",
    "KXEndAll"};

// One row: a cause as some exports meet it. A cause has one errno value; it
// has several rows when what was done differs between its exports.
struct CauseRow {
  Cause cause;
  int errno_value;
  std::string_view errno_name;
  uint16_t exports;
  std::string_view done;  // what the failed call had already done
};

extern const std::array<CauseRow, 23> kCauseTable;

// The errno value of a cause (EIO for kSystem, 0 for kNone).
int ErrnoOf(Cause cause);

// Records the cause of the running call's failure; a later one replaces it.
void SetCause(Cause cause);

// The cause recorded since the last ClearCause, or kNone.
Cause RecordedCause();
void ClearCause();

// Keeps the recorded cause across clean-up work whose own failures must
// not replace it (ending a relay after an opening failed).
class CauseKept {
 public:
  CauseKept() : cause_(RecordedCause()) {}
  ~CauseKept() { SetCause(cause_); }
  CauseKept(const CauseKept&) = delete;
  CauseKept& operator=(const CauseKept&) = delete;

 private:
  Cause cause_;
};

}  // namespace kxlib
