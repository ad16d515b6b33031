// SPDX-License-Identifier: MIT
// Keyed datagrams as a keyed service receives them: any bytes go through
// the keyed parser and the replay window. Whatever verifies must be a view
// inside the input and re-encode to the same bytes with its key; a datagram
// made from the input with the key verifies exactly once, for its own
// destination only, and is refused as replayed the second time.
#include <array>
#include <cstdlib>
#include <cstring>

#include "lan_key.h"
#include "replay_window.h"

namespace {

mailslotd::LanKeys MakeKeys() {
  mailslotd::LanKeys keys;
  keys.count = 2;
  const uint8_t material[2][mailslotd::kLanKeySize] = {{1, 2, 3}, {9, 8, 7}};
  for (std::size_t i = 0; i < 2; ++i) {
    keys.keys[i].id = static_cast<uint8_t>(i + 1);
    hmac_sha256_set_key(&keys.keys[i].state, mailslotd::kLanKeySize, material[i]);
  }
  return keys;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  static const mailslotd::LanKeys keys = MakeKeys();
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(bytes), size);
  const std::array<uint32_t, 3> mine = {mailslotd::kBroadcastDestination, 0x0100007F, 0x02004E0A};
  mailslotd::KeyedDatagram got;
  if (mailslotd::decode_keyed(keys, input, mine, &got) == mailslotd::KeyedFault::none) {
    Check(got.data.data() >= input.data() && got.data.data() + got.data.size() == input.data() + input.size());
    std::array<std::byte, mailslotd::kKeyedDatagramMax> again;
    const std::size_t n = mailslotd::encode_keyed(*keys.find(got.key_id), got.sender, got.counter, got.destination,
                                                  got.name, got.data, again);
    Check(n == size && std::memcmp(again.data(), bytes, size) == 0);
  }
  // The input as a name and data of a datagram of this side's own.
  if (size < 2) return 0;
  const std::size_t name_length = std::min<std::size_t>(bytes[0], size - 1);
  std::string_view name(reinterpret_cast<const char*>(bytes + 1), name_length);
  if (name.find('\0') != std::string_view::npos) return 0;
  auto data = input.subspan(1 + name_length);
  if (data.size() > static_cast<std::size_t>(plat::kMailslotNetworkMax)) data = data.first(plat::kMailslotNetworkMax);
  std::array<std::byte, mailslotd::kKeyedDatagramMax> made;
  const uint64_t now = 1'800'000'000'000'000;
  const std::size_t n = mailslotd::encode_keyed(keys.keys[bytes[0] & 1], 7, now, mine[1], name, data, made);
  Check(mailslotd::decode_keyed(keys, std::span(made).first(n), mine, &got) == mailslotd::KeyedFault::none);
  Check(got.destination == mine[1] && got.name == name && got.data.size() == data.size());
  const std::array<uint32_t, 1> other = {0x03004E0A};
  Check(mailslotd::decode_keyed(keys, std::span(made).first(n), other, &got) == mailslotd::KeyedFault::bad_tag);
  made[n - 1] ^= std::byte{1};
  Check(mailslotd::decode_keyed(keys, std::span(made).first(n), mine, &got) != mailslotd::KeyedFault::none);
  static mailslotd::ReplayWindow window(now - 1'000'000);
  static uint64_t counter = now;
  ++counter;
  Check(window.take(7, counter, counter) == mailslotd::ReplayWindow::Verdict::fresh);
  Check(window.take(7, counter, counter) == mailslotd::ReplayWindow::Verdict::replayed);
  return 0;
}
