// SPDX-License-Identifier: MIT
// The mailslot network service as a process: delivery, what it drops, its
// arguments and exit codes, a keyed service's local sends; with root, two
// machines in network namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer_limit.h"
#include "deliveries.h"
#include "delivery.h"
#include "drop_log.h"
#include "intake.h"
#include "lan_key.h"
#include "platform.h"
#include "program_run.h"
#include "testsupport.h"

namespace {

std::string service_program() { return kxtest::bin_dir() + "/kxmailslotd"; }

std::string local_path(const std::string& name) { return "\\\\.\\mailslot\\" + name; }

// The loopback address with a port (0: any, for a bind).
sockaddr_in loopback(uint16_t port = 0) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A UDP port that was free a moment ago.
uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback();
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string datagram(std::string_view name, std::string_view data) {
  std::string d = "KXMS";
  d += '\x01';
  d += static_cast<char>(name.size());
  d += name;
  d += data;
  return d;
}

void send_udp(uint16_t port, std::string_view bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_in to = loopback(port);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Polls an inbox until a message arrives; empty after the timeout.
std::string wait_message(int32_t inbox, int timeout_ms) {
  std::array<std::byte, plat::kMailslotLocalMax> buffer;
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  for (;;) {
    int32_t count = 0;
    if (plat::mailslot_read(inbox, buffer, &count))
      return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(count));
    if (plat::monotonic_us() >= deadline) return {};
    plat::sleep_ms(10);
  }
}

class ServiceOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_udp_port();
    // "--opt=value" here, "--opt value" in the other tests.
    service_.emplace(kxtest::Child::spawn(
        {service_program(), "--port=" + std::to_string(port_), "--bind=127.0.0.1"}));
    ASSERT_TRUE(service_->wait_ready()) << "the service did not start";
    name_ = kxtest::unique_name("SvcInbox");
    inbox_ = plat::mailslot_create(local_path(name_).c_str());
    ASSERT_GT(inbox_, 0);
  }
  void TearDown() override {
    if (inbox_ > 0) plat::mailslot_close(inbox_);
  }
  uint16_t port_ = 0;
  std::optional<kxtest::Child> service_;
  std::string name_;
  int32_t inbox_ = -1;
};

TEST_F(ServiceOnLoopback, DeliversDatagramsIntoTheInbox) {
  send_udp(port_, datagram(name_, "hello"));
  EXPECT_EQ(wait_message(inbox_, kxtest::patient_ms(3000)), "hello");

  // The platform's own network writer, with loopback standing in for
  // another machine, and an upper-case name.
  setenv("KX_MAILSLOT_PORT", std::to_string(port_).c_str(), 1);
  plat::mailslot_set_loopback_is_remote(true);
  std::string upper = name_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string data(plat::kMailslotNetworkMax, 'z');
  int32_t writer = plat::mailslot_open(("\\\\127.0.0.1\\mailslot\\" + upper).c_str());
  ASSERT_GT(writer, 0);
  int32_t written = 0;
  EXPECT_TRUE(plat::mailslot_send(writer, {reinterpret_cast<const std::byte*>(data.data()), data.size()}, &written));
  plat::mailslot_close(writer);
  plat::mailslot_set_loopback_is_remote(false);
  unsetenv("KX_MAILSLOT_PORT");
  EXPECT_EQ(wait_message(inbox_, kxtest::patient_ms(3000)), data);
}

TEST_F(ServiceOnLoopback, DropsWhatCannotBeDeliveredAndGoesOn) {
  const std::vector<std::string> undeliverable = {
      "garbage",
      datagram(name_, "").substr(0, 5),
      "KXMS\x02" + datagram(name_, "other version").substr(5),
      datagram(name_, std::string(plat::kMailslotNetworkMax + 1, 'l')),
      datagram(name_, std::string(2000, 'h')),
      datagram(kxtest::unique_name("SvcMissing"), "nobody reads this"),
  };
  for (const std::string& d : undeliverable) send_udp(port_, d);
  send_udp(port_, datagram(name_, "still here"));
  EXPECT_EQ(wait_message(inbox_, kxtest::patient_ms(3000)), "still here");
  EXPECT_EQ(wait_message(inbox_, 200), "") << "nothing undeliverable reached the inbox";

  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait_exit(kxtest::patient_ms(5000)), 0);
}

// Whether this process may have the service's default receive buffer:
// beyond net.core.rmem_max only with CAP_NET_ADMIN.
bool full_receive_buffer_allowed() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int wanted = 4 * 1024 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t size = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size);
  close(fd);
  return granted / 2 >= wanted;
}

// The kernel's count of the datagrams it dropped for the UDP socket bound
// to port on loopback (/proc/net/udp, this namespace's, its last column).
int kernel_drops_on_loopback(uint16_t port) {
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return 0;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::array<char, 512> line;
  int drops = 0;
  while (std::fgets(line.data(), static_cast<int>(line.size()), f)) {
    const std::string_view text(line.data());
    if (text.find(wanted) == std::string_view::npos) continue;
    const std::size_t end = text.find_last_not_of(" \n");
    const std::size_t start = text.find_last_of(' ', end);
    if (end != std::string_view::npos && start != std::string_view::npos)
      drops += std::atoi(std::string(text.substr(start + 1, end - start)).c_str());
  }
  std::fclose(f);
  return drops;
}

// 16 machines send 100 datagrams each at the same moment, to an inbox whose
// reader keeps up and to one whose reader is slow (it takes a message, then
// sleeps 2 ms, as a relay takes one per tick): every message arrives, each
// sender's in order.
//
// With the receive buffer of a default system (208 KiB, net.core.rmem_max),
// as an unprivileged service gets it, the burst does not fit the kernel's
// buffer (512 small datagrams as it counts them): the service must take it
// off the socket while it delivers. There the senders send runs of 4 with a
// millisecond between runs, 64 datagrams a millisecond together: 16 threads
// on loopback fill the buffer in well under a millisecond, faster than a
// reader that does nothing else empties it, and faster than machines behind
// a link deliver. A service that stops reading while it waits for an
// inbox's reader lost about 900 of these 1600. With the 4 MiB that the
// installed system allows, the burst comes at loopback speed.
TEST(ServiceBursts, SixteenSendersAtOnceLoseNothing) {
  struct Case {
    const char* what;
    const char* receive_buffer;  // nullptr: the service's default
    int run;                     // datagrams a sender sends back to back, then it pauses 1 ms (0: no pause)
    int reader_pause_ms;
  };
  const std::vector<Case> cases = {
      {"the default limit, a reader that keeps up", "208K", 4, 0},
      {"the default limit, a slow reader", "208K", 4, 2},
      {"the service's own size, senders at loopback speed", nullptr, 0, 0},
  };
  constexpr int kSenders = 16;
  constexpr int kEach = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.receive_buffer && !full_receive_buffer_allowed()) {
      std::printf("[ SKIPPED  ] %s: net.core.rmem_max limits the receive buffer and this process may not exceed it\n",
                  c.what);
      continue;
    }
    const uint16_t port = free_udp_port();
    std::vector<std::string> argv = {service_program(), "--port", std::to_string(port), "--bind", "127.0.0.1"};
    if (c.receive_buffer) argv.insert(argv.end(), {"--receive-buffer", c.receive_buffer});
    kxtest::Child service = kxtest::Child::spawn(argv);
    ASSERT_TRUE(service.wait_ready()) << "the service did not start";
    const std::string name = kxtest::unique_name("SvcBurst");
    const int32_t inbox = plat::mailslot_create(local_path(name).c_str());
    ASSERT_GT(inbox, 0);

    std::atomic<int> waiting{kSenders};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(port);
        std::vector<std::string> all;
        for (int i = 0; i < kEach; ++i) all.push_back(datagram(name, std::to_string(s) + "/" + std::to_string(i)));
        // All start together, as machines that answer one broadcast do.
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        const int run = c.run;
        for (std::size_t i = 0; i < all.size(); ++i) {
          sendto(fd, all[i].data(), all[i].size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          if (run > 0 && (i + 1) % static_cast<std::size_t>(run) == 0) plat::sleep_ms(1);
        }
        close(fd);
      });
    }
    for (std::thread& t : senders) t.join();

    // Everything was sent; what has not come after 10 s without a message was lost.
    // A machine so busy that it keeps the service off its processor for
    // longer than the default limit's buffer lasts (about 8 ms of these
    // senders) has the kernel drop what does not fit, as it would for any
    // UDP reader: those drops are the kernel's to count (and the service
    // logs them). Everything else must arrive, each sender's in order; a
    // datagram the kernel did not drop and the inbox did not get is the
    // service's loss. A service that stops reading while it waits for an
    // inbox's reader loses about 900 of these 1600 at any load.
    constexpr int kTotal = kSenders * kEach;
    std::array<int, kSenders> next{};
    int arrived = 0;
    std::array<std::byte, 512> buffer;
    for (int64_t quiet_since = plat::monotonic_us(); arrived < kTotal;) {
      int32_t count = 0;
      if (!plat::mailslot_read(inbox, buffer, &count)) {
        if (arrived + kernel_drops_on_loopback(port) >= kTotal) break;  // the rest were the kernel's
        if (plat::monotonic_us() - quiet_since > kxtest::patient_ms(10'000) * int64_t{1000}) break;  // lost
        plat::sleep_ms(1);
        continue;
      }
      quiet_since = plat::monotonic_us();
      std::string text(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(count));
      const std::size_t slash = text.find('/');
      ASSERT_NE(slash, std::string::npos) << text;
      const int sender = std::stoi(text);
      const int index = std::stoi(text.substr(slash + 1));
      ASSERT_TRUE(sender >= 0 && sender < kSenders) << text;
      ASSERT_GE(index, next[sender]) << text << ": came after a later one of its sender, or twice";
      next[sender] = index + 1;
      ++arrived;
      if (c.reader_pause_ms > 0) plat::sleep_ms(c.reader_pause_ms);
    }
    const int dropped = kernel_drops_on_loopback(port);
    if (dropped > 0) std::printf("[   NOTE   ] %s: the kernel dropped %d of %d (a busy machine)\n", c.what, dropped, kTotal);
    EXPECT_EQ(arrived + dropped, kTotal) << "lost by the service, not by the kernel";
    EXPECT_LE(dropped, kTotal / 4) << "the service did not take the burst off its socket while it delivered";
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(kxtest::patient_ms(5000)), 0);
    plat::mailslot_close(inbox);
  }
}

// The state letter of a process (/proc/PID/stat): 'T' once it is stopped.
char process_state(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return '?';
  char state = '?';
  if (std::fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = '?';
  std::fclose(f);
  return state;
}

std::string file_text(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return text;
  std::array<char, 4096> chunk;
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0;) text.append(chunk.data(), n);
  std::fclose(f);
  return text;
}

// 16 senders of 200 datagrams each into one inbox that is full (its reader
// never reads), with a receive buffer of 16 KiB: the kernel drops what does
// not fit, the waiting queue drops what overflows it, what waits is dropped
// once its patience is over. Every datagram sent is counted once in the stop
// line: delivered, dropped (the kernel's drops among them), still waiting or
// left in the socket. Held still (SIGSTOP) for the second half of the burst,
// as a service off its processor is, the service counts the kernel's drops
// that it could not have seen.
TEST(ServiceBursts, EveryDatagramOfABurstIntoAFullInboxIsCounted) {
  struct Case {
    const char* what;
    int run;          // datagrams a sender sends back to back, then it pauses 1 ms (0: no pause)
    bool held_still;  // the service is stopped while the senders send their second half
  };
  // Paced, more than the waiting queue's 256 reach the service; held
  // still, the kernel drops what does not fit its buffer.
  const std::vector<Case> cases = {
      {"senders paced as machines behind a link", 4, false},
      {"senders at loopback speed", 0, false},
      {"the service held still for the second half", 0, true},
  };
  constexpr int kSenders = 16;
  constexpr int kEach = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = free_udp_port();
    const std::string log_path = testing::TempDir() + kxtest::unique_name("SvcCounted") + ".log";
    // Standard error to a file: the stop line is read from it at the end.
    kxtest::Child service = kxtest::Child::spawn({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + log_path + "'",
                                                  service_program(), "--port", std::to_string(port), "--bind",
                                                  "127.0.0.1", "--receive-buffer", "16K"});
    ASSERT_TRUE(service.wait_ready()) << "the service did not start";
    const std::string name = kxtest::unique_name("SvcFull");
    const int32_t inbox = plat::mailslot_create(local_path(name).c_str());
    ASSERT_GT(inbox, 0);
    // Full before the burst: written locally until it says so (170).
    const int32_t writer = plat::mailslot_open(local_path(name).c_str());
    ASSERT_GT(writer, 0);
    bool full = false;
    for (int i = 0; i < 100'000 && !full; ++i) {
      int32_t written = 0;
      const std::string filler = "filler";
      full = !plat::mailslot_send(writer, {reinterpret_cast<const std::byte*>(filler.data()), filler.size()},
                                  &written) &&
             plat::last_error() == plat::kErrorBusy;
    }
    plat::mailslot_close(writer);
    ASSERT_TRUE(full) << "the inbox never said it was full";

    std::atomic<int> waiting{kSenders}, at_half{0};
    std::atomic<bool> go_on{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(port);
        std::vector<std::string> all;
        for (int i = 0; i < kEach; ++i) all.push_back(datagram(name, std::to_string(s) + "/" + std::to_string(i)));
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) {
          if (c.held_still && i == kEach / 2) {
            ++at_half;
            while (!go_on.load()) std::this_thread::yield();
          }
          const auto& d = all[static_cast<std::size_t>(i)];
          if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(d.size()))
            ++sent;
          if (c.run > 0 && (i + 1) % c.run == 0) plat::sleep_ms(1);
        }
        close(fd);
      });
    }
    if (c.held_still) {
      while (at_half.load() < kSenders) std::this_thread::yield();
      service.signal(SIGSTOP);
      // The senders wait (bounded) until the service is stopped indeed.
      for (int64_t give_up = plat::monotonic_us() + int64_t{kxtest::patient_ms(10000)} * 1000;
           process_state(service.pid()) != 'T' && plat::monotonic_us() < give_up;)
        plat::sleep_ms(1);
      EXPECT_EQ(process_state(service.pid()), 'T') << "the service did not stop";
      go_on = true;
    }
    for (std::thread& t : senders) t.join();
    if (c.held_still) service.signal(SIGCONT);

    service.signal(SIGTERM);
    // Up to 1 s of receiving, 2 s of patience for the waiting queue, then
    // the count of what is left.
    EXPECT_EQ(service.wait_exit(kxtest::patient_ms(20'000)), 0);
    plat::mailslot_close(inbox);
    const std::string log = file_text(log_path);
    if (!::testing::Test::HasFailure()) std::remove(log_path.c_str());
    const std::size_t at = log.find("stopping: ");
    ASSERT_NE(at, std::string::npos) << log;
    unsigned long long delivered, after_waiting, after_stop, not_delivered, still_waiting, in_socket, malformed,
        too_large, no_inbox, inbox_full, local_only, queue_full, refused, by_kernel;
    ASSERT_EQ(std::sscanf(log.c_str() + at,
                          "stopping: %llu delivered (%llu after waiting for their inbox, %llu after the signal to "
                          "stop); %llu not delivered (%llu still waiting, %llu left in the socket); dropped %llu "
                          "malformed, %llu too large, %llu for no inbox, %llu for a full inbox, %llu for a "
                          "local-only inbox, %llu for a full queue, %llu refused, %llu by the kernel for a full "
                          "receive buffer",
                          &delivered, &after_waiting, &after_stop, &not_delivered, &still_waiting, &in_socket,
                          &malformed, &too_large, &no_inbox, &inbox_full, &local_only, &queue_full, &refused,
                          &by_kernel),
              14)
        << log;
    SCOPED_TRACE(log.substr(at, log.find('\n', at) - at));
    EXPECT_EQ(not_delivered, still_waiting + in_socket);
    EXPECT_EQ(malformed + too_large + no_inbox + local_only + refused, 0u);
    EXPECT_EQ(delivered, 0u) << "a full inbox took messages";
    EXPECT_EQ(delivered + by_kernel + queue_full + inbox_full + not_delivered, sent.load())
        << "datagrams were lost uncounted";
    if (c.run > 0) {
      EXPECT_GT(queue_full, 0u) << "the burst did not overflow the waiting queue";
    }
    if (c.held_still) {
      EXPECT_GT(by_kernel, 0u) << "a stopped service's 16 KiB held the whole second half";
    }
    if (by_kernel > 0) {
      EXPECT_NE(log.find("datagrams: the socket's receive buffer was full (dropped by the kernel)"),
                std::string::npos)
          << "no drop line for the kernel's drops";
    }
  }
}

// The intake's thread takes from the socket only between the service's
// step_in and the moment it finds the socket empty while the service is
// idle: otherwise the service takes from the socket itself, with one wake
// per datagram instead of two.
TEST(ServiceIntake, TakesOnlyWhileSteppedInAndGivesTheSocketBack) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address = loopback();
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);
  auto in_socket = [&] {
    char probe;
    return recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  };
  auto readable_within = [](int descriptor, int ms) {
    pollfd wait{descriptor, POLLIN, 0};
    return poll(&wait, 1, ms) == 1;
  };

  auto intake = std::make_unique<mailslotd::Intake>();
  ASSERT_TRUE(intake->start(fd));
  std::vector<mailslotd::Intake::Datagram> out(8);
  EXPECT_FALSE(intake->taking());
  send_udp(port, "parked");
  plat::sleep_ms(50);
  EXPECT_EQ(intake->take(out), 0u) << "a parked thread took from the socket";
  EXPECT_TRUE(in_socket());
  char buffer[64];
  ASSERT_GT(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);

  // Stepped in while the service is busy: the thread takes everything, in
  // order, and goes on taking while the service stays busy.
  intake->set_busy(true);
  intake->step_in();
  EXPECT_TRUE(intake->taking());
  for (int i = 0; i < 5; ++i) send_udp(port, std::to_string(i));
  std::vector<std::string> taken;
  for (int64_t give_up = plat::monotonic_us() + int64_t{kxtest::patient_ms(2000)} * 1000; taken.size() < 5 && plat::monotonic_us() < give_up;) {
    readable_within(intake->descriptor(), 100);
    const std::size_t n = intake->take(out);
    for (std::size_t i = 0; i < n; ++i)
      taken.emplace_back(reinterpret_cast<const char*>(out[i].bytes.data()), out[i].length);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  plat::sleep_ms(20);
  EXPECT_TRUE(intake->taking()) << "gave the socket back while the service was busy";
  send_udp(port, "busy");
  ASSERT_TRUE(readable_within(intake->descriptor(), kxtest::patient_ms(2000)));
  ASSERT_EQ(intake->take(out), 1u);

  // Idle with the queue empty: the socket is the service's again, and the
  // service is told so through the descriptor.
  intake->set_busy(false);
  ASSERT_TRUE(readable_within(intake->descriptor(), kxtest::patient_ms(2000))) << "the thread did not say it gave the socket back";
  EXPECT_FALSE(intake->taking());
  EXPECT_EQ(intake->take(out), 0u);
  EXPECT_FALSE(readable_within(intake->descriptor(), 0)) << "an empty take leaves the descriptor readable";
  send_udp(port, "mine");
  plat::sleep_ms(50);
  EXPECT_EQ(intake->take(out), 0u);
  EXPECT_TRUE(in_socket()) << "the thread took from the socket after giving it back";
  intake->stop();
  close(fd);
}

TEST_F(ServiceOnLoopback, ASecondServiceOnTheSamePortCannotListen) {
  auto second = kxtest::Child::spawn({service_program(), "--port", std::to_string(port_), "--bind", "127.0.0.1"});
  EXPECT_EQ(second.wait_exit(kxtest::patient_ms(5000)), 1);
  service_->signal(SIGINT);
  EXPECT_EQ(service_->wait_exit(kxtest::patient_ms(5000)), 0);
}

// The datagrams of one receive go to their inboxes together, each inbox's
// with one send while its connection has room, the rest as single datagrams
// go. Each case is a run of batches, one letter per datagram: 'a' and 'b'
// two inboxes, 'L' a local-only one; a batch "." reads what waits in 'a'
// (so that its reader has taken from the connection). Every datagram for 'a'
// and 'b' arrives once and in order, every one for 'L' is dropped and
// counted as such.
TEST(ServiceBatches, EachInboxGetsItsDatagramsWholeAndInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> batches;
  };
  const std::string full(mailslotd::Deliveries::kBatchMax, 'a');
  const std::vector<Case> cases = {
      {"a fresh connection's room (one message) overflows at the second", {full, full}},
      {"a taken connection's room overflows, then the fresh one's", {"a", ".", full, full, full}},
      {"two inboxes interleaved", {"abaabbbaabab", "bbbbbbbbaaaaaaaa", ".", "abababababababababababababababab"}},
      {"a local-only inbox between the others", {"aLLaLbLa", "LLLLLLLL", "Lab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mailslotd::DropLog log(INT64_MAX / 4);
    mailslotd::Deliveries deliveries(&log);
    struct Target {
      std::string name;
      int32_t inbox;
      int sent = 0, read = 0;
    };
    std::array<Target, 3> targets = {{{kxtest::unique_name("SvcBatchA"), 0},
                                      {kxtest::unique_name("SvcBatchB"), 0},
                                      {kxtest::unique_name("SvcBatchL"), 0}}};
    for (std::size_t t = 0; t < targets.size(); ++t) {
      targets[t].inbox = plat::mailslot_create(local_path(targets[t].name).c_str(), t == 2);
      ASSERT_GT(targets[t].inbox, 0);
    }
    auto target_of = [&](char letter) -> Target& { return targets[letter == 'a' ? 0 : letter == 'b' ? 1 : 2]; };
    std::array<std::byte, 512> buffer;
    // Reads what waits in an inbox; each message must be the next one sent.
    auto read_all = [&](Target& t) {
      int32_t count = 0;
      while (plat::mailslot_read(t.inbox, buffer, &count)) {
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(count)),
                  t.name + "/" + std::to_string(t.read))
            << "a message before it was lost, or it came out of order";
        ++t.read;
      }
    };
    int64_t now = plat::monotonic_us();
    int local_only_sent = 0;
    for (const std::string& batch : c.batches) {
      if (batch == ".") {
        read_all(targets[0]);
        continue;
      }
      std::vector<std::string> texts;
      texts.reserve(batch.size());
      std::vector<mailslotd::Deliveries::Incoming> incoming;
      for (char letter : batch) {
        Target& t = target_of(letter);
        texts.push_back(t.name + "/" + std::to_string(t.sent++));
        incoming.push_back({t.name, {reinterpret_cast<const std::byte*>(texts.back().data()), texts.back().size()},
                            sockaddr_in{}});
        local_only_sent += letter == 'L';
      }
      deliveries.deliver_batch(incoming, now);
    }
    // What could not go at once waits for its retry.
    for (int rounds = 0; rounds < 100 && (deliveries.waiting() > 0 || targets[0].read < targets[0].sent ||
                                          targets[1].read < targets[1].sent);
         ++rounds) {
      read_all(targets[0]);
      read_all(targets[1]);
      now += mailslotd::Deliveries::kRetryUs;
      deliveries.retry(now);
      plat::sleep_ms(1);
    }
    EXPECT_EQ(targets[0].read, targets[0].sent);
    EXPECT_EQ(targets[1].read, targets[1].sent);
    int32_t count = 0;
    EXPECT_FALSE(plat::mailslot_read(targets[2].inbox, buffer, &count)) << "the local-only inbox got a datagram";
    EXPECT_EQ(log.total(mailslotd::Drop::local_only), static_cast<uint64_t>(local_only_sent));
    EXPECT_EQ(deliveries.counters().delivered, static_cast<uint64_t>(targets[0].sent + targets[1].sent));
    plat::mailslot_deliveries_release(INT64_MAX, 0);
    for (Target& t : targets) plat::mailslot_close(t.inbox);
  }
}

// Every machine of a LAN asking at once is answered; one asker, or all of
// them together beyond the flood cap, is not answered without limit.
TEST(ServiceAnswers, LimitedPerAskerAndInAll) {
  using mailslotd::AnswerLimit;
  AnswerLimit limit;
  const int64_t t0 = 5'000'000;
  auto asker = [](uint32_t i) { return htonl(0x0A000000u + i); };
  int answered = 0;
  for (uint32_t i = 1; i <= 100; ++i) answered += limit.allow(asker(i), t0);
  EXPECT_EQ(answered, 100) << "100 machines asking in the same second";
  answered = 0;
  for (int i = 0; i < 20; ++i) answered += limit.allow(asker(7), t0 + 1000);
  EXPECT_EQ(answered, AnswerLimit::kPerAsker - 1) << "one asker, its first answer given before";
  answered = 0;
  for (uint32_t i = 1000; i < 5000; ++i) answered += limit.allow(asker(i), t0 + 2000);
  EXPECT_EQ(answered, AnswerLimit::kTotal - 100 - (AnswerLimit::kPerAsker - 1)) << "a flood from many addresses";
  EXPECT_TRUE(limit.allow(asker(7), t0 + 1'000'000)) << "a new second";
}

// Answers that find no room in the send buffer (sends to machines whose link
// address is not known yet hold it) wait and are tried again; each answer
// ends up counted once, as sent or lost, and a full buffer costs one attempt
// per try, not one per waiting answer.
TEST(ServiceAnswers, NoRoomWaitsAndEveryAnswerIsCounted) {
  using mailslotd::AnswerSent;
  using mailslotd::PendingAnswers;
  struct Case {
    const char* what;
    int64_t no_room_us;  // the buffer has no room for this long from the start
    AnswerSent otherwise;
    uint64_t sent, after_waiting, lost;
  };
  constexpr int kAnswers = 1000;
  const std::vector<Case> cases = {
      {"room at once", 0, AnswerSent::sent, kAnswers, 0, 0},
      {"no room for 50 ms", 50'000, AnswerSent::sent, kAnswers, kAnswers / 2, 0},
      {"no room for longer than the patience", 5'000'000, AnswerSent::sent, 0, 0, kAnswers},
      {"refused by the kernel", 0, AnswerSent::failed, 0, 0, kAnswers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    static PendingAnswers pending;  // large: not on the stack
    pending = PendingAnswers{};
    const int64_t t0 = 1'000'000;
    // Half of them due at once, the others spread over 100 ms after the
    // buffer has room again (as answers spread over 250 ms are).
    for (int i = 0; i < kAnswers; ++i) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(0x0A4F0000u + static_cast<uint32_t>(i));
      const int64_t due = i < kAnswers / 2 ? t0 : t0 + 50'000 + i * 100;
      ASSERT_TRUE(pending.add(to, due));
    }
    uint64_t attempts = 0;
    int64_t now = t0;
    for (int passes = 0; now >= 0; ++passes) {
      ASSERT_LT(passes, 100'000) << "the answers never ended";
      const int64_t clock = now;
      now = pending.send_due(clock, [&](const sockaddr_in&) {
        ++attempts;
        return clock - t0 < c.no_room_us ? AnswerSent::would_block : c.otherwise;
      });
    }
    const auto& counted = pending.counters();
    EXPECT_EQ(pending.waiting(), 0u);
    EXPECT_EQ(counted.sent, c.sent);
    EXPECT_EQ(counted.sent_after_waiting, c.after_waiting);
    EXPECT_EQ(counted.lost, c.lost);
    EXPECT_EQ(counted.sent + counted.lost, static_cast<uint64_t>(kAnswers));
    // At most one attempt per answer, and one per try while there is no
    // room: not one per waiting answer and try.
    const uint64_t tries = static_cast<uint64_t>(std::min(c.no_room_us, PendingAnswers::kGiveUpUs + 200'000) /
                                                 PendingAnswers::kRetryUs) + 1;
    EXPECT_LE(attempts, static_cast<uint64_t>(kAnswers) + tries);
  }
}

// The command line as getopt_long reads it: exit code, what standard output
// starts with, and the words that standard error must name.
TEST(ServiceArguments, ExitCodesAndWhatTheySay) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string output_start;
    std::string error_has;
    std::string output_path = {};
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: kxmailslotd", ""},
      {{"-h"}, 0, "Usage: kxmailslotd", ""},
      {{"--version"}, 0, "kxmailslotd ", ""},
      {{"-V"}, 0, "kxmailslotd ", ""},
      {{"--port", "abc"}, 2, "", "--port: 'abc' is not a port number"},
      {{"--port=0"}, 2, "", "--port: '0' is not a port number"},
      {{"--port", "65536"}, 2, "", "'65536'"},
      {{"--port"}, 2, "", "option '--port' needs a value"},
      {{"--bind=nowhere"}, 2, "", "--bind: 'nowhere' is not an IPv4 address"},
      {{"--bind", "::1"}, 2, "", "'::1'"},
      {{"--verbose"}, 2, "", "unknown option '--verbose'"},
      {{"-x"}, 2, "", "unknown option '-x'"},
      {{"--help=yes"}, 2, "", "option '--help' takes no value"},
      {{"--port=4000", "extra"}, 2, "", "unexpected argument 'extra'"},
      // A failed write of standard output is an error of its own.
      {{"--help"}, 1, "", "cannot write the usage to standard output: No space left", "/dev/full"},
      {{"-V"}, 1, "", "cannot write the version to standard output: No space left", "/dev/full"},
      {{"--receive-buffer", "lots"}, 2, "", "--receive-buffer: 'lots' is not a size"},
      {{"--receive-buffer=-1"}, 2, "", "'-1'"},
      {{"--receive-buffer", "2048M"}, 2, "", "'2048M'"},
      {{"--receive-buffer"}, 2, "", "option '--receive-buffer' needs a value"},
      {{"--send-buffer", "lots"}, 2, "", "--send-buffer: 'lots' is not a size"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {service_program()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    kxtest::RunSetup setup;
    setup.output_path = c.output_path;
    const auto run = kxtest::run_program(argv, setup);
    const std::string label = testing::PrintToString(c.arguments) + " > " + c.output_path;
    EXPECT_EQ(run.exit_code, c.exit_code) << label;
    EXPECT_TRUE(run.output.starts_with(c.output_start)) << label << ": " << run.output;
    if (c.error_has.empty()) {
      EXPECT_EQ(run.error, "") << label;
    } else {
      EXPECT_NE(run.error.find(c.error_has), std::string::npos) << label << ": " << run.error;
      if (c.exit_code == 2) {
        EXPECT_NE(run.error.find("Try 'kxmailslotd --help'."), std::string::npos) << label;
      }
    }
  }
}

TEST(ServiceArguments, PortFromTheEnvironment) {
  uint16_t port = free_udp_port();
  auto service = kxtest::Child::spawn({service_program(), "--bind", "127.0.0.1"},
                                      {"KX_MAILSLOT_PORT=" + std::to_string(port)});
  ASSERT_TRUE(service.wait_ready());
  std::string name = kxtest::unique_name("SvcEnv");
  int32_t inbox = plat::mailslot_create(local_path(name).c_str());
  ASSERT_GT(inbox, 0);
  send_udp(port, datagram(name, "by environment"));
  EXPECT_EQ(wait_message(inbox, kxtest::patient_ms(3000)), "by environment");
  plat::mailslot_close(inbox);
}

// Started by systemd as Type=notify, the service says READY=1 once it
// listens and STOPPING=1 when it is asked to end.
TEST(ServiceManager, TellsReadinessAndStopThroughNotifySocket) {
  const std::string name = kxtest::unique_name("kxsvcnotify");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  auto service = kxtest::Child::spawn(
      {service_program(), "--bind", "127.0.0.1", "--port", std::to_string(free_udp_port())},
      {"NOTIFY_SOCKET=@" + name});
  auto next_notice = [fd] {
    std::array<int, 1> fds = {fd};
    std::array<bool, 1> ready{};
    if (plat::wait_readable(fds, ready, 5000) <= 0) return std::string("(nothing)");
    std::array<char, 256> got{};
    const ssize_t n = recv(fd, got.data(), got.size(), 0);
    return n < 0 ? std::string("(error)") : std::string(got.data(), static_cast<std::size_t>(n));
  };
  EXPECT_EQ(next_notice(), "READY=1");
  ASSERT_TRUE(service.wait_ready());
  kill(service.pid(), SIGTERM);
  EXPECT_EQ(next_notice(), "STOPPING=1");
  EXPECT_EQ(service.wait_exit(kxtest::patient_ms(5000)), 0);
  close(fd);
}

// ---------------------------------------------------------------------------
// Two machines: network namespaces joined by a veth pair, each with its own
// abstract socket namespace (its own inboxes) and its own service.

// Child::spawn does not search PATH.
std::string ip_program() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(candidate, X_OK) == 0) return candidate;
  return {};
}

bool run(std::vector<std::string> argv) {
  if (argv[0] == "ip") argv[0] = ip_program();
  auto child = kxtest::Child::spawn(argv);
  return child.wait_exit(kxtest::patient_ms(10000)) == 0;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Creates two joined namespaces; deletes them (and with them the link) at the end.
class TwoMachines {
 public:
  TwoMachines() {
    std::string tag = std::to_string(getpid() % 100000);
    a_ = "kxms-a-" + tag;
    b_ = "kxms-b-" + tag;
    link_a_ = "kxa" + tag;
    const std::string& link_a = link_a_;
    std::string link_b = "kxb" + tag;
    remove();  // leftovers of a run that was killed
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a_},
        {"ip", "netns", "add", b_},
        {"ip", "link", "add", link_a, "type", "veth", "peer", "name", link_b},
        {"ip", "link", "set", link_a, "netns", a_},
        {"ip", "link", "set", link_b, "netns", b_},
        {"ip", "-n", a_, "addr", "add", kAddressA + std::string("/24"), "dev", link_a},
        {"ip", "-n", b_, "addr", "add", kAddressB + std::string("/24"), "dev", link_b},
        {"ip", "-n", a_, "link", "set", link_a, "up"},
        {"ip", "-n", b_, "link", "set", link_b, "up"},
    };
    for (const auto& step : steps) {
      if (!run(step)) {
        failed_step_ = joined(step);
        return;
      }
    }
  }
  // Empty when the namespaces are ready, else the command that failed.
  const std::string& failed_step() const { return failed_step_; }
  ~TwoMachines() { remove(); }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  static constexpr const char* kAddressA = "10.213.0.1";
  static constexpr const char* kAddressB = "10.213.0.2";

 private:
  // Deleting a namespace deletes the link end inside it; an end still in
  // this namespace (setup stopped half-way) goes with the explicit delete.
  void remove() {
    run({"ip", "netns", "del", a_});
    run({"ip", "netns", "del", b_});
    run({"ip", "link", "del", link_a_});
  }
  std::string a_, b_, link_a_;
  std::string failed_step_;
};

bool enter(const std::string& netns) {
  int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// The sender's part of the case below, in a process of its own started inside
// machine A: a forked copy of this test program would inherit its platform's
// UDP socket, opened in the namespace of an earlier case.
constexpr const char* kTwoMachinesSendTo = "KX_TEST_TWO_MACHINES_SEND_TO";

TEST(ServiceTwoMachines, MessageTravelsFromOneMachineToTheOther) {
  if (const char* path = std::getenv(kTwoMachinesSendTo)) {
    int32_t writer = plat::mailslot_open(path);
    ASSERT_GT(writer, 0);
    int32_t written = 0;
    std::string_view text = "across the wire";
    EXPECT_TRUE(plat::mailslot_send(writer, {reinterpret_cast<const std::byte*>(text.data()), text.size()}, &written));
    plat::mailslot_close(writer);
    return;
  }
  if (!kxtest::can_make_namespaces()) GTEST_SKIP() << "needs root and a machine that allows network namespaces";
  if (ip_program().empty()) GTEST_SKIP() << "needs the ip program (iproute2)";
  TwoMachines machines;
  ASSERT_EQ(machines.failed_step(), "") << "could not set up the namespaces";
  // Both services on the default port: each namespace is a machine of its own.
  auto service_a = kxtest::Child::spawn({ip_program(), "netns", "exec", machines.a(), service_program()}, {},
                                        {"KX_MAILSLOT_PORT"});
  auto service_b = kxtest::Child::spawn({ip_program(), "netns", "exec", machines.b(), service_program()}, {},
                                        {"KX_MAILSLOT_PORT"});
  ASSERT_TRUE(service_a.wait_ready());
  ASSERT_TRUE(service_b.wait_ready());

  std::string name = kxtest::unique_name("TwoHosts");
  auto receiver = kxtest::Child::fork_function([&] {
    if (!enter(machines.b())) return 1;
    int32_t inbox = plat::mailslot_create(local_path(name).c_str());
    if (inbox <= 0) return 2;
    kxtest::say("ready");
    kxtest::say("got:" + wait_message(inbox, kxtest::patient_ms(5000)));
    return 0;
  });
  ASSERT_TRUE(receiver.wait_ready());
  EXPECT_EQ(plat::mailslot_owner_pid(local_path(name).c_str()), -1) << "B's inbox is not on this machine";

  const std::string path = std::string("\\\\") + TwoMachines::kAddressB + "\\mailslot\\" + name;
  auto sender = kxtest::Child::spawn(
      {ip_program(), "netns", "exec", machines.a(), kxtest::bin_dir() + "/mailslotd_tests",
       "--gtest_filter=ServiceTwoMachines.MessageTravelsFromOneMachineToTheOther"},
      {std::string(kTwoMachinesSendTo) + "=" + path}, {"KX_MAILSLOT_PORT"});
  EXPECT_EQ(sender.wait_exit(kxtest::patient_ms(5000)), 0);
  EXPECT_EQ(receiver.read_line(kxtest::patient_ms(6000)), "got:across the wire");
}

// A keyed service's local sends: several processes send bursts through its
// submission socket at once (the service takes, stamps and tags them on one
// thread and sends them on another) and end; then the service is told to
// stop. Every send arrives tagged for its destination, each process's in the
// order it sent them, also those the service still held when it was told to
// stop (it was held still while they were sent, each process's sends fitting
// its connection).
TEST(ServiceKeyedSends, BurstsOfSeveralProcessesArriveTaggedAndInOrder) {
  struct Case {
    const char* what;
    int each;          // sends per process, at most (the receiver's buffer may cut it)
    bool held_still;   // the service is stopped (SIGSTOP) while they are sent
  };
  const std::vector<Case> cases = {
      {"while the service runs", 3000, false},
      {"held by a service told to stop", 150, true},
  };
  constexpr int kSenders = 4;
  char pattern[] = "/tmp/kx-keyed-sends-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string key_path = dir + "/lan.key", socket_path = dir + "/submit", log_path = dir + "/service.log";
  {
    FILE* key = std::fopen(key_path.c_str(), "w");
    ASSERT_NE(key, nullptr);
    std::fputs("kxlan1 7 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n", key);
    std::fclose(key);
  }
  mailslotd::LanKeys keys;
  std::array<char, 160> why{};
  ASSERT_TRUE(mailslotd::load_lan_keys(key_path.c_str(), &keys, why)) << why.data();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The receiving machine: a plain socket, whose buffer must hold the
    // whole burst, as it is read only after the senders have ended. The
    // burst is cut to what it holds (without CAP_NET_ADMIN, what
    // net.core.rmem_max allows), counting 2 KiB per datagram.
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(receiver, 0);
    const int wanted = 64 << 20;
    if (setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
      setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    int granted = 0;
    socklen_t size = sizeof granted;
    getsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &granted, &size);
    sockaddr_in address = loopback();
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    const int each = std::clamp(granted / 2048 / kSenders, 20, c.each);

    const uint16_t port = free_udp_port();
    kxtest::Child service = kxtest::Child::spawn({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + log_path + "'",
                                                  service_program(), "--port", std::to_string(port), "--bind",
                                                  "127.0.0.1", "--lan-key", key_path, "--submit-socket",
                                                  socket_path});
    ASSERT_TRUE(service.wait_ready()) << "the service did not start";
    if (c.held_still) service.signal(SIGSTOP);

    const std::string name = kxtest::unique_name("KeyedSends");
    std::vector<kxtest::Child> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(kxtest::Child::fork_function([&, s] {
        setenv("KX_MAILSLOTD_SOCKET", socket_path.c_str(), 1);
        setenv("KX_MAILSLOT_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);
        plat::mailslot_set_loopback_is_remote(true);
        const int32_t writer = plat::mailslot_open(("\\\\127.0.0.1\\mailslot\\" + name).c_str());
        if (writer <= 0) return 1;
        for (int i = 0; i < each; ++i) {
          const std::string text = std::to_string(s) + " " + std::to_string(i);
          int32_t written = 0;
          if (!plat::mailslot_send(writer, {reinterpret_cast<const std::byte*>(text.data()), text.size()}, &written))
            return 2;
        }
        return 0;
      }));
    }
    for (auto& sender : senders) EXPECT_EQ(sender.wait_exit(60'000), 0) << "a send failed";
    service.signal(SIGTERM);
    if (c.held_still) service.signal(SIGCONT);
    EXPECT_EQ(service.wait_exit(10'000), 0);

    std::array<int, kSenders> next{};
    int arrived = 0, bad = 0, out_of_order = 0;
    std::array<std::byte, mailslotd::kKeyedDatagramMax + 1> bytes;
    const std::array<uint32_t, 1> destination = {htonl(INADDR_LOOPBACK)};
    const int64_t give_up_us = plat::monotonic_us() + 10'000'000;
    while (arrived + bad < kSenders * each && plat::monotonic_us() < give_up_us) {
      const ssize_t n = recv(receiver, bytes.data(), bytes.size(), 0);
      if (n < 0) {
        pollfd readable{receiver, POLLIN, 0};
        poll(&readable, 1, 100);
        continue;
      }
      mailslotd::KeyedDatagram keyed;
      int sender = -1, sequence = -1;
      if (mailslotd::decode_keyed(keys, {bytes.data(), static_cast<std::size_t>(n)}, destination, &keyed) !=
              mailslotd::KeyedFault::none ||
          keyed.name != name ||
          std::sscanf(std::string(reinterpret_cast<const char*>(keyed.data.data()), keyed.data.size()).c_str(),
                      "%d %d", &sender, &sequence) != 2 ||
          sender < 0 || sender >= kSenders) {
        ++bad;
        continue;
      }
      out_of_order += sequence != next[static_cast<std::size_t>(sender)];
      next[static_cast<std::size_t>(sender)] = sequence + 1;
      ++arrived;
    }
    close(receiver);
    std::string log;
    if (FILE* f = std::fopen(log_path.c_str(), "r")) {
      std::array<char, 512> line;
      while (std::fgets(line.data(), line.size(), f)) log += line.data();
      std::fclose(f);
    }
    EXPECT_EQ(arrived, kSenders * each) << log;
    EXPECT_EQ(bad, 0) << "datagrams that were not the burst's, tagged for this machine";
    EXPECT_EQ(out_of_order, 0) << "a process's sends out of their order";
    EXPECT_NE(log.find(std::to_string(kSenders * each) + " local sends tagged"), std::string::npos) << log;
    // Held still, every send was still in its connection when the service
    // was told to stop; once it runs again it may take some of them before
    // it reads the signal (up to what its queue to the sending thread
    // holds), and the rest after it. Either way nothing is left unsent.
    EXPECT_NE(log.find(" after the signal to stop, 0 left unsent"), std::string::npos) << log;
  }
  std::remove(key_path.c_str());
  std::remove(log_path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
