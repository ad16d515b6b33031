// SPDX-License-Identifier: MIT
// Datagrams from the network, as the mailslot service receives them: each
// input is a run of datagrams (any bytes) decoded as the service decodes
// them and handed to its delivery in batches, as from one receive (a batch
// ends at 32 datagrams, an empty one, or when time passes), on a clock of
// the harness's own, into
// real inboxes that this process holds and reads back: a relay inbox, a
// library inbox (which only this machine may write to), a one-letter name,
// the longest name, and one that appears only while datagrams wait for it.
// An inbox that exists gets exactly the data addressed to it, in order; the
// library inbox never gets anything; the late inbox gets, in order, part of
// what waited; once the patience is over nothing waits, and no descriptor is
// left open.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "deliveries.h"
#include "delivery.h"
#include "drop_log.h"
#include "fuzz_support.h"
#include "platform.h"

namespace {

constexpr const char* kTarget = "mailslotd_datagram_fuzz";

struct Inbox {
  std::string name;
  bool local_only;
  int32_t handle;
  std::deque<std::vector<std::byte>> expected;  // data sent to it, oldest first
};
std::vector<Inbox> g_inboxes;
const std::string kLateName = "PelmR077";

std::array<std::byte, plat::kMailslotLocalMax + 1> g_read;
int64_t g_now_us = 0;

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

int32_t Create(const std::string& name, bool local_only) {
  return plat::mailslot_create(("\\\\.\\mailslot\\" + name).c_str(), local_only);
}

// What an inbox holds must be what was sent to it, in order: all of it, or
// (for the late inbox) an ordered part of it.
void CheckArrivals(Inbox& inbox, bool all) {
  int32_t count = 0;
  while (plat::mailslot_read(inbox.handle, g_read, &count)) {
    if (inbox.local_only) kxfuzz::fail(kTarget, "a datagram reached an inbox only this machine may write to");
    const std::span<const std::byte> got(g_read.data(), static_cast<std::size_t>(count));
    while (!inbox.expected.empty()) {
      const auto& next = inbox.expected.front();
      const bool same = next.size() == got.size() && std::equal(next.begin(), next.end(), got.begin());
      inbox.expected.pop_front();
      if (same) break;
      if (all) kxfuzz::fail(kTarget, "an inbox got other data than was sent to it, or out of order");
      if (inbox.expected.empty()) kxfuzz::fail(kTarget, "the late inbox got something that never waited for it");
    }
  }
  if (all && !inbox.expected.empty()) kxfuzz::fail(kTarget, "a datagram for an existing inbox did not arrive");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::pair<std::string, bool> inboxes[] = {
      {"PelmR005", false}, {"PelmS005", true}, {"x", false}, {std::string(255, 'n'), false}};
  for (const auto& [name, local_only] : inboxes) {
    const int32_t handle = Create(name, local_only);
    if (handle <= 0) kxfuzz::fail(kTarget, "cannot create the inboxes (is another run holding them?)");
    g_inboxes.push_back({name, local_only, handle, {}});
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kxfuzz::Input input(data, size);
  const int free_before = kxfuzz::lowest_free_descriptor();
  // One log for the whole run, whose interval never ends: only the first
  // drop of each reason is logged, the counts are what matter.
  static mailslotd::DropLog log(INT64_MAX / 4);
  mailslotd::Deliveries deliveries(&log);
  Inbox late{kLateName, false, 0, {}};
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0A000002);

  // The batch gathered so far; its datagrams point into the input.
  std::vector<mailslotd::Deliveries::Incoming> batch;
  auto deliver_batch = [&] {
    deliveries.deliver_batch(batch, g_now_us);
    batch.clear();
    for (Inbox& inbox : g_inboxes) CheckArrivals(inbox, true);
    if (late.handle > 0) CheckArrivals(late, false);
  };
  for (int step = 0; step < 64 && !input.empty(); ++step) {
    const uint8_t op = input.byte();
    if (op >= 0xF0 || op == 0) deliver_batch();
    if (op >= 0xF0) {  // time passes, the late inbox appears or goes
      g_now_us += (op & 0x0F) * 200'000;
      if (op & 1 && late.handle == 0) late.handle = Create(kLateName, false);
      deliveries.retry(g_now_us);
      if (late.handle > 0) CheckArrivals(late, false);
      continue;
    }
    // A length below 0xEF, or 0xEF and a 16-bit length for long ones.
    const auto datagram = input.take(op == 0xEF ? input.u16() % 1024 : op);
    plat::MailslotDatagram decoded{};
    if (plat::mailslot_datagram_decode(datagram, &decoded) != plat::DatagramFault::none) continue;
    const std::vector<std::byte> bytes(decoded.data.begin(), decoded.data.end());
    for (Inbox& inbox : g_inboxes) {
      if (SameLetters(inbox.name, decoded.name) && !inbox.local_only && !bytes.empty()) inbox.expected.push_back(bytes);
    }
    if (SameLetters(kLateName, decoded.name) && !bytes.empty()) late.expected.push_back(bytes);
    batch.push_back({decoded.name, decoded.data, from});
    if (batch.size() == mailslotd::Deliveries::kBatchMax) deliver_batch();
  }
  deliver_batch();

  // Past every datagram's patience nothing waits any more.
  g_now_us += 2 * mailslotd::Deliveries::kPatienceUs;
  deliveries.retry(g_now_us);
  g_now_us += mailslotd::Deliveries::kRetryUs;
  deliveries.retry(g_now_us);
  if (late.handle > 0) {
    CheckArrivals(late, false);
    plat::mailslot_close(late.handle);
  }
  if (deliveries.waiting() != 0) kxfuzz::fail(kTarget, "datagrams still wait after their patience");
  // The kept delivery connections are the service's until they fall idle;
  // past the input every one has, and the readers let them go.
  plat::mailslot_deliveries_release(INT64_MAX, 0);
  for (Inbox& inbox : g_inboxes) CheckArrivals(inbox, true);
  if (kxfuzz::lowest_free_descriptor() != free_before) kxfuzz::fail(kTarget, "a descriptor was left open");
  return 0;
}
