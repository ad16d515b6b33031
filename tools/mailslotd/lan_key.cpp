// SPDX-License-Identifier: MIT
// HMAC-SHA256 (nettle), cut to 16 bytes, compared with nettle's memeql_sec,
// whose time does not depend on where the bytes differ.
#include "lan_key.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nettle/memops.h>

namespace mailslotd {
namespace {

// The layout that encode_keyed and decode_keyed share: magic in bytes 0 to 3, version at 4, name
// length at 5, key id at 6, sender at 7, counter at 11, tag at 19, then the name at 35 and the
// data after it.
constexpr std::array<std::byte, 4> kMagic = {std::byte{'K'}, std::byte{'X'}, std::byte{'M'}, std::byte{'S'}};
constexpr std::size_t kTagOffset = kKeyedHeader - kLanTagSize;

// Lowest byte first whatever the host's own order: 0x0102 in 4 bytes becomes 02 01 00 00.
void put_le(std::byte* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}
uint64_t get_le(const std::byte* at, int bytes) {
  uint64_t value = 0;
  // Each byte is widened to 64 bits before the shift, which reaches 56 for the counter's last
  // byte.
  for (int i = 0; i < bytes; ++i) value |= std::to_integer<uint64_t>(at[i]) << (8 * i);
  return value;
}

const uint8_t* bytes(const std::byte* p) { return reinterpret_cast<const uint8_t*>(p); }

// The tag state after everything but the destination: the header without
// the tag, the name and the data.
void tag_body(const LanKey& key, std::span<const std::byte> datagram, hmac_sha256_ctx* state) {
  *state = key.state;
  // The tag cannot cover itself, so the hash skips bytes 19 to 34. The datagram must hold at least
  // the 35 header bytes, or the size below wraps around; decode_keyed checks that first.
  hmac_sha256_update(state, kTagOffset, bytes(datagram.data()));
  hmac_sha256_update(state, datagram.size() - kKeyedHeader, bytes(datagram.data() + kKeyedHeader));
}

// Takes the state by value, so that a caller can finish one body state for several destinations.
// The destination is hashed but not carried in the datagram: a receiver has to supply it.
void tag_finish(hmac_sha256_ctx state, uint32_t destination, uint8_t* tag) {
  uint8_t to[4];
  std::memcpy(to, &destination, 4);  // network byte order as given
  hmac_sha256_update(&state, 4, to);
  hmac_sha256_digest(&state, kLanTagSize, tag);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool add_key(LanKeys* out, unsigned id, const uint8_t* material) {
  // The duplicate check keeps find unambiguous. Keys are appended in file order, which makes the
  // first one in the file the signing key.
  if (out->count == LanKeys::kMax || out->find(static_cast<uint8_t>(id))) return false;
  LanKey& key = out->keys[out->count++];
  key.id = static_cast<uint8_t>(id);
  hmac_sha256_set_key(&key.state, kLanKeySize, material);
  return true;
}

// Always returns false, so that a caller can report and fail in one statement. Text too long for
// why is cut.
bool refuse(std::span<char> why, const char* text, int line = 0) {
  if (line > 0) std::snprintf(why.data(), why.size(), "line %d: %s", line, text);
  else std::snprintf(why.data(), why.size(), "%s", text);
  return false;
}

}  // namespace

const LanKey* LanKeys::find(uint8_t id) const {
  for (std::size_t i = 0; i < count; ++i)
    if (keys[i].id == id) return &keys[i];
  return nullptr;
}

// Empties *out at the start and again on a failed parse, so a caller never sees the keys that came
// before a bad line.
bool load_lan_keys(const char* path, LanKeys* out, std::span<char> why) {
  *out = LanKeys{};
  std::ifstream file(path, std::ios::binary);
  if (!file) return refuse(why, std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Raw material must be exactly 32 bytes: with a newline after it the file has 33 and is read as
  // text. A 32-byte file that starts like a key line is parsed as text too, and gets a line error.
  if (text.size() == kLanKeySize && text.rfind("kxlan1", 0) != 0) {
    add_key(out, 1, reinterpret_cast<const uint8_t*>(text.data()));
    std::fill(text.begin(), text.end(), '\0');
    return true;
  }
  int line_number = 0;
  std::size_t at = 0;
  bool ok = true;
  while (ok && at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its newline; at then lands past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++line_number;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    // Exactly three words: "kxlan1", the id in decimal digits, 64 hex digits.
    std::array<std::string_view, 4> words{};
    std::size_t count = 0;
    // The fourth slot exists only to notice a word too many: count becomes 4 and the line is
    // refused.
    for (std::size_t i = 0; i < line.size() && count < words.size();) {
      if (line[i] == ' ' || line[i] == '\t') {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      words[count++] = line.substr(i, j - i);
      i = j;
    }
    unsigned id = 0;
    const std::string_view digits = words[1];
    // At most three digits keep id at 999 or less, so the sum below cannot overflow; the range is
    // checked afterwards. Leading zeros pass: 007 is 7.
    bool id_ok = !digits.empty() && digits.size() <= 3;
    for (char c : digits) {
      if (c < '0' || c > '9') id_ok = false;
      else id = id * 10 + static_cast<unsigned>(c - '0');
    }
    const std::string_view hex = words[2];
    if (count != 3 || words[0] != "kxlan1" || !id_ok || id < 1 || id > 255 || hex.size() != 2 * kLanKeySize) {
      ok = refuse(why, "not \"kxlan1 ID HEX\" with an ID from 1 to 255 and 64 hex digits", line_number);
      break;
    }
    uint8_t material[kLanKeySize];
    // Stops at the first bad pair, and ok then keeps the material from add_key. "a7" gives 10 * 16
    // + 7 = 167.
    for (std::size_t i = 0; ok && i < kLanKeySize; ++i) {
      const int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
      if (high < 0 || low < 0) ok = refuse(why, "the key is not 64 hex digits", line_number);
      material[i] = static_cast<uint8_t>(high * 16 + low);
    }
    if (ok && !add_key(out, id, material))
      ok = refuse(why, "a key id given twice, or more than 4 keys", line_number);
    std::memset(material, 0, sizeof material);
  }
  std::fill(text.begin(), text.end(), '\0');
  // An empty file, or one with only comments, ends here.
  if (ok && out->count == 0) ok = refuse(why, "the file holds no key");
  if (!ok) *out = LanKeys{};
  return ok;
}

// The longest line fits: 11 characters up to the key for a three-digit id, 64 hex digits and the
// terminating zero make 76 of 80. No newline is added.
void format_lan_key(uint8_t id, std::span<const std::byte, kLanKeySize> key, std::span<char, 80> out) {
  int n = std::snprintf(out.data(), out.size(), "kxlan1 %u ", static_cast<unsigned>(id));
  for (std::byte b : key) n += std::snprintf(out.data() + n, out.size() - static_cast<std::size_t>(n), "%02x",
                                             std::to_integer<unsigned>(b));
}

// The caller must keep name within 255 bytes, since its length travels in one byte, and name and
// data together within out.
std::size_t encode_keyed(const LanKey& key, uint32_t sender, uint64_t counter, uint32_t destination,
                         std::string_view name, std::span<const std::byte> data,
                         std::span<std::byte, kKeyedDatagramMax> out) {
  std::byte* p = std::copy(kMagic.begin(), kMagic.end(), out.data());
  *p++ = kKeyedVersion;
  *p++ = static_cast<std::byte>(name.size());
  *p++ = static_cast<std::byte>(key.id);
  put_le(p, sender, 4);
  put_le(p + 4, counter, 8);
  // Steps over sender, counter and the tag's place, from byte 7 to 35; the tag is written last,
  // once everything it covers is in place.
  p += 12 + kLanTagSize;
  p = std::transform(name.begin(), name.end(), p, [](char c) { return static_cast<std::byte>(c); });
  p = std::copy(data.begin(), data.end(), p);
  const std::size_t length = static_cast<std::size_t>(p - out.data());
  hmac_sha256_ctx state;
  tag_body(key, {out.data(), length}, &state);
  tag_finish(state, destination, reinterpret_cast<uint8_t*>(out.data() + kTagOffset));
  return length;
}

KeyedFault decode_keyed(const LanKeys& keys, std::span<const std::byte> datagram,
                        std::span<const uint32_t> destinations, KeyedDatagram* out) {
  if (datagram.size() < 6 || !std::equal(kMagic.begin(), kMagic.end(), datagram.begin()) ||
      datagram[4] != kKeyedVersion)
    return KeyedFault::untagged;
  // From here on the fixed offsets and tag_body's subtraction stay within the datagram.
  if (datagram.size() < kKeyedHeader) return KeyedFault::malformed;
  const std::size_t name_length = std::to_integer<std::size_t>(datagram[5]);
  // The length is the sender's claim: a name of 10 needs at least 45 bytes in all.
  if (kKeyedHeader + name_length > datagram.size()) return KeyedFault::malformed;
  auto name = datagram.subspan(kKeyedHeader, name_length);
  if (std::find(name.begin(), name.end(), std::byte{0}) != name.end()) return KeyedFault::malformed;
  auto data = datagram.subspan(kKeyedHeader + name_length);
  if (data.size() > static_cast<std::size_t>(plat::kMailslotNetworkMax)) return KeyedFault::too_large;
  const LanKey* key = keys.find(std::to_integer<uint8_t>(datagram[6]));
  if (!key) return KeyedFault::unknown_key;
  // Name and data are hashed once; each destination then costs only the finish.
  hmac_sha256_ctx state;
  tag_body(*key, datagram, &state);
  const uint8_t* carried = bytes(datagram.data() + kTagOffset);
  for (uint32_t destination : destinations) {
    uint8_t tag[kLanTagSize];
    tag_finish(state, destination, tag);
    // *out is written only after a match, and its name and data point into datagram, which must
    // outlive them.
    if (memeql_sec(tag, carried, kLanTagSize)) {
      *out = {key->id,
              static_cast<uint32_t>(get_le(datagram.data() + 7, 4)),
              get_le(datagram.data() + 11, 8),
              destination,
              {reinterpret_cast<const char*>(name.data()), name.size()},
              data};
      return KeyedFault::none;
    }
  }
  // Also the result when destinations is empty.
  return KeyedFault::bad_tag;
}

}  // namespace mailslotd
