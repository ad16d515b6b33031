// SPDX-License-Identifier: MIT
// The rules that every folder applies to channel IDs and names: the range
// of channel IDs, how names compare without regard to letter case (inbox
// names, environment variable names), and the hash that names are filed
// under (long socket names, tables of titles).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace kx {

inline constexpr int32_t kChannelMin = 1;
inline constexpr int32_t kChannelMax = 255;

constexpr bool ChannelInRange(int32_t channel_id) {
  return channel_id >= kChannelMin && channel_id <= kChannelMax;
}

// Names fold ASCII letters only, so that no result depends on the user's
// locale.
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

constexpr bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// FNV-1a over the bytes of a name, in 32 and 64 bits; with fold_case the
// bytes are hashed as AsciiLower gives them.
template <typename Hash, Hash kOffsetBasis, Hash kPrime>
constexpr Hash Fnv1a(std::string_view bytes, bool fold_case) {
  Hash hash = kOffsetBasis;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(fold_case ? AsciiLower(c) : c)) * kPrime;
  return hash;
}

constexpr uint32_t Fnv1a32(std::string_view bytes, bool fold_case = false) {
  return Fnv1a<uint32_t, 2166136261u, 16777619u>(bytes, fold_case);
}

constexpr uint64_t Fnv1a64(std::string_view bytes, bool fold_case = false) {
  return Fnv1a<uint64_t, 0xcbf29ce484222325ull, 0x100000001b3ull>(bytes, fold_case);
}

}  // namespace kx
