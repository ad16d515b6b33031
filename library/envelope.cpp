// SPDX-License-Identifier: MIT
#include "envelope.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform.h"

namespace kxlib {
namespace {

using SendArea = std::array<std::byte, kSendBufferSize>;

// The identity, looked up once per process: the IP and HostName fields as
// they go on the wire. Written under the mutex before the generation that
// publishes it; 0 means not looked up yet (at load, after a test reset).
std::mutex g_identity_mutex;
std::array<std::byte, kIpField.width> g_identity_ip{};
std::array<std::byte, kHostNameField.width> g_identity_host_name{};
std::atomic<uint32_t> g_identity_generation{0};
uint32_t g_last_generation = 0;  // guarded by the mutex

std::atomic<int32_t> g_sender_os_kind{0};

// Each thread's buffer lives on the heap and only the pointer in thread-local
// storage: a library that an application loads with dlopen keeps its
// thread-local block small, and threads that never send pay nothing.
struct ThreadSendBuffer {
  std::unique_ptr<SendArea> area;
  uint32_t identity_generation = 0;  // the identity copied into area

  SendArea& get() {
    if (!area) area = std::make_unique<SendArea>();  // value-initialised: zero
    return *area;
  }
};
thread_local ThreadSendBuffer t_send;

// Private areas of the lookups: the host name must fit 40 bytes with its zero.
constexpr int32_t kHostNameArea = 40;

// Copies the first count characters of text to the start of a field.
void CopyToField(std::span<std::byte> field, std::span<const char> text, int32_t count) {
  const auto length = std::min(static_cast<std::size_t>(std::max(count, 0)), field.size());
  std::memcpy(field.data(), text.data(), std::min(length, text.size()));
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

std::span<std::byte, kSendBufferSize> SendBuffer() { return t_send.get(); }

std::span<std::byte> SendBufferField(EnvelopeField field) {
  return SendBuffer().subspan(static_cast<std::size_t>(field.offset),
                              static_cast<std::size_t>(field.width));
}

bool IdentityFilled() {
  const uint32_t generation = g_identity_generation.load(std::memory_order_acquire);
  return generation != 0 && t_send.identity_generation == generation;
}

void FillIdentity() {
  std::lock_guard lock(g_identity_mutex);
  if (g_identity_generation.load(std::memory_order_relaxed) == 0) {
    g_identity_ip.fill(std::byte{0});
    g_identity_host_name.fill(std::byte{0});
    std::array<char, 16> address{};
    int32_t address_length = 15;
    if (GetAddressText(address, address_length) == 0) {
      CopyToField(g_identity_ip, address, address_length);
    }
    std::array<char, kHostNameArea> name{};
    int32_t name_length = kHostNameArea;
    if (GetHostNameText(name, name_length) == 0) {
      CopyToField(g_identity_host_name, name, name_length);
    }
    g_identity_generation.store(++g_last_generation, std::memory_order_release);
  }
  SendArea& area = t_send.get();
  area.fill(std::byte{0});
  std::copy(g_identity_ip.begin(), g_identity_ip.end(), SendBufferField(kIpField).begin());
  std::copy(g_identity_host_name.begin(), g_identity_host_name.end(),
            SendBufferField(kHostNameField).begin());
  t_send.identity_generation = g_identity_generation.load(std::memory_order_relaxed);
}

int32_t SenderOsKind() { return g_sender_os_kind.load(std::memory_order_relaxed); }

void NoteConfirmedSend(int32_t os_kind) {
  g_sender_os_kind.store(os_kind, std::memory_order_relaxed);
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
  std::lock_guard lock(g_identity_mutex);
  t_send.get().fill(std::byte{0});
  t_send.identity_generation = 0;
  g_identity_generation.store(0, std::memory_order_release);
  g_sender_os_kind.store(0, std::memory_order_relaxed);
}

}  // namespace kxlib
