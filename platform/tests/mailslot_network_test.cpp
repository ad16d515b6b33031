// SPDX-License-Identifier: MIT
// Paths naming hosts: local delivery for this machine, one datagram of the
// documented format for another, the datagram decoder and the service port.
#include <gtest/gtest.h>

#include <sched.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "mailslot_test_util.h"
#include "platform.h"
#include "testsupport.h"

namespace {

using namespace mailslot_test;

// A UDP socket on a free loopback port that plays the other machine's
// mailslot service; loopback paths go over the network while it lives.
class FakeService : public ::testing::Test {
 protected:
  // Order matters: the port is known only after bind, and the variable must hold it before a test
  // sends. A failed assertion leaves the rest of this function undone, and the test body is then
  // skipped.
  void SetUp() override {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks a free one; getsockname then reads
    // back which.
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // sin_port is in network byte order, while the variable holds the number as decimal text,
    // hence ntohs.
    setenv("KX_MAILSLOT_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);
    plat::mailslot_set_loopback_is_remote(true);
  }
  // Runs even when SetUp failed, so fd_ may still be -1. The switch and the variable are
  // process-wide: left set, they would send the loopback paths of later tests over the network
  // instead of to the local inbox.
  void TearDown() override {
    plat::mailslot_set_loopback_is_remote(false);
    unsetenv("KX_MAILSLOT_PORT");
    if (fd_ >= 0) close(fd_);
  }
  // The next datagram, or empty with received=false after the timeout.
  std::vector<std::byte> receive(int timeout_ms, bool* received) {
    // poll gives 1 when a datagram waits, 0 at the timeout and -1 on error; the last two both
    // count as nothing received.
    pollfd readable{fd_, POLLIN, 0};
    *received = poll(&readable, 1, timeout_ms) == 1;
    if (!*received) return {};
    // Well above the largest datagram of the format (685 bytes), because recv silently cuts what
    // does not fit and an overlong datagram could then pass for a correct one.
    std::vector<std::byte> datagram(2048);
    ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
    datagram.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return datagram;
  }
  int fd_ = -1;
};

// The datagram as docs/mailslots.md describes it, built independently of the
// platform's own encoder.
std::vector<std::byte> expected_datagram(std::string_view name, std::string_view data) {
  // Six bytes of header come first: four of magic, a version byte of 1 and the length of the name.
  // "PelmR005" with 424 bytes of data gives 4 + 1 + 1 + 8 + 424 = 438 bytes.
  std::string text = "KXMS";
  text += '\x01';
  // One byte holds the length, so a name longer than 255 would wrap here.
  text += static_cast<char>(name.size());
  text += name;
  text += data;
  // bytes() only views text, so the contents are copied out before text goes away.
  auto b = bytes(text);
  return {b.begin(), b.end()};
}

TEST_F(FakeService, NetworkWriteIsOneDatagramOfTheFormat) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{396}, std::size_t{424}}) {
      std::string data(size, 'd');
      // The odd spelling of MailSlot checks that letter case does not matter there, while the name
      // must arrive exactly as written.
      std::string path = std::string("\\\\") + host + "\\MailSlot\\PelmR005";
      int32_t writer = plat::mailslot_open(path.c_str());
      ASSERT_GT(writer, 0) << path;
      // Starts at -1 so that the empty message has to store a real 0. That message still makes a
      // datagram, 14 bytes of header and name.
      int32_t written = -1;
      ASSERT_TRUE(plat::mailslot_send(writer, bytes(data), &written)) << size;
      EXPECT_EQ(written, static_cast<int32_t>(size));
      plat::mailslot_close(writer);
      bool received = false;
      EXPECT_EQ(receive(2000, &received), expected_datagram("PelmR005", data)) << host << " " << size;
      ASSERT_TRUE(received);
    }
  }
}

TEST_F(FakeService, DataOverTheNetworkLimitIsRefusedAndNotSent) {
  int32_t writer = plat::mailslot_open("\\\\127.0.0.1\\mailslot\\PelmR005");
  ASSERT_GT(writer, 0);
  int32_t written = -1;
  // The temporary string lives until the whole call ends, so the view passed to the send stays
  // valid.
  EXPECT_FALSE(plat::mailslot_send(writer, bytes(std::string(plat::kMailslotNetworkMax + 1, 'x')), &written));
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter);
  plat::mailslot_close(writer);
  // Starts true, so only a receive that really timed out can clear it.
  bool received = true;
  receive(200, &received);
  EXPECT_FALSE(received);
}

TEST_F(FakeService, DatagramsDecodeToWhatWasWritten) {
  // The length is given because the text holds a zero: 7 + 1 + 9 = 17 characters. Without it the
  // string would end after "payload".
  std::string data("payload\0with zero", 17);
  ASSERT_TRUE(write_message("\\\\127.0.0.1\\mailslot\\Some\\Name", bytes(data)));
  bool received = false;
  std::vector<std::byte> datagram = receive(2000, &received);
  ASSERT_TRUE(received);
  plat::MailslotDatagram decoded;
  ASSERT_EQ(plat::mailslot_datagram_decode(datagram, &decoded), plat::DatagramFault::none);
  // A name may itself contain a backslash; only the host and the mailslot part are taken off the
  // path.
  EXPECT_EQ(decoded.name, "Some\\Name");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.data.data()), decoded.data.size()), data);
}

TEST(MailslotDatagram, DecoderSortsOutWhatCannotBeDelivered) {
  auto make = [](std::string_view text) {
    auto b = bytes(text);
    return std::vector<std::byte>(b.begin(), b.end());
  };
  using plat::DatagramFault;
  struct Case {
    const char* what;
    std::vector<std::byte> datagram;
    DatagramFault fault;
  };
  // Each malformed entry breaks one rule. Entries with a zero byte pass their length explicitly,
  // or the literal would end there. "Name past the end" claims 9 bytes of name where 4 follow. 425
  // bytes of data is one over the limit and has a fault of its own, too_large.
  const std::vector<Case> cases = {
      {"minimal", expected_datagram("n", ""), DatagramFault::none},
      {"largest", expected_datagram(std::string(255, 'n'), std::string(424, 'd')), DatagramFault::none},
      {"empty", {}, DatagramFault::malformed},
      {"header only", make("KXMS\x01"), DatagramFault::malformed},
      {"bad magic", make("KXMT\x01\x01nd"), DatagramFault::malformed},
      {"other version", make("KXMS\x02\x01nd"), DatagramFault::malformed},
      {"empty name", make(std::string("KXMS\x01\x00", 6) + "data"), DatagramFault::malformed},
      {"name past the end", make("KXMS\x01\x09name"), DatagramFault::malformed},
      {"zero in name", make(std::string("KXMS\x01\x03n\0m", 9)), DatagramFault::malformed},
      {"data too large", expected_datagram("n", std::string(425, 'd')), DatagramFault::too_large},
  };
  for (const Case& c : cases) {
    plat::MailslotDatagram decoded{};
    EXPECT_EQ(plat::mailslot_datagram_decode(c.datagram, &decoded), c.fault) << c.what;
  }
  // Ties the constant to the format: 4 + 1 + 1 + 255 + 424 = 685.
  EXPECT_EQ(expected_datagram(std::string(255, 'n'), std::string(424, 'd')).size(), plat::kMailslotDatagramMax);
}

// Without the test seam a host naming this machine is served by the local
// inbox; a host that does not resolve cannot be opened.
TEST(MailslotPaths, HostsOfThisMachineAreDeliveredLocally) {
  std::string name = kxtest::unique_name("PlatHost");
  // The inbox must exist before the first write, since a local writer connects when it writes.
  int32_t inbox = plat::mailslot_create(local_path(name).c_str());
  ASSERT_GT(inbox, 0);
  std::array<char, 256> own{};
  ASSERT_TRUE(plat::host_name(own));
  std::vector<std::string> hosts = {".", "localhost", "LOCALHOST", "127.0.0.1", "127.0.1.1", own.data()};
  for (const std::string& host : hosts) {
    std::string path = "\\\\" + host + "\\mailslot\\" + name;
    // The message is the host's own spelling, so the read below also shows which path delivered
    // it.
    ASSERT_TRUE(write_message(path, bytes(host))) << path << " error " << plat::last_error();
    EXPECT_EQ(read_message(inbox).data, host);
  }
  plat::mailslot_close(inbox);
}

// A malformed path fails at its open; a missing inbox at the write, which is
// when a local writer connects.
TEST(MailslotPaths, PathsThatCannotBeOpened) {
  struct Case {
    std::string path;
    int32_t error;
  };
  std::string missing = kxtest::unique_name("PlatMissing");
  const std::vector<Case> cases = {
      {"\\\\.\\mailslot\\" + missing, plat::kErrorFileNotFound},
      {"\\\\localhost\\mailslot\\" + missing, plat::kErrorFileNotFound},
      {"\\\\.\\mailslot\\", plat::kErrorInvalidParameter},
      {"\\\\\\mailslot\\x", plat::kErrorInvalidParameter},
      {"\\\\.\\mail\\x", plat::kErrorInvalidParameter},
      {"\\\\.\\mailslotx\\x", plat::kErrorInvalidParameter},
      {"//./mailslot/x", plat::kErrorInvalidParameter},
      {"\\\\" + std::string(256, 'h') + "\\mailslot\\x", plat::kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(write_message(c.path, bytes("x"))) << c.path;
    EXPECT_EQ(plat::last_error(), c.error) << c.path;
    // Only malformed paths must fail at the open itself; for a missing inbox just the outcome of
    // the whole write is checked.
    if (c.error == plat::kErrorInvalidParameter) {
      EXPECT_EQ(plat::mailslot_open(c.path.c_str()), -1) << c.path;
    }
  }
  EXPECT_EQ(plat::mailslot_open(nullptr), -1);
}

// Looking up a host that does not exist asks the machine's resolver, which
// would send a query off this machine: the case runs in a network namespace
// of its own, where the query cannot leave.
TEST(MailslotPaths, AHostThatDoesNotResolveCannotBeOpened) {
  if (!kxtest::can_make_namespaces()) GTEST_SKIP() << "needs root and a machine that allows network namespaces";
  // unshare changes the calling process for good, so a forked child does it. Its exit code tells
  // what went wrong: 10 for no namespace, 1 for an open that succeeded, 2 for the wrong error.
  auto child = kxtest::Child::fork_function([] {
    if (unshare(CLONE_NEWNET) != 0) return 10;
    if (plat::mailslot_open("\\\\no-such-host.invalid\\mailslot\\PelmR005") != -1) return 1;
    return plat::last_error() == plat::kErrorBadNetPath ? 0 : 2;
  });
  EXPECT_EQ(child.wait_exit(kxtest::patient_ms(20000)), 0);
}

TEST(MailslotPort, FromTheEnvironmentWhenValid) {
  struct Case {
    const char* value;  // nullptr: unset
    uint16_t port;
  };
  // The bounds are tried from both sides: 65535 is accepted, while 0 and 65536 fall back to the
  // default. Cut to 16 bits, 65536 would become 0. Trailing letters, an empty value and a minus
  // sign also give the default.
  constexpr std::array cases = {Case{nullptr, plat::kMailslotDefaultPort}, Case{"12345", 12345},
                                Case{"65535", 65535},
                                Case{"0", plat::kMailslotDefaultPort},
                                Case{"65536", plat::kMailslotDefaultPort},
                                Case{"12a", plat::kMailslotDefaultPort},
                                Case{"", plat::kMailslotDefaultPort},
                                Case{"-5", plat::kMailslotDefaultPort}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("KX_MAILSLOT_PORT", c.value, 1);
    else
      unsetenv("KX_MAILSLOT_PORT");
    // The value changes between calls within one process, so the port has to be read from the
    // environment anew rather than remembered.
    EXPECT_EQ(plat::mailslot_network_port(), c.port) << (c.value ? c.value : "unset");
  }
  unsetenv("KX_MAILSLOT_PORT");
}

}  // namespace
