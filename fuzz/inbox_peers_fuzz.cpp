// SPDX-License-Identifier: MIT
// The inbox reader against raw peers: each input is a script of writers that
// connect to a real inbox and send any records (none, empty ones, several,
// larger than the reader's capacity), shut down or hang up, mixed with the
// platform's own writer and with reads of any capacity. Every message is
// tagged, so the harness knows what must arrive: each record with data that
// was sent whole arrives once and unchanged, or is reported too large and
// removed, whichever record of its connection it is (the reader keeps a
// connection for its writer's next message; behind empty records, which
// read like the writer's end, it may also not arrive); nothing else ever
// arrives, and once every writer has gone the inbox empties and holds no
// descriptor of theirs.
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "platform.h"

namespace {

constexpr const char* kTarget = "inbox_peers_fuzz";
constexpr const char* kInboxPath = "\\\\.\\mailslot\\PelmR006";
// The abstract name the platform gives that inbox; checked at start.
constexpr std::string_view kInboxAddress = "kx-mailslot/pelmr006";
constexpr std::size_t kPeersMax = 40;  // more than the reader keeps waiting
constexpr std::size_t kMessageMax = 70000;
constexpr std::size_t kTagSize = sizeof(uint64_t);

int32_t g_inbox = 0;
std::array<std::byte, kMessageMax> g_filler;
std::array<std::byte, kMessageMax> g_message;
std::array<std::byte, kMessageMax + 1> g_read;

struct Peer {
  int fd = -1;
  bool empties = false;  // it sent empty records, which may read as its end
};

struct Expected {
  std::map<uint64_t, std::size_t> tagged;  // tag -> length
  std::array<int, kTagSize> untagged{};   // messages too short for a tag, by length
  // Messages that may or may not arrive: behind empty records.
  std::map<uint64_t, std::size_t> optional_tagged;
  std::array<int, kTagSize> optional_untagged{};
  uint64_t next_tag = 1;
  int removed = 0;                         // reads that reported a message too large
};

// Builds a message of a length: a tag and filler, or filler alone when too
// short for a tag. Returns its tag (0: none).
uint64_t Compose(Expected& expected, std::size_t length) {
  std::memcpy(g_message.data(), g_filler.data(), length);
  if (length < kTagSize) return 0;
  const uint64_t tag = expected.next_tag++;
  std::memcpy(g_message.data(), &tag, kTagSize);
  return tag;
}

void Count(Expected& expected, uint64_t tag, std::size_t length, bool optional) {
  if (length == 0) return;  // an empty record is no message
  if (tag == 0) {
    ++(optional ? expected.optional_untagged : expected.untagged)[length];
  } else {
    (optional ? expected.optional_tagged : expected.tagged)[tag] = length;
  }
}

// Matches what a read returned against what was sent.
void Check(Expected& expected, int32_t count) {
  const auto length = static_cast<std::size_t>(count);
  if (length == 0) kxfuzz::fail(kTarget, "a read delivered an empty message");
  if (std::memcmp(g_read.data() + (length < kTagSize ? 0 : kTagSize), g_filler.data() + (length < kTagSize ? 0 : kTagSize),
                  length - (length < kTagSize ? 0 : kTagSize)) != 0) {
    kxfuzz::fail(kTarget, "a message arrived with other bytes than were sent");
  }
  if (length < kTagSize) {
    if (expected.untagged[length] > 0) {
      --expected.untagged[length];
    } else if (expected.optional_untagged[length] > 0) {
      --expected.optional_untagged[length];
    } else {
      kxfuzz::fail(kTarget, "a short message arrived that nobody sent");
    }
    return;
  }
  uint64_t tag;
  std::memcpy(&tag, g_read.data(), kTagSize);
  auto& from = expected.tagged.count(tag) ? expected.tagged : expected.optional_tagged;
  auto sent = from.find(tag);
  if (sent == from.end()) kxfuzz::fail(kTarget, "a message arrived twice, or one that was never sent whole");
  if (sent->second != length) kxfuzz::fail(kTarget, "a message arrived with another length");
  from.erase(sent);
}

// One read of a capacity; false when nothing waits.
bool Read(Expected& expected, std::size_t capacity) {
  int32_t count = -1;
  if (plat::mailslot_read(g_inbox, std::span(g_read).first(capacity), &count)) {
    if (count < 0 || static_cast<std::size_t>(count) > capacity) kxfuzz::fail(kTarget, "a read overran its capacity");
    Check(expected, count);
    return true;
  }
  const int32_t error = plat::last_error();
  if (error == plat::kErrorInsufficientBuffer) {
    ++expected.removed;
    return true;
  }
  if (error != plat::kErrorSemTimeout) kxfuzz::fail(kTarget, "a read failed with an unexpected error");
  return false;
}

std::size_t Length(kxfuzz::Input& input) {
  const uint8_t kind = input.byte();
  if (kind < 200) return kind % 24;                 // short ones, tags and no tags
  if (kind < 250) return input.u16() % 4096;        // ordinary
  return input.u32() % kMessageMax;                 // up to beyond the largest
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (std::size_t i = 0; i < g_filler.size(); ++i) g_filler[i] = static_cast<std::byte>(i * 131 + 7);
  g_inbox = plat::mailslot_create(kInboxPath);
  if (g_inbox <= 0) kxfuzz::fail(kTarget, "cannot create the inbox (is another run holding it?)");
  const int probe = kxfuzz::connect_abstract(kInboxAddress);
  if (probe < 0) kxfuzz::fail(kTarget, "the inbox is not at the abstract name the harness expects");
  close(probe);
  int32_t count = 0;
  while (plat::mailslot_read(g_inbox, g_read, &count)) {
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kxfuzz::Input input(data, size);
  const int free_before = kxfuzz::lowest_free_descriptor();
  std::array<Peer, kPeersMax> peers;
  std::size_t peer_count = 0;
  Expected expected;

  for (int step = 0; step < 256 && !input.empty(); ++step) {
    const uint8_t op = input.byte();
    Peer* peer = peer_count == 0 ? nullptr : &peers[input.byte() % peer_count];
    switch (op % 7) {
      case 0:  // a raw writer connects
        if (peer_count < kPeersMax) {
          const int fd = kxfuzz::connect_abstract(kInboxAddress);
          if (fd >= 0) peers[peer_count++] = Peer{fd};
        }
        break;
      case 1:  // it sends a record
        if (peer && peer->fd >= 0) {
          const std::size_t length = Length(input);
          const uint64_t tag = Compose(expected, length);
          const ssize_t sent = ::send(peer->fd, g_message.data(), length, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent == static_cast<ssize_t>(length)) Count(expected, tag, length, peer->empties);
          if (sent == 0) peer->empties = true;
        }
        break;
      case 2:  // it hangs up
        if (peer && peer->fd >= 0) {
          ::close(peer->fd);
          peer->fd = -1;
        }
        break;
      case 3:  // it stops sending or reading
        if (peer && peer->fd >= 0) ::shutdown(peer->fd, input.byte() & 1 ? SHUT_WR : SHUT_RD);
        break;
      case 4:
      case 5: {  // the owner reads, with any capacity
        const std::size_t capacity = input.byte() < 16 ? input.u16() % (kMessageMax + 1) : plat::kMailslotLocalMax;
        Read(expected, capacity);
        break;
      }
      case 6: {  // the platform's own writer
        const std::size_t length = Length(input);
        const uint64_t tag = Compose(expected, length);
        const int32_t writer = plat::mailslot_open(kInboxPath);
        if (writer <= 0) kxfuzz::fail(kTarget, "the platform cannot open the inbox");
        int32_t written = 0;
        if (plat::mailslot_send(writer, std::span(g_message).first(length), &written)) {
          if (written != static_cast<int32_t>(length)) kxfuzz::fail(kTarget, "a write reported another length");
          Count(expected, tag, length, false);
        }
        plat::mailslot_close(writer);
        break;
      }
    }
  }

  for (std::size_t i = 0; i < peer_count; ++i) {
    if (peers[i].fd >= 0) ::close(peers[i].fd);
  }
  int reads = 0;
  while (Read(expected, kMessageMax + 1)) {
    if (++reads > 10000) kxfuzz::fail(kTarget, "the inbox never empties");
  }
  // Each report of a message too large removed one message, wanted or not.
  int required_left = static_cast<int>(expected.tagged.size());
  for (int left : expected.untagged) required_left += left;
  int optional_left = static_cast<int>(expected.optional_tagged.size());
  for (int left : expected.optional_untagged) optional_left += left;
  if (required_left > expected.removed || expected.removed > required_left + optional_left) {
    kxfuzz::fail(kTarget, "a message sent whole was lost (neither read nor reported too large)");
  }
  if (kxfuzz::lowest_free_descriptor() != free_before) kxfuzz::fail(kTarget, "the inbox kept a descriptor of a writer");
  return 0;
}
