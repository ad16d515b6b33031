// SPDX-License-Identifier: MIT
// The keyed LAN: the keys a service holds and the keyed datagram, which
// carries a key id, the sending service's id, a counter and a tag over the
// destination, the inbox name and the data (docs/mailslots.md, "Keyed LANs").
// Only the service ever holds a key; applications hand their remote sends to
// it (submit.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nettle/hmac.h>

#include "platform.h"

namespace mailslotd {

inline constexpr std::size_t kLanKeySize = 32;
inline constexpr std::size_t kLanTagSize = 16;
// Bytes a keyed datagram adds to the unkeyed format: key id, sender id,
// counter, tag.
inline constexpr std::size_t kKeyedExtra = 1 + 4 + 8 + kLanTagSize;
inline constexpr std::size_t kKeyedHeader = 6 + kKeyedExtra;
inline constexpr std::size_t kKeyedDatagramMax = plat::kMailslotDatagramMax + kKeyedExtra;
inline constexpr std::byte kKeyedVersion{2};
// The destination a broadcast is tagged for: every receiver checks the same tag.
inline constexpr uint32_t kBroadcastDestination = 0xFFFFFFFFu;

// One key: its id (1 to 255) and the HMAC-SHA256 state keyed with it, kept
// so that a tag costs no key setup.
struct LanKey {
  uint8_t id = 0;
  hmac_sha256_ctx state{};
};

// The keys of a service: the first one signs, every one is accepted (the
// old and the new key during a rotation).
struct LanKeys {
  static constexpr std::size_t kMax = 4;
  std::array<LanKey, kMax> keys{};
  std::size_t count = 0;
  const LanKey* find(uint8_t id) const;
};

// Reads a key file: either exactly 32 raw bytes (key id 1), or text lines
// "kxlan1 ID HEX" with ID 1 to 255 and 64 hex digits; '#' starts a comment.
// The first key signs. On failure writes why into why and returns false.
bool load_lan_keys(const char* path, LanKeys* out, std::span<char> why);

// The key line for 32 bytes of key material.
void format_lan_key(uint8_t id, std::span<const std::byte, kLanKeySize> key, std::span<char, 80> out);

// A verified keyed datagram: views into its own bytes.
struct KeyedDatagram {
  uint8_t key_id = 0;
  uint32_t sender = 0;
  uint64_t counter = 0;
  uint32_t destination = 0;  // what it was tagged for (kBroadcastDestination)
  std::string_view name;     // empty: addressed to the service (probe, answer)
  std::span<const std::byte> data;
};

enum class KeyedFault { none, untagged, malformed, too_large, unknown_key, bad_tag };

// Encodes a keyed datagram for destination (network byte order, or
// kBroadcastDestination). name may be empty (probe, answer). Returns its length.
std::size_t encode_keyed(const LanKey& key, uint32_t sender, uint64_t counter, uint32_t destination,
                         std::string_view name, std::span<const std::byte> data,
                         std::span<std::byte, kKeyedDatagramMax> out);

// Checks a received datagram: its format, its key id and its tag for one of
// the destinations (this machine's addresses, kBroadcastDestination), in
// constant time per comparison. untagged: not the keyed format at all.
KeyedFault decode_keyed(const LanKeys& keys, std::span<const std::byte> datagram,
                        std::span<const uint32_t> destinations, KeyedDatagram* out);

}  // namespace mailslotd
