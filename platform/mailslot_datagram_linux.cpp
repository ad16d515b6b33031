// SPDX-License-Identifier: MIT
// The network datagram of a message to another machine: "KXMS", version,
// name length, name, data (docs/mailslots.md).
#include "mailslot_internal.h"
#include "platform.h"

#include <algorithm>
#include <array>

namespace plat {
namespace {

// Builds and takes apart the datagram that carries one message to another machine. The encoder
// writes header, name and data back to back into a buffer of the largest size, and the decoder
// checks each field before it reads what depends on it.
constexpr std::array<std::byte, 4> kDatagramMagic = {std::byte{'K'}, std::byte{'X'}, std::byte{'M'},
                                                      std::byte{'S'}};
constexpr std::byte kDatagramVersion{1};
constexpr std::size_t kDatagramHeader = 6;
static_assert(kMailslotDatagramMax == kDatagramHeader + detail::kMailslotNameMax + kMailslotNetworkMax);

}  // namespace

namespace detail {

// Checks no lengths itself: the caller keeps name and data within the limits that add up to the
// size of out. The name's length travels in one byte, and the decoder refuses an empty name.
std::size_t encode_datagram(std::string_view name, std::span<const std::byte> data,
                            std::span<std::byte, kMailslotDatagramMax> out) {
  auto p = std::copy(kDatagramMagic.begin(), kDatagramMagic.end(), out.begin());
  *p++ = kDatagramVersion;
  *p++ = static_cast<std::byte>(name.size());
  p = std::transform(name.begin(), name.end(), p, [](char c) { return static_cast<std::byte>(c); });
  p = std::copy(data.begin(), data.end(), p);
  return static_cast<std::size_t>(p - out.begin());
}

}  // namespace detail

DatagramFault mailslot_datagram_decode(std::span<const std::byte> datagram, MailslotDatagram* out) {
  // The size comes first, so that the bytes read up to index 5 exist.
  if (datagram.size() < kDatagramHeader || !std::equal(kDatagramMagic.begin(), kDatagramMagic.end(), datagram.begin()) ||
      datagram[4] != kDatagramVersion)
    return DatagramFault::malformed;
  std::size_t name_length = std::to_integer<std::size_t>(datagram[5]);
  // With a length byte of 5, 11 bytes are the least accepted, and they carry empty data.
  if (name_length == 0 || kDatagramHeader + name_length > datagram.size()) return DatagramFault::malformed;
  auto name_bytes = datagram.subspan(kDatagramHeader, name_length);
  // A zero byte cannot travel in a path, so a name holding one is not ours.
  if (std::find(name_bytes.begin(), name_bytes.end(), std::byte{0}) != name_bytes.end())
    return DatagramFault::malformed;
  auto data = datagram.subspan(kDatagramHeader + name_length);
  // On any fault *out stays as it was.
  if (data.size() > static_cast<std::size_t>(kMailslotNetworkMax)) return DatagramFault::too_large;
  *out = {{reinterpret_cast<const char*>(name_bytes.data()), name_length}, data};
  return DatagramFault::none;
}

}  // namespace plat
