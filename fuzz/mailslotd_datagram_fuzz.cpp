// A datagram from the network, as the mailslot service receives it: decoded,
// then delivered as the service delivers it (open the named local inbox,
// write, close) into real inboxes that this process holds and reads back.
// What arrives must be exactly the decoded data; the views must lie inside
// the datagram; nothing may be left behind.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform.h"

namespace {

constexpr const char* kTarget = "mailslotd_datagram_fuzz";

// Inboxes the seeds name: a relay inbox, a library inbox, a one-letter name
// and the longest name a datagram carries.
struct Inbox {
  std::string name;
  int32_t handle;
};
std::array<Inbox, 4> g_inboxes;

std::array<std::byte, plat::kMailslotLocalMax + 1> g_read;

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Reads everything an inbox holds; the number of messages.
int Drain(int32_t inbox) {
  int messages = 0;
  int32_t count = 0;
  while (plat::mailslot_read(inbox, g_read, &count)) ++messages;
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string names[] = {"PelmR005", "PelmS005", "x", std::string(255, 'n')};
  for (std::size_t i = 0; i < g_inboxes.size(); ++i) {
    const std::string path = "\\\\.\\mailslot\\" + names[i];
    g_inboxes[i] = {names[i], plat::mailslot_create(path.c_str())};
    if (g_inboxes[i].handle <= 0) kxfuzz::fail(kTarget, "cannot create the inboxes (is another run holding them?)");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const int free_before = kxfuzz::lowest_free_descriptor();
  const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(data), size);
  plat::MailslotDatagram decoded{};
  const plat::DatagramFault fault = plat::mailslot_datagram_decode(datagram, &decoded);
  if (fault != plat::DatagramFault::none) return 0;

  const auto* begin = reinterpret_cast<const char*>(data);
  const auto* end = begin + size;
  const auto* name_at = decoded.name.data();
  const auto* data_at = reinterpret_cast<const char*>(decoded.data.data());
  if (decoded.name.empty() || decoded.name.size() > 255 || name_at < begin || name_at + decoded.name.size() > end ||
      (!decoded.data.empty() && (data_at < begin || data_at + decoded.data.size() > end)) ||
      decoded.data.size() > static_cast<std::size_t>(plat::kMailslotNetworkMax) ||
      decoded.name.find('\0') != std::string_view::npos) {
    kxfuzz::fail(kTarget, "an accepted datagram decoded outside its limits");
  }

  // As the service delivers: one attempt, into the local inbox of that name.
  std::array<char, 16 + 255> path;
  if (plat::format(path, "\\\\.\\mailslot\\%.*s", static_cast<int>(decoded.name.size()), decoded.name.data()) < 0) {
    kxfuzz::fail(kTarget, "the path of a decoded name does not fit");
  }
  bool delivered = false;
  const int32_t writer = plat::mailslot_open(path.data());
  if (writer > 0) {
    int32_t written = 0;
    delivered = plat::mailslot_write(writer, decoded.data, &written);
    if (delivered && written != static_cast<int32_t>(decoded.data.size())) {
      kxfuzz::fail(kTarget, "a delivery reported a length other than the data's");
    }
    plat::mailslot_close(writer);
  }

  for (const Inbox& inbox : g_inboxes) {
    const bool addressed = SameLetters(inbox.name, decoded.name);
    if (addressed && !delivered) kxfuzz::fail(kTarget, "a datagram for a held inbox was not delivered");
    if (!addressed) continue;
    int32_t count = 0;
    const bool got = plat::mailslot_read(inbox.handle, g_read, &count);
    // A message without data travels as no message at all.
    if (decoded.data.empty()) {
      if (got) kxfuzz::fail(kTarget, "an empty delivery arrived as a message");
    } else if (!got || count != static_cast<int32_t>(decoded.data.size()) ||
               std::memcmp(g_read.data(), decoded.data.data(), decoded.data.size()) != 0) {
      kxfuzz::fail(kTarget, "the inbox holds something other than the datagram's data");
    }
    if (Drain(inbox.handle) != 0) kxfuzz::fail(kTarget, "one datagram arrived more than once");
  }
  if (kxfuzz::lowest_free_descriptor() != free_before) kxfuzz::fail(kTarget, "a descriptor was left open");
  return 0;
}
