// SPDX-License-Identifier: MIT
// Sending to this machine: the bytes that arrive in a real relay inbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "envelope.h"
#include "inbox.h"
#include "kxcall.h"
#include "os_kind.h"
#include "platform.h"
#include "testsupport.h"

namespace {

using kxtest::Message;
using kxtest::RelayInbox;

// Each case owns a channel of the library's range, so cases run in parallel.
constexpr int kAbcChannel = 10;
constexpr int kLimitChannel = 11;
constexpr int kTextChannel = 12;
constexpr int kConfirmChannel = 13;
constexpr int kEnvelopeBodyChannel = 14;
constexpr int kIdentityChannel = 15;
constexpr int kShrinkChannel = 16;
constexpr int kRefusedChannel = 17;
// No case opens an inbox on this channel; the missing-inbox case depends on that.
constexpr int kMissingChannel = 18;
// The remote case expects this number inside the inbox name "PelmR019", so changing it means
// changing that text too.
constexpr int kRemoteChannel = 19;

// Bytes 0..n-1 of a pattern that holds zero bytes, so nothing stops at a zero.
std::vector<unsigned char> Pattern(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // The pattern repeats after 251 bytes, not 256: index 250 holds 250, index 251 holds 0 and index
  // 256 holds 5. A body shifted by 256 bytes would therefore still compare unequal.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i % 251);
  return bytes;
}

std::string TimeText(const plat::LocalTime& t) { return kxtest::TimeText(t.hour, t.minute, t.second); }

// Takes the next message. With no message it records a failure and returns an empty Message
// instead of stopping the case, because gtest's fatal assertions work only in functions returning
// void. Callers that read at fixed offsets must assert the size first.
Message TakeMessage(RelayInbox& inbox) {
  auto bytes = inbox.Take();
  EXPECT_TRUE(bytes.has_value()) << "no message arrived";
  return Message{bytes.value_or(std::vector<unsigned char>{})};
}

TEST(LibrarySend, TextAbcArrivesAsA79ByteMessage) {
  RelayInbox inbox(kAbcChannel);
  ASSERT_TRUE(inbox.ok());

  // The clock may pass into the next second during the send, so the time is read on both sides and
  // the message may carry either one.
  const plat::LocalTime before = plat::local_time();
  ASSERT_EQ(KXSendData(nullptr, kAbcChannel, "abc", 0), 0);
  const plat::LocalTime after = plat::local_time();

  const Message m = TakeMessage(inbox);
  // 76 bytes of envelope plus the three characters; the text's terminating zero is not sent.
  EXPECT_EQ(m.bytes.size(), 79u);
  EXPECT_TRUE(m.Time() == TimeText(before) || m.Time() == TimeText(after)) << m.Time();
  EXPECT_EQ(m.Ip(), kxtest::ThisAddressText());
  EXPECT_EQ(m.HostName(), kxtest::ThisHostName());
  EXPECT_TRUE(m.FieldsWellFormed());
  EXPECT_EQ(m.ConfirmChannel(), -1);
  // Zero holds only while no confirmed send in this process has written the field, since plain
  // sends leave it as it was.
  EXPECT_EQ(m.SenderOsKind(), 0);
  EXPECT_EQ(m.Body(), "abc");
}

TEST(LibrarySend, LocalBodyLimits) {
  RelayInbox inbox(kLimitChannel);
  ASSERT_TRUE(inbox.ok());
  // One buffer serves both byte cases, so only the length passed, 60000 or 60001, decides the
  // result.
  const auto largest = Pattern(60001);
  const std::string long_text(60001, 't');
  const std::string longest_text(60000, 't');

  struct Case {
    const char* what;
    const void* data;
    int32_t length;
    int32_t result;
    std::size_t body;  // bytes of data that arrive; 0 when nothing may arrive
  };
  // A length of 0 makes the library measure the text itself, so the same limit is tried once
  // through the length argument and once through the text's own length.
  const Case cases[] = {
      {"60000 bytes", largest.data(), 60000, 0, 60000},
      {"60001 bytes", largest.data(), 60001, -1, 0},
      {"text of 60000 characters", longest_text.c_str(), 0, 0, 60000},
      {"text of 60001 characters", long_text.c_str(), 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KXSendData(nullptr, kLimitChannel, c.data, c.length), c.result);
    if (c.result != 0) {
      // A refused send must leave nothing behind; a leftover message would also be taken by the
      // next case in its place.
      EXPECT_TRUE(inbox.Empty());
      continue;
    }
    const Message m = TakeMessage(inbox);
    // This has to be fatal: the comparison below reads c.body bytes from offset 76 and would run
    // past the end of a shorter message.
    ASSERT_EQ(m.bytes.size(), 76 + c.body);
    EXPECT_EQ(std::memcmp(m.bytes.data() + 76, c.data, c.body), 0);
  }
}

TEST(LibrarySend, TextAndLengthDecideTheBody) {
  RelayInbox inbox(kTextChannel);
  ASSERT_TRUE(inbox.ok());
  struct Case {
    const char* data;
    int32_t length;
    std::string body;
  };
  // Length 0 sends the characters up to the first zero byte; any other length here is taken
  // literally. So "abc" with 4 carries its terminator and makes 80 bytes, "a\0b" with 3 keeps the
  // inner zero, and the empty text arrives as a bare 76-byte envelope.
  const Case cases[] = {
      {"abc", 0, "abc"},
      {"abc", 4, std::string("abc\0", 4)},
      {"", 0, ""},
      {"a\0b", 3, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.data << "\" length " << c.length);
    ASSERT_EQ(KXSendData(nullptr, kTextChannel, c.data, c.length), 0);
    const Message m = TakeMessage(inbox);
    EXPECT_EQ(m.bytes.size(), 76 + c.body.size());
    EXPECT_EQ(m.Body(), c.body);
  }
}

TEST(LibrarySend, ConfirmationFieldsFollowTheLastConfirmedSend) {
  RelayInbox inbox(kConfirmChannel);
  ASSERT_TRUE(inbox.ok());
  // A plain send keeps the SenderOsKind that the last confirmed send wrote,
  // even after the process's OsKind has changed.
  struct Step {
    bool confirmed;
    int32_t confirm_channel;
    int32_t os_kind;
    int32_t want_confirm_channel;
    int32_t want_sender_os_kind;
  };
  // The order matters, because each step starts from the envelope the step before left. The second
  // step sets the kind to 1 yet expects the 2 written by the first; the last shows that a
  // confirmed send given -1 still writes the kind, which goes from 1 back to 2.
  const Step steps[] = {
      {true, 100, 2, 100, 2},
      {false, 0, 1, -1, 2},
      {true, 300, 1, 300, 1},  // the confirmation channel is stored as given
      {true, -1, 2, -1, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << (s.confirmed ? "confirmed " : "plain ") << s.confirm_channel);
    kxlib::SetOsKind(s.os_kind);
    const int32_t result = s.confirmed
                               ? KXSendDataSync(nullptr, kConfirmChannel, "x", 0, s.confirm_channel)
                               : KXSendData(nullptr, kConfirmChannel, "x", 0);
    ASSERT_EQ(result, 0);
    const Message m = TakeMessage(inbox);
    EXPECT_EQ(m.ConfirmChannel(), s.want_confirm_channel);
    EXPECT_EQ(m.SenderOsKind(), s.want_sender_os_kind);
  }
}

TEST(LibrarySend, EnvelopeAsBodyCarriesTheFreshlyRewrittenEnvelope) {
  RelayInbox inbox(kEnvelopeBodyChannel);
  ASSERT_TRUE(inbox.ok());
  // Puts 100 in the confirmation field, so the -1 expected at the end can only come from the plain
  // send rewriting it.
  ASSERT_EQ(KXSendDataSync(nullptr, kEnvelopeBodyChannel, "first", 0, 100), 0);
  ASSERT_TRUE(inbox.Take().has_value());
  // A stale time shows whether the body was copied before the envelope was updated.
  std::memcpy(kxlib::SendBuffer().data(), "99:99:99", 9);

  // The body's source is the library's own send buffer, the first 76 bytes of it, so the envelope
  // is both rewritten and copied behind itself during this call.
  ASSERT_EQ(KXSendData(nullptr, kEnvelopeBodyChannel, kxlib::SendBuffer().data(), 76), 0);
  const Message m = TakeMessage(inbox);
  ASSERT_EQ(m.bytes.size(), 152u);
  // Equal halves show that the copy was made after the update, but two stale halves would be equal
  // as well; the time check that follows rules that out.
  EXPECT_EQ(std::memcmp(m.bytes.data(), m.bytes.data() + 76, 76), 0);
  EXPECT_NE(m.Time(), "99:99:99");
  EXPECT_EQ(m.ConfirmChannel(), -1);
}

TEST(LibrarySend, ShorterBodyLeavesOlderBytesUnsent) {
  RelayInbox inbox(kShrinkChannel);
  ASSERT_TRUE(inbox.ok());
  const std::string longer(100, 'L');
  const std::string shorter(10, 's');
  ASSERT_EQ(KXSendData(nullptr, kShrinkChannel, longer.data(), 100), 0);
  ASSERT_EQ(KXSendData(nullptr, kShrinkChannel, shorter.data(), 10), 0);
  // Both messages are already queued, so the longer one has to be taken off first.
  ASSERT_TRUE(inbox.Take().has_value());
  const Message m = TakeMessage(inbox);
  EXPECT_EQ(m.bytes.size(), 86u);
  EXPECT_EQ(m.Body(), shorter);
  // The 100-byte body filled offsets 76 to 175 and the 10-byte one overwrote 76 to 85, which
  // leaves 90 old bytes from 86 on.
  const auto rest = kxlib::SendBuffer().subspan(86, 90);
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::byte b) { return b == std::byte{'L'}; }));
}

TEST(LibrarySend, IdentityIsLookedUpOncePerProcess) {
  RelayInbox inbox(kIdentityChannel);
  ASSERT_TRUE(inbox.ok());
  ASSERT_EQ(KXSendData(nullptr, kIdentityChannel, "one", 0), 0);
  ASSERT_TRUE(inbox.Take().has_value());
  ASSERT_TRUE(kxlib::IdentityFilled());
  // A second lookup would zero the buffer and overwrite this marker.
  std::memcpy(kxlib::SendBufferField(kxlib::kIpField).data(), "1.2.3.4", 8);

  // The marker must survive this send and arrive as the address, which shows that the filled
  // identity was reused.
  ASSERT_EQ(KXSendData(nullptr, kIdentityChannel, "two", 0), 0);
  EXPECT_EQ(TakeMessage(inbox).Ip(), "1.2.3.4");
}

TEST(LibrarySend, RefusedArgumentsChangeNothing) {
  // The checks below need an unfilled identity and a zeroed buffer, which an earlier send in the
  // same process would have spoiled.
  kxlib::ResetSendStateForTests();
  RelayInbox inbox(kRefusedChannel);
  ASSERT_TRUE(inbox.ok());
  const auto bytes = Pattern(60001);
  const std::string text_60001(60001, 't');
  const std::string text_321(321, 't');
  const std::string host_108(108, 'h');
  const char* local = nullptr;
  constexpr int ch = kRefusedChannel;

  struct Case {
    const char* what;
    // Each call is stored and run inside the loop, so the state checks follow every single refusal
    // and the trace names the case that broke them.
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"channel 0", [&] { return KXSendData(local, 0, "abc", 0); }},
      {"channel 256", [&] { return KXSendData(local, 256, "abc", 0); }},
      {"confirmed, channel 0", [&] { return KXSendDataSync(local, 0, "abc", 0, 100); }},
      {"negative length", [&] { return KXSendData(local, ch, "abc", -1); }},
      {"60001 bytes here", [&] { return KXSendData(local, ch, bytes.data(), 60001); }},
      {"text of 60001 here", [&] { return KXSendData(local, ch, text_60001.c_str(), 0); }},
      {"321 bytes remote", [&] { return KXSendData("127.0.0.1", ch, bytes.data(), 321); }},
      {"text of 321 remote", [&] { return KXSendData("127.0.0.1", ch, text_321.c_str(), 0); }},
      {"null data", [&] { return KXSendData(local, ch, nullptr, 3); }},
      {"null text", [&] { return KXSendData(local, ch, nullptr, 0); }},
      {"confirmed, null data", [&] { return KXSendDataSync(local, ch, nullptr, 0, 100); }},
      {"host of 108", [&] { return KXSendData(host_108.c_str(), ch, "abc", 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
    EXPECT_FALSE(kxlib::IdentityFilled()) << "the identity was looked up";
    const auto buffer = kxlib::SendBuffer();
    // Even a refused send must not have written its envelope or copied part of its body before the
    // arguments were checked.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::byte b) { return b == std::byte{0}; }));
    EXPECT_TRUE(inbox.Empty());
  }
}

// A UDP socket on loopback that stands in for another machine's mailslot
// service: the library's network writes go to its port.
class RemoteService {
 public:
  RemoteService() {
    // The port is left at zero for bind, so the system picks a free one; getsockname then reads it
    // back for the environment variable.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    ::setenv("KX_MAILSLOT_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);
    plat::mailslot_set_loopback_is_remote(true);
  }
  ~RemoteService() {
    plat::mailslot_set_loopback_is_remote(false);
    ::unsetenv("KX_MAILSLOT_PORT");
    ::close(fd_);
  }

  // The next datagram, decoded by the platform's own reader of the format.
  std::optional<std::pair<std::string, Message>> Take(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    std::array<std::byte, 2048> datagram;
    const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
    plat::MailslotDatagram decoded{};
    if (n <= 0 || plat::mailslot_datagram_decode(std::span(datagram).first(static_cast<std::size_t>(n)),
                                                 &decoded) != plat::DatagramFault::none) {
      return std::nullopt;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(decoded.data.data());
    // The name and data are copied into owning objects, because the datagram array ends with this
    // call.
    return std::pair{std::string(decoded.name), Message{{data, data + decoded.data.size()}}};
  }

 private:
  int fd_ = -1;
};

TEST(LibrarySend, RemoteBodyLimitsAndDatagram) {
  // Must exist before the first send, since its constructor redirects the library's network writes
  // to the test's port.
  RemoteService service;
  const auto bytes = Pattern(321);
  const std::string text_320(320, 't');
  const std::string text_321(321, 't');
  struct Case {
    const char* what;
    const void* data;
    int32_t length;
    int32_t result;
    std::size_t body;
  };
  const Case cases[] = {
      {"320 bytes", bytes.data(), 320, 0, 320},
      {"321 bytes", bytes.data(), 321, -1, 0},
      {"text of 320 characters", text_320.c_str(), 0, 0, 320},
      {"text of 321 characters", text_321.c_str(), 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KXSendData("127.0.0.1", kRemoteChannel, c.data, c.length), c.result);
    if (c.result != 0) continue;  // a stray datagram would break the next case
    const auto arrived = service.Take();
    ASSERT_TRUE(arrived.has_value());
    const auto& [inbox, m] = *arrived;
    EXPECT_EQ(inbox, "PelmR019");
    ASSERT_EQ(m.bytes.size(), 76 + c.body);
    EXPECT_EQ(m.HostName(), kxtest::ThisHostName());
    EXPECT_EQ(m.ConfirmChannel(), -1);
    EXPECT_EQ(std::memcmp(m.bytes.data() + 76, c.data, c.body), 0);
  }
  // Every accepted send was already taken in the loop, so anything still arriving would come from
  // a refused send or a duplicate; a short wait is enough.
  EXPECT_FALSE(service.Take(100).has_value());
}

TEST(LibrarySendSlow, MissingInboxFailsAfterAboutTwoSeconds) {
  const int64_t start = plat::monotonic_us();
  EXPECT_EQ(KXSendData(nullptr, kMissingChannel, "abc", 0), -1);
  const int64_t elapsed_ms = (plat::monotonic_us() - start) / 1000;
  // The lower bound shows that the send keeps waiting for an inbox before giving up; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(elapsed_ms, 1800);
  EXPECT_LE(elapsed_ms, 5000);
}

// Host names of 39 and 40 characters, each in a namespace of its own (fresh
// host name, no network: the name resolves nowhere). The child sends to an
// inbox of its own namespace and prints the identity that arrived.
TEST(LibrarySend, HostNameLengthDecidesTheIdentity) {
  if (!kxtest::can_make_namespaces()) GTEST_SKIP() << "needs root and a machine that allows UTS and network namespaces";
  struct Case {
    std::size_t length;
    bool host_name_sent;
  };
  for (const Case c : {Case{39, true}, Case{40, false}}) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'n');
    // The namespaces and host name change only in the forked child. Its exit codes 2 to 5 tell
    // which step failed, and the parent expects 0.
    auto child = kxtest::Child::fork_function([&] {
      if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0) return 2;
      if (sethostname(name.data(), name.size()) != 0) return 3;
      // The fork copies the parent's send state; without the reset an identity filled earlier
      // would be sent instead of one looked up under the new name.
      kxlib::ResetSendStateForTests();
      RelayInbox inbox(kIdentityChannel);
      if (!inbox.ok() || KXSendData(nullptr, kIdentityChannel, "abc", 0) != 0) return 4;
      const auto bytes = inbox.Take();
      if (!bytes) return 5;
      const Message m{*bytes};
      kxtest::say("host=" + m.HostName());
      kxtest::say("ip=" + m.Ip());
      kxtest::say(m.FieldsWellFormed() ? "well-formed" : "malformed");
      return 0;
    });
    // A name of 39 characters arrives whole, while one of 40 gives an empty host field rather than
    // a shortened name, and the send still succeeds. The lines are read in the order the child
    // prints them.
    EXPECT_EQ(child.read_line(kxtest::patient_ms(5000)), "host=" + (c.host_name_sent ? name : std::string{}));
    EXPECT_EQ(child.read_line(kxtest::patient_ms(5000)), "ip=");
    EXPECT_EQ(child.read_line(kxtest::patient_ms(5000)), "well-formed");
    EXPECT_EQ(child.wait_exit(kxtest::patient_ms(5000)), 0);
  }
}

}  // namespace
