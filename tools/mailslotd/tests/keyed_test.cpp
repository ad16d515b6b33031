// SPDX-License-Identifier: MIT
// The keyed LAN's parts that need no network: the replay window (what a
// keyed service takes as fresh) and the key file (what it accepts as keys).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lan_key.h"
#include "replay_window.h"

namespace {

using mailslotd::ReplayWindow;
using Verdict = ReplayWindow::Verdict;

// The receiver started at kStart; its clock reads kNow.
constexpr uint64_t kStart = 1'800'000'000'000'000;
constexpr uint64_t kNow = kStart + 60'000'000;
constexpr uint64_t kWindow = ReplayWindow::kWindow;
constexpr uint64_t kSkew = static_cast<uint64_t>(ReplayWindow::kSkewUs);

std::unique_ptr<ReplayWindow> Window() { return std::make_unique<ReplayWindow>(kStart); }

const char* Name(Verdict v) {
  switch (v) {
    case Verdict::fresh: return "fresh";
    case Verdict::replayed: return "replayed";
    case Verdict::stale: return "stale";
  }
  return "?";
}

// One sender's counters in order, each with the verdict it must get.
TEST(ReplayWindow, OneSendersCountersInOrderOutOfOrderAndAgain) {
  struct Step {
    uint64_t counter;
    Verdict verdict;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const uint64_t h = kNow;
  const std::vector<Case> cases = {
      {"each once, then again", {{h, Verdict::fresh}, {h + 1, Verdict::fresh}, {h, Verdict::replayed},
                                 {h + 1, Verdict::replayed}}},
      {"reordered within the bitmap",
       {{h + 10, Verdict::fresh}, {h + 3, Verdict::fresh}, {h + 9, Verdict::fresh}, {h + 3, Verdict::replayed},
        {h + 4, Verdict::fresh}, {h + 10, Verdict::replayed}}},
      {"the bitmap's last place and the one below it",
       {{h + kWindow, Verdict::fresh}, {h + 1, Verdict::fresh}, {h, Verdict::replayed}, {h + 1, Verdict::replayed}}},
      {"across a word of the bitmap",
       {{h, Verdict::fresh}, {h + 63, Verdict::fresh}, {h + 64, Verdict::fresh}, {h + 65, Verdict::fresh},
        {h + 200, Verdict::fresh}, {h, Verdict::replayed}, {h + 63, Verdict::replayed}, {h + 64, Verdict::replayed},
        {h + 65, Verdict::replayed}, {h + 66, Verdict::fresh}}},
      {"a jump past the whole bitmap",
       {{h, Verdict::fresh}, {h + 5 * kWindow, Verdict::fresh}, {h, Verdict::replayed},
        {h + 5 * kWindow - 1, Verdict::fresh}, {h + 4 * kWindow, Verdict::replayed}}},
      {"outside the clock's skew",
       {{kNow - kSkew - 1, Verdict::stale}, {kNow + kSkew + 1, Verdict::stale}, {kNow + kSkew, Verdict::fresh},
        {kNow - kSkew + 100, Verdict::replayed}}},
      {"at and below the floor (the start)",
       {{kStart, Verdict::stale}, {kStart - 1, Verdict::stale}, {kStart + 1, Verdict::fresh}}},
      {"a stale counter changes nothing", {{kNow + kSkew + 5, Verdict::stale}, {kNow, Verdict::fresh}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto window = Window();
    // The floor case runs with a clock just after the start.
    const uint64_t now = c.steps.front().counter <= kStart ? kStart + 1000 : kNow;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Verdict got = window->take(7, c.steps[i].counter, now);
      EXPECT_EQ(got, c.steps[i].verdict)
          << "step " << i << ": counter " << c.steps[i].counter << " was " << Name(got);
    }
  }
}

// Random orders against a plain model: fresh exactly when within the skew,
// not seen, and within the window below the highest seen.
TEST(ReplayWindow, RandomOrdersAgreeWithAPlainModel) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    auto window = Window();
    std::set<uint64_t> seen;
    uint64_t highest = 0;
    uint64_t base = kNow - 2000;
    for (int i = 0; i < 3000; ++i) {
      // Mostly near the top, some far back, some repeated; the top moves on.
      if (random() % 8 == 0) base += random() % 300;
      const uint64_t spread = random() % 4 == 0 ? 2 * kWindow : 64;
      const uint64_t counter = base + (random() % (2 * spread)) - spread / 2 + spread;
      const bool expect_fresh = seen.count(counter) == 0 && (highest == 0 || counter + kWindow > highest);
      const Verdict got = window->take(99, counter, kNow);
      ASSERT_EQ(got, expect_fresh ? Verdict::fresh : Verdict::replayed)
          << "input " << i << ": counter " << counter << ", highest " << highest;
      if (expect_fresh) {
        seen.insert(counter);
        highest = std::max(highest, counter);
      }
    }
  }
}

// A full table gives up its least recently heard sender: the floor rises to
// that sender's highest counter, so nothing it sent can come in again, and
// the senders that stay keep their windows.
TEST(ReplayWindow, AFullTableEvictsTheLeastRecentSenderAndRaisesTheFloor) {
  auto window = Window();
  const uint32_t senders = static_cast<uint32_t>(ReplayWindow::kSenders);
  // Sender s sends kNow + s; sender 0 is heard first, so it is the oldest.
  for (uint32_t s = 0; s < senders; ++s) ASSERT_EQ(window->take(1000 + s, kNow + s, kNow), Verdict::fresh) << s;
  // Sender 1 is heard again: sender 0 stays the least recent.
  ASSERT_EQ(window->take(1001, kNow + 1000, kNow), Verdict::fresh);
  // One more sender takes sender 0's place; the floor becomes kNow + 0.
  EXPECT_EQ(window->take(5000, kNow + 2000, kNow), Verdict::fresh);
  // Sender 0 back: what it sent is at the floor, stale; above it, fresh.
  EXPECT_EQ(window->take(1000, kNow, kNow), Verdict::stale);
  // Sender 0 above the floor takes the place of the next least recent; a new
  // sender at or below the floor is refused.
  EXPECT_EQ(window->take(1000, kNow + 3000, kNow), Verdict::fresh);
  EXPECT_EQ(window->take(6000, kNow, kNow), Verdict::stale);
  // A sender that kept its place still tells replays from stale counters.
  EXPECT_EQ(window->take(1001, kNow + 1000, kNow), Verdict::replayed);
  EXPECT_EQ(window->take(1001, kNow + 999, kNow), Verdict::fresh);
  EXPECT_EQ(window->take(1000 + senders - 1, kNow + senders - 1, kNow), Verdict::replayed);
}

// Key files: a folder of their own for each run.
class LanKeyFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx-lan-key-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::remove(path().c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/lan.key"; }
  void Write(const std::string& content) const {
    FILE* f = std::fopen(path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }
  std::string dir_;
};

const std::string kHexA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kHexB = "FFEEDDCCBBAA99887766554433221100ffeeddccbbaa99887766554433221100";

// The tag a key gives, to tell keys apart by what they do.
std::array<std::byte, mailslotd::kKeyedDatagramMax> TagWith(const mailslotd::LanKey& key) {
  std::array<std::byte, mailslotd::kKeyedDatagramMax> out{};
  const std::array<std::byte, 3> data = {std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
  mailslotd::encode_keyed(key, 1, 2, 3, "box", data, out);
  return out;
}

TEST_F(LanKeyFile, GoodFilesGiveTheirKeysInOrder) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<uint8_t> ids;  // the first signs
  };
  std::string raw(32, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 37 + 1);
  raw[5] = '\n';
  const std::vector<Case> cases = {
      {"32 raw bytes are key id 1", raw, {1}},
      {"one line", "kxlan1 2 " + kHexA + "\n", {2}},
      {"no final newline", "kxlan1 9 " + kHexA, {9}},
      {"comments, blank lines, tabs and CR LF",
       "# the LAN key\n\n\tkxlan1  255\t" + kHexB + "  # new\r\nkxlan1 1 " + kHexA + "\r\n", {255, 1}},
      {"upper- and lower-case hex, leading zeros in the id", "kxlan1 007 " + kHexB + "\n", {7}},
      {"four keys, the most",
       "kxlan1 1 " + kHexA + "\nkxlan1 2 " + kHexA + "\nkxlan1 3 " + kHexA + "\nkxlan1 4 " + kHexA + "\n",
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.content);
    mailslotd::LanKeys keys;
    std::array<char, 160> why{};
    ASSERT_TRUE(mailslotd::load_lan_keys(path().c_str(), &keys, why)) << why.data();
    ASSERT_EQ(keys.count, c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(keys.keys[i].id, c.ids[i]);
  }
  // The hex is the key: the same digits in either case are the same key, and
  // a line is the key that format_lan_key writes for its bytes.
  Write("kxlan1 1 " + kHexA + "\nkxlan1 2 " + kHexA.substr(0, 20) +
        std::string("AABBCCDDEEFF00112233445566778899AABBCCDDEEFF").substr(0, 44) + "\n");
  mailslotd::LanKeys keys;
  std::array<char, 160> why{};
  ASSERT_TRUE(mailslotd::load_lan_keys(path().c_str(), &keys, why)) << why.data();
  ASSERT_EQ(keys.count, 2u);
  keys.keys[1].id = keys.keys[0].id;  // the id is tagged too
  EXPECT_EQ(TagWith(keys.keys[0]), TagWith(keys.keys[1]));
  std::array<std::byte, mailslotd::kLanKeySize> material{};
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::byte>(0x11 * (i % 16));
  std::array<char, 80> line{};
  mailslotd::format_lan_key(3, material, line);
  EXPECT_EQ(std::string(line.data()), "kxlan1 3 " + kHexA);
}

TEST_F(LanKeyFile, BadFilesAreRefusedWithTheirLine) {
  struct Case {
    const char* what;
    std::string content;
    const char* why;  // the start of the reason
  };
  const std::string line_a = "kxlan1 1 " + kHexA + "\n";
  const std::vector<Case> cases = {
      {"empty", "", "the file holds no key"},
      {"comments only", "# nothing yet\n\n", "the file holds no key"},
      {"31 raw bytes", std::string(31, 'k'), "line 1:"},
      {"33 raw bytes", std::string(33, 'k'), "line 1:"},
      {"id 0", "kxlan1 0 " + kHexA + "\n", "line 1:"},
      {"id 256", "kxlan1 256 " + kHexA + "\n", "line 1:"},
      {"a negative id", "kxlan1 -1 " + kHexA + "\n", "line 1:"},
      {"an id that is not decimal", "kxlan1 0x1 " + kHexA + "\n", "line 1:"},
      {"no space after the word", "kxlan12 " + kHexA + "\n", "line 1:"},
      {"another word", "kxlan2 1 " + kHexA + "\n", "line 1:"},
      {"63 hex digits", "kxlan1 1 " + kHexA.substr(1) + "\n", "line 1:"},
      {"65 hex digits", "kxlan1 1 " + kHexA + "0\n", "line 1:"},
      {"a digit that is not hex", "kxlan1 1 " + kHexA.substr(1) + "g\n", "line 1: the key is not 64 hex digits"},
      {"something after the key", "kxlan1 1 " + kHexA + " more\n", "line 1:"},
      {"a bad line after a good one", line_a + "kxlan1 2\n", "line 2:"},
      {"one id twice", line_a + "# again\n" + line_a, "line 3: a key id given twice"},
      {"five keys", line_a + "kxlan1 2 " + kHexA + "\nkxlan1 3 " + kHexA + "\nkxlan1 4 " + kHexA + "\nkxlan1 5 " +
                        kHexA + "\n",
       "line 5:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.content);
    mailslotd::LanKeys keys;
    std::array<char, 160> why{};
    EXPECT_FALSE(mailslotd::load_lan_keys(path().c_str(), &keys, why));
    EXPECT_EQ(std::string(why.data()).rfind(c.why, 0), 0u) << "why: " << why.data();
    EXPECT_EQ(keys.count, 0u);  // nothing of a refused file is kept
  }
  std::remove(path().c_str());
  mailslotd::LanKeys keys;
  std::array<char, 160> why{};
  EXPECT_FALSE(mailslotd::load_lan_keys(path().c_str(), &keys, why));
  EXPECT_STREQ(why.data(), "No such file or directory");
}

}  // namespace
