// SPDX-License-Identifier: MIT
#include "envelope.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform.h"

namespace kx {
namespace {

// Zero at load; filled by FillIdentity, then rewritten in part by every send.
std::array<std::byte, kSendBufferSize> g_send_buffer{};
bool g_identity_filled = false;

// Private areas of the lookups: the host name must fit 40 bytes with its zero.
constexpr int32_t kHostNameArea = 40;

// Copies the first count characters of text to the start of a field.
void CopyToField(EnvelopeField field, std::span<const char> text, int32_t count) {
  const auto length = static_cast<std::size_t>(std::clamp(count, 0, field.width));
  std::memcpy(SendBufferField(field).data(), text.data(), std::min(length, text.size()));
}

// The capacity a caller may ask for: never more than its area holds.
int32_t ClampCapacity(std::span<char> area, int32_t capacity) {
  return std::clamp(capacity, 0, static_cast<int32_t>(area.size()));
}

// Zeroes the first capacity bytes of area and copies text cut to capacity.
int32_t CopyCut(std::span<char> area, int32_t capacity, const char* text) {
  const auto cut = static_cast<int32_t>(::strnlen(text, static_cast<std::size_t>(capacity)));
  std::memset(area.data(), 0, static_cast<std::size_t>(capacity));
  std::memcpy(area.data(), text, static_cast<std::size_t>(cut));
  return cut;
}

}  // namespace

void StoreInt32(std::span<std::byte> at, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (std::size_t i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(bits >> (8 * i));
}

int32_t LoadInt32(std::span<const std::byte> at) {
  uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) bits |= std::to_integer<uint32_t>(at[i]) << (8 * i);
  return static_cast<int32_t>(bits);
}

std::span<std::byte, kSendBufferSize> SendBuffer() { return g_send_buffer; }

std::span<std::byte> SendBufferField(EnvelopeField field) {
  return SendBuffer().subspan(static_cast<std::size_t>(field.offset),
                              static_cast<std::size_t>(field.width));
}

bool IdentityFilled() { return g_identity_filled; }

void FillIdentity() {
  g_send_buffer.fill(std::byte{0});

  std::array<char, 16> address{};
  int32_t address_length = 15;
  if (GetAddressText(address, address_length) == 0) {
    CopyToField(kIpField, address, address_length);
  }

  std::array<char, kHostNameArea> name{};
  int32_t name_length = kHostNameArea;
  if (GetHostNameText(name, name_length) == 0) {
    CopyToField(kHostNameField, name, name_length);
  }
  g_identity_filled = true;
}

int32_t GetHostNameText(std::span<char> area, int32_t& capacity) {
  std::array<char, kHostNameArea> name{};
  if (!plat::host_name(name)) return -2;
  if (name[0] == '\0') return -3;
  capacity = CopyCut(area, ClampCapacity(area, capacity), name.data());
  return 0;
}

int32_t GetAddressText(std::span<char> area, int32_t& capacity) {
  std::array<char, kHostNameArea> name{};
  int32_t name_length = kHostNameArea;
  if (GetHostNameText(name, name_length) != 0) return -1;
  // name holds at most 39 characters, so it stays zero-terminated.
  uint32_t address = 0;
  if (!plat::host_resolve_ipv4(name.data(), &address)) return -3;
  std::array<char, 16> text{};
  plat::ipv4_text(address, text);
  capacity = CopyCut(area, ClampCapacity(area, capacity), text.data());
  return 0;
}

void ResetSendStateForTests() {
  g_send_buffer.fill(std::byte{0});
  g_identity_filled = false;
}

}  // namespace kx
