// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: reading an input from its front, raw
// peers on abstract sockets, and the checks that stop a target where it
// could do harm or would measure nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kxfuzz {

// The bytes of one input, taken from the front; past the end every read
// gives zeros or nothing, so that any input is a whole script.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  // Up to n bytes.
  std::span<const std::byte> take(std::size_t n) {
    if (n > size_) n = size_;
    std::span<const std::byte> part(reinterpret_cast<const std::byte*>(data_), n);
    data_ += n;
    size_ -= n;
    return part;
  }
  std::span<const std::byte> rest() { return take(size_); }

 private:
  const uint8_t* data_;
  std::size_t size_;
};

// Ends the process with a message unless this network namespace has no
// interface but loopback: targets whose inputs name hosts and addresses must
// not send anything off the machine (scripts/fuzz.sh runs every target in a
// namespace of its own).
void require_isolated_network(const char* target);

// A SOCK_SEQPACKET connection to an abstract socket name, non-blocking and
// close-on-exec; -1 when nobody listens or the queue is full.
int connect_abstract(std::string_view name);

// Ends the process with a message: a broken assumption of the harness or a
// fault of the code under test that no sanitizer reports by itself.
[[noreturn]] void fail(const char* target, const char* what);

// The lowest descriptor number free now. A target that takes it before and
// after an input sees descriptors the code under test leaked.
int lowest_free_descriptor();

// How many descriptors this process holds (for code that keeps some open
// across calls by design, where only growth without bound is a leak).
int open_descriptors();

}  // namespace kxfuzz
