// SPDX-License-Identifier: MIT
// Receiving: what KXRecvData and KXRecvDataInfo hand over from a library
// inbox, when they acknowledge and where they send delivery confirmations.
// The test opens the channel's entry by hand; a window of a child process
// plays the relay and reports every signal it takes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channels.h"
#include "envelope.h"
#include "inbox.h"
#include "kxcall.h"
#include "mailslot.h"
#include "os_kind.h"
#include "platform.h"
#include "relay_processes.h"
#include "signal_codes.h"
#include "testsupport.h"
#include "window_owner.h"
#include "window_signal.h"

namespace {

using kxtest::Message;
using kxtest::RelayInbox;

constexpr int kPaddingChannel = 70;
constexpr int kCutChannel = 71;
constexpr int kNothingChannel = 72;
constexpr int kNothingConfirmChannel = 73;
constexpr int kNotOpenChannel = 74;
constexpr int kRelayGoneChannel = 75;
constexpr int kRelayGoneConfirmChannel = 76;
constexpr int kAddressingChannel = 77;
constexpr int kNullPointerChannel = 78;
constexpr int kAddressingConfirmChannel = 79;
constexpr int kClosedConfirmChannel = 80;
constexpr int kClosedConfirmReplyChannel = 81;
constexpr int kVerifiedChannel = 82;
constexpr int kVerifiedOtherChannel = 83;

constexpr int32_t kMarkerCode = 42;

// The sender's side of a message as it lies in the library inbox.
struct Envelope {
  std::string time = "12:34:56";
  std::string ip = "192.168.0.5";
  std::string host_name = "PC1";
  int32_t confirm_channel = -1;
  int32_t sender_os_kind = 0;
};

void PutText(std::vector<unsigned char>& bytes, std::size_t offset, const std::string& text) {
  std::memcpy(bytes.data() + offset, text.data(), text.size());
}

void PutInt32(std::vector<unsigned char>& bytes, std::size_t offset, int32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<unsigned char>(static_cast<uint32_t>(value) >> (8 * i));
  }
}

// Envelope and body, laid out by the wire format rather than by the library.
std::vector<unsigned char> Compose(const Envelope& e, const std::string& body) {
  std::vector<unsigned char> bytes(76 + body.size(), 0);
  PutText(bytes, 0, e.time);
  PutText(bytes, 9, e.ip);
  PutText(bytes, 25, e.host_name);
  PutInt32(bytes, 68, e.confirm_channel);
  PutInt32(bytes, 72, e.sender_os_kind);
  PutText(bytes, 76, body);
  return bytes;
}

std::string Padded(const std::string& text, std::size_t width, char fill) {
  return text + std::string(width - text.size(), fill);
}

std::string SignalLine(int channel, int32_t code) {
  return kxtest::WindowLine(kxtest::RelayTitle(channel), plat::kMsgRButtonUp, 0, -10, -10 * code);
}

class Receive : public testing::Test {
 protected:
  void SetUp() override {
    kxlib::ResetChannelsForTests();
    kxlib::ResetSendStateForTests();
    kxlib::SetOsKind(2);
  }
  void TearDown() override { kxlib::ResetChannelsForTests(); }

  // Opens the entry of a channel as KXInit would, without a relay.
  void OpenEntry(int channel) {
    kxlib::Channel(channel) = {1, MailslotCreate(kxtest::LibraryInboxName(channel).c_str())};
    ASSERT_GT(kxlib::Channel(channel).inbox, 0);
  }

  // Writes a message into a channel's library inbox, as its relay does.
  static void Put(int channel, const std::vector<unsigned char>& bytes) {
    const auto size = static_cast<int32_t>(bytes.size());
    ASSERT_EQ(MailslotWriteLocal(kxtest::LibraryInboxName(channel).c_str(), bytes.data(), size), size);
  }

  // True when the channel's library inbox holds no message.
  static bool InboxEmpty(int channel) {
    static std::array<std::byte, 70000> scratch;
    return MailslotRead(kxlib::Channel(channel).inbox, scratch.data(), scratch.size()) == 0;
  }

  // The relay window of a channel, played by a child process.
  static kxtest::Child StartRelayWindow(int channel) {
    return kxtest::StartWindowOwner({{kxtest::RelayTitle(channel), 0}});
  }

  // Sends a marker signal and expects it to be the next line of the relay
  // window: no other signal reached it since the last line read.
  static void ExpectNoSignalSince(kxtest::Child& relay, int channel) {
    ASSERT_EQ(kxlib::SendSignal(kxtest::RelayTitle(channel).c_str(), kMarkerCode), 0);
    EXPECT_EQ(relay.read_line(kxtest::patient_ms(2000)), SignalLine(channel, kMarkerCode));
  }
};

TEST_F(Receive, BodyAndRecordArePaddedWithTheFillCharacter) {
  OpenEntry(kPaddingChannel);
  auto relay = StartRelayWindow(kPaddingChannel);
  ASSERT_TRUE(relay.wait_ready());

  struct Case {
    const char* fill;
    char fill_byte;
    bool with_record;
  };
  const Case cases[] = {
      {" ", ' ', true},
      {"*-", '*', true},  // only the first byte counts
      {"", '\0', false},  // an empty text fills with zeros
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fill '" << c.fill << "'");
    Put(kPaddingChannel, Compose({}, "abc"));
    std::array<char, 16> body;
    body.fill('Z');
    std::array<char, 70> record;
    record.fill('Z');
    const int32_t result = c.with_record
                               ? KXRecvDataInfo(kPaddingChannel, body.data(), 10, c.fill, record.data())
                               : KXRecvData(kPaddingChannel, body.data(), 10, c.fill);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(std::string(body.data(), 16), Padded("abc", 10, c.fill_byte) + "ZZZZZZ");
    if (c.with_record) {
      EXPECT_EQ(std::string(record.data(), 70), Padded("12:34:56", 9, c.fill_byte) +
                                                     Padded("192.168.0.5", 16, c.fill_byte) +
                                                     Padded("PC1", 41, c.fill_byte) + "ZZZZ");
    }
    EXPECT_EQ(relay.read_line(kxtest::patient_ms(2000)), SignalLine(kPaddingChannel, kx::SIGNAL_ACK));
  }
}

// The reserved field as the relay leaves it: "KV" and 1 only on what this
// machine's keyed service delivered verified. Each message read sets the mark
// of its channel for the reading thread alone, as KXWinRecvVerified gives it.
TEST_F(Receive, VerifiedMarkIsRecordedPerThreadAndChannel) {
  OpenEntry(kVerifiedChannel);
  OpenEntry(kVerifiedOtherChannel);
  auto relay = StartRelayWindow(kVerifiedChannel);
  auto other_relay = StartRelayWindow(kVerifiedOtherChannel);
  ASSERT_TRUE(relay.wait_ready());
  ASSERT_TRUE(other_relay.wait_ready());
  EXPECT_FALSE(plat::received_verified(kVerifiedChannel));

  struct Case {
    const char* what;
    std::array<unsigned char, 3> reserved;
    bool verified;
  };
  const Case cases[] = {
      {"the keyed service's mark", {'K', 'V', 1}, true},
      {"zeros", {0, 0, 0}, false},
      {"another version", {'K', 'V', 2}, false},
      {"a mark cut short", {'K', 'V', 0}, false},
      {"the old one-byte mark", {1, 0, 0}, false},
      {"the mark again", {'K', 'V', 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = Compose({}, "abc");
    std::memcpy(bytes.data() + 65, c.reserved.data(), 3);
    Put(kVerifiedChannel, bytes);
    std::array<char, 8> body;
    ASSERT_EQ(KXRecvData(kVerifiedChannel, body.data(), body.size(), " "), 3);
    EXPECT_EQ(relay.read_line(kxtest::patient_ms(2000)), SignalLine(kVerifiedChannel, kx::SIGNAL_ACK));
    EXPECT_EQ(plat::received_verified(kVerifiedChannel), c.verified);
    // Nothing waiting leaves the mark of the last message as it was.
    ASSERT_EQ(KXRecvData(kVerifiedChannel, body.data(), body.size(), " "), 0);
    EXPECT_EQ(plat::received_verified(kVerifiedChannel), c.verified);
  }
  // Verified on one channel says nothing of another, nor of another thread.
  auto plain = Compose({}, "xyz");
  Put(kVerifiedOtherChannel, plain);
  std::array<char, 8> body;
  ASSERT_EQ(KXRecvData(kVerifiedOtherChannel, body.data(), body.size(), " "), 3);
  EXPECT_TRUE(plat::received_verified(kVerifiedChannel));
  EXPECT_FALSE(plat::received_verified(kVerifiedOtherChannel));
  bool seen_elsewhere = true;
  std::thread([&] { seen_elsewhere = plat::received_verified(kVerifiedChannel); }).join();
  EXPECT_FALSE(seen_elsewhere);
}

TEST_F(Receive, LongBodyIsCutToTheBufferAndItsRestLost) {
  OpenEntry(kCutChannel);
  auto relay = StartRelayWindow(kCutChannel);
  ASSERT_TRUE(relay.wait_ready());
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('0' + i % 10));
  Put(kCutChannel, Compose({}, hundred));

  std::array<char, 12> body;
  body.fill('Z');
  EXPECT_EQ(KXRecvData(kCutChannel, body.data(), 10, " "), 10);
  EXPECT_EQ(std::string(body.data(), 12), "0123456789ZZ");
  EXPECT_EQ(relay.read_line(kxtest::patient_ms(2000)), SignalLine(kCutChannel, kx::SIGNAL_ACK));
  EXPECT_EQ(KXRecvData(kCutChannel, body.data(), 10, " "), 0);
  ExpectNoSignalSince(relay, kCutChannel);
}

// Messages that deliver nothing: the caller's buffers stay as they were, and
// neither an acknowledgement nor a confirmation goes out.
TEST_F(Receive, NothingDeliveredMeansNothingSent) {
  OpenEntry(kNothingChannel);
  auto relay = StartRelayWindow(kNothingChannel);
  ASSERT_TRUE(relay.wait_ready());
  // Every message asks for a confirmation that this machine would receive.
  RelayInbox confirmations(kNothingConfirmChannel);
  ASSERT_TRUE(confirmations.ok());
  Envelope asks;
  asks.ip = "127.0.0.1";
  asks.host_name = "localhost";
  asks.confirm_channel = kNothingConfirmChannel;
  asks.sender_os_kind = 2;
  const auto abc = Compose(asks, "abc");
  auto short_message = Compose(asks, "");
  short_message.resize(50);

  struct Case {
    const char* what;
    std::optional<std::vector<unsigned char>> message;
    int32_t length;
    int32_t result;
    int cause;  // errno afterwards; kUntouched: as it was before
    bool taken = true;  // the message is gone from the inbox afterwards
  };
  constexpr int kUntouched = 4242;
  const Case cases[] = {
      {"empty inbox", std::nullopt, 10, 0, kUntouched},
      {"empty body", Compose(asks, ""), 10, 0, kUntouched},
      {"buffer length 0", abc, 0, 0, kUntouched},
      {"shorter than an envelope", short_message, 10, -1, EBADMSG},
      // Refused before anything is read: the message waits on.
      {"negative buffer length", abc, -1, -1, EINVAL, false},
      // Only the relay writes the library inbox, and it forwards no such
      // message: a failure of the system.
      {"larger than the receive buffer", Compose(asks, std::string(60001, 'x')), 10, -1, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.message) Put(kNothingChannel, *c.message);
    std::array<char, 16> body;
    body.fill('Z');
    std::array<char, 66> record;
    record.fill('Z');
    errno = kUntouched;
    EXPECT_EQ(KXRecvDataInfo(kNothingChannel, body.data(), c.length, " ", record.data()), c.result);
    EXPECT_EQ(errno, c.cause);
    EXPECT_EQ(std::string(body.data(), body.size()), std::string(body.size(), 'Z'));
    EXPECT_EQ(std::string(record.data(), record.size()), std::string(record.size(), 'Z'));
    // Looking takes what waits: a message left untaken is gone after it.
    EXPECT_EQ(InboxEmpty(kNothingChannel), c.taken);
    EXPECT_TRUE(confirmations.Empty());
  }
  ExpectNoSignalSince(relay, kNothingChannel);
}

TEST_F(Receive, ChannelsNotOpenAreRefusedWithoutReading) {
  // The library inbox exists, but this process's table does not hold it.
  const std::string path = "\\\\.\\mailslot\\PelmS074";
  const int32_t inbox = plat::mailslot_create(path.c_str());
  ASSERT_GT(inbox, 0);
  const auto abc = Compose({}, "abc");
  ASSERT_EQ(MailslotWrite(path.c_str(), abc.data(), static_cast<int32_t>(abc.size())),
            static_cast<int32_t>(abc.size()));

  std::array<char, 10> body{};
  std::array<char, 66> record{};
  EXPECT_EQ(KXRecvData(kNotOpenChannel, body.data(), 10, " "), -1);
  EXPECT_EQ(KXRecvData(0, body.data(), 10, " "), -1);
  EXPECT_EQ(KXRecvData(256, body.data(), 10, " "), -1);
  EXPECT_EQ(KXRecvDataInfo(kNotOpenChannel, body.data(), 10, " ", record.data()), -1);

  std::array<std::byte, 256> waiting;
  int32_t count = 0;
  EXPECT_TRUE(plat::mailslot_read(inbox, waiting, &count));
  EXPECT_EQ(count, 79);
  plat::mailslot_close(inbox);
}

TEST_F(Receive, NullPointersAreRefusedWithoutReading) {
  OpenEntry(kNullPointerChannel);
  Put(kNullPointerChannel, Compose({}, "abc"));
  std::array<char, 10> body{};
  std::array<char, 66> record{};
  EXPECT_EQ(KXRecvData(kNullPointerChannel, nullptr, 10, " "), -1);
  EXPECT_EQ(KXRecvData(kNullPointerChannel, body.data(), 10, nullptr), -1);
  EXPECT_EQ(KXRecvDataInfo(kNullPointerChannel, nullptr, 10, " ", record.data()), -1);
  EXPECT_EQ(KXRecvDataInfo(kNullPointerChannel, body.data(), 10, " ", nullptr), -1);
  EXPECT_FALSE(InboxEmpty(kNullPointerChannel));
}

TEST_F(Receive, RelayGoneDeliversTheBodyButFails) {
  OpenEntry(kRelayGoneChannel);  // no window carries PelmW075
  RelayInbox confirmations(kRelayGoneConfirmChannel);
  ASSERT_TRUE(confirmations.ok());
  Envelope asks;
  asks.ip = "127.0.0.1";
  asks.host_name = "localhost";
  asks.confirm_channel = kRelayGoneConfirmChannel;
  Put(kRelayGoneChannel, Compose(asks, "abc"));

  std::array<char, 10> body{};
  std::array<char, 66> record{};
  EXPECT_EQ(KXRecvDataInfo(kRelayGoneChannel, body.data(), 10, " ", record.data()), -1);
  EXPECT_EQ(std::string(body.data(), 10), Padded("abc", 10, ' '));
  EXPECT_EQ(std::string(record.data(), 9), "12:34:56 ");
  EXPECT_TRUE(InboxEmpty(kRelayGoneChannel));
  EXPECT_TRUE(confirmations.Empty());
}

// A sender may ask for a confirmation to any channel; one that is not open
// must not hold the read up (a write to it would retry for seconds).
TEST_F(Receive, ConfirmationToAClosedChannelDoesNotHoldTheReadUp) {
  OpenEntry(kClosedConfirmChannel);
  auto relay = StartRelayWindow(kClosedConfirmChannel);
  ASSERT_TRUE(relay.wait_ready());
  Envelope asks;
  asks.ip = "127.0.0.1";
  asks.host_name = "localhost";
  asks.confirm_channel = kClosedConfirmReplyChannel;  // no relay inbox anywhere
  asks.sender_os_kind = 2;
  for (int i = 0; i < 3; ++i) {
    Put(kClosedConfirmChannel, Compose(asks, "abc"));
    std::array<char, 10> body{};
    std::array<char, 66> record{};
    const int64_t start_us = plat::monotonic_us();
    EXPECT_EQ(KXRecvDataInfo(kClosedConfirmChannel, body.data(), 10, " ", record.data()), 3);
    // Sooner than a single retry's sleep: one attempt, nothing waited for.
    EXPECT_LT(plat::monotonic_us() - start_us, int64_t{kWriteOpenRetryMs} * 1000) << "read " << i;
  }
}

// Two UDP sockets on one port, on 127.0.0.1 and 127.0.0.2, stand in for the
// mailslot services of two other machines: which of them a confirmation
// reaches tells whether it was addressed by host name ("localhost") or by the
// IP text ("127.0.0.2").
class TwoRemoteServices {
 public:
  TwoRemoteServices() {
    for (int attempt = 0; attempt < 20 && !ok(); ++attempt) {
      Close();
      by_name_ = Bind("127.0.0.1", 0);
      by_ip_ = Bind("127.0.0.2", Port(by_name_));
    }
    if (!ok()) return;
    ::setenv("KX_MAILSLOT_PORT", std::to_string(Port(by_name_)).c_str(), 1);
    plat::mailslot_set_loopback_is_remote(true);
  }
  ~TwoRemoteServices() {
    plat::mailslot_set_loopback_is_remote(false);
    ::unsetenv("KX_MAILSLOT_PORT");
    Close();
  }
  bool ok() const { return by_name_ >= 0 && by_ip_ >= 0; }

  struct Arrival {
    bool by_name;
    std::string inbox;
    Message message;
  };

  // The next datagram on either socket, decoded by the platform's reader.
  std::optional<Arrival> Take(int timeout_ms) {
    std::array<pollfd, 2> watched{{{by_name_, POLLIN, 0}, {by_ip_, POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), timeout_ms) <= 0) return std::nullopt;
    const bool by_name = (watched[0].revents & POLLIN) != 0;
    std::array<std::byte, 2048> datagram;
    const ssize_t n = ::recv(by_name ? by_name_ : by_ip_, datagram.data(), datagram.size(), 0);
    plat::MailslotDatagram decoded{};
    if (n <= 0 ||
        plat::mailslot_datagram_decode(std::span(datagram).first(static_cast<std::size_t>(n)),
                                       &decoded) != plat::DatagramFault::none) {
      return std::nullopt;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(decoded.data.data());
    return Arrival{by_name, std::string(decoded.name), Message{{data, data + decoded.data.size()}}};
  }

 private:
  static int Bind(const char* address_text, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, address_text, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static uint16_t Port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }
  void Close() {
    for (int* fd : {&by_name_, &by_ip_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  int by_name_ = -1;
  int by_ip_ = -1;
};

TEST_F(Receive, ConfirmationGoesByHostNameOrByIpAsOsKindsDecide) {
  TwoRemoteServices services;
  ASSERT_TRUE(services.ok());
  OpenEntry(kAddressingChannel);
  auto relay = StartRelayWindow(kAddressingChannel);
  ASSERT_TRUE(relay.wait_ready());

  enum class Goes { kByName, kByIp, kNowhere };
  struct Case {
    const char* what;
    int32_t receiver_os_kind;
    int32_t sender_os_kind;
    const char* host_name;
    int32_t confirm_channel;
    Goes goes;
  };
  const Case cases[] = {
      {"both NT", 2, 2, "localhost", kAddressingConfirmChannel, Goes::kByIp},
      {"sender kind unknown", 2, 0, "localhost", kAddressingConfirmChannel, Goes::kByIp},
      {"sender older family", 2, 1, "localhost", kAddressingConfirmChannel, Goes::kByName},
      {"receiver older family", 1, 2, "localhost", kAddressingConfirmChannel, Goes::kByName},
      // A name that does not resolve: the sender's address from the envelope,
      // once the lookup, off the reading thread, has given up.
      {"host name does not resolve", 1, 2, "kx-no-such-host.invalid", kAddressingConfirmChannel, Goes::kByIp},
      {"no confirmation wanted", 2, 2, "localhost", -1, Goes::kNowhere},
      {"confirmation channel out of range", 2, 2, "localhost", 256, Goes::kNowhere},
      // A host name from the network must not reshape the mailslot path:
      // unchecked, this one would reach inbox x\mailslot\PelmR079 of localhost.
      {"host name holds a backslash", 1, 2, "localhost\\mailslot\\x", kAddressingConfirmChannel,
       Goes::kNowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxlib::SetOsKind(c.receiver_os_kind);
    Envelope e;
    e.ip = "127.0.0.2";
    e.host_name = c.host_name;
    e.confirm_channel = c.confirm_channel;
    e.sender_os_kind = c.sender_os_kind;
    Put(kAddressingChannel, Compose(e, "abc"));

    std::array<char, 10> body{};
    std::array<char, 66> record{};
    const int64_t start_us = plat::monotonic_us();
    EXPECT_EQ(KXRecvDataInfo(kAddressingChannel, body.data(), 10, " ", record.data()), 3);
    // Whatever the lookup takes (up to 2 s), the read does not wait for it:
    // it returns sooner than a single retry's sleep.
    EXPECT_LT(plat::monotonic_us() - start_us, int64_t{kWriteOpenRetryMs} * 1000);
    EXPECT_EQ(relay.read_line(kxtest::patient_ms(2000)), SignalLine(kAddressingChannel, kx::SIGNAL_ACK));

    const auto arrival = services.Take(c.goes == Goes::kNowhere ? 200 : 5000);
    if (c.goes == Goes::kNowhere) {
      EXPECT_FALSE(arrival.has_value()) << "sent to " << arrival->inbox;
      continue;
    }
    ASSERT_TRUE(arrival.has_value());
    EXPECT_EQ(arrival->by_name, c.goes == Goes::kByName);
    EXPECT_EQ(arrival->inbox, "PelmR079");
    // 152 bytes: the confirmation's own envelope, then a copy of it as body.
    const Message& m = arrival->message;
    ASSERT_EQ(m.bytes.size(), 152u);
    EXPECT_TRUE(std::equal(m.bytes.begin(), m.bytes.begin() + 76, m.bytes.begin() + 76));
    EXPECT_TRUE(m.FieldsWellFormed());
    EXPECT_EQ(m.ConfirmChannel(), -1);
    EXPECT_EQ(m.SenderOsKind(), 0) << "this process made no confirmed send";
    EXPECT_EQ(m.HostName(), kxtest::ThisHostName());
    EXPECT_EQ(m.Ip(), kxtest::ThisAddressText());
  }
}

}  // namespace
