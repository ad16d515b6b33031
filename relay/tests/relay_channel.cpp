// SPDX-License-Identifier: MIT
#include "relay_channel.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "endpoint_names.h"
#include "mailslot.h"
#include "signal_codes.h"

namespace relaytest {

// Plays the application's side of one relay channel so that tests can drive a real kx process from
// outside. The window has to exist before a command line is built, because its handle is one of
// the fields the relay receives. Messages then go in through the relay inbox and come back through
// the library inbox, while notifications arrive at the window and signals go to the relay window,
// found by its title. The waits work against a deadline on the monotonic clock.
Bytes BytesOf(std::string_view text) {
  Bytes bytes(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
  return bytes;
}

Channel::Channel(int id, bool with_library_inbox) : id_(id) {
  window_ = plat::window_create(kxtest::unique_name("relay-test-app-").c_str());
  EXPECT_NE(window_, 0);
  if (with_library_inbox) CreateLibraryInbox();
}

Channel::~Channel() {
  // A test may have released either one already; both calls reset their handle, so a second
  // release does nothing.
  CloseLibraryInbox();
  DestroyWindow();
}

std::string Channel::RelayInbox() const { return std::string(kx::RelayInboxName(id_).view()); }
std::string Channel::LibraryInbox() const { return std::string(kx::LibraryInboxName(id_).view()); }
std::string Channel::RelayTitle() const { return std::string(kx::RelayWindowTitle(id_).view()); }

std::string Channel::CommandLine(int interval_ms, int synchronous) const {
  // The order must match the seven fields of RelaySettings. With the defaults, the string starts
  // "0,0,", then come window and id, then "100," and the library inbox ahead of the relay inbox.
  return "0," + std::to_string(synchronous) + "," + std::to_string(window_) + "," +
         std::to_string(id_) + "," + std::to_string(interval_ms) + "," + LibraryInbox() + "," +
         RelayInbox();
}

kxtest::Child Channel::Start(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& extra_env) const {
  // The shell takes the word after its script as $0, here the kx path, and the rest as "$@", so
  // arguments keep their blanks and commas. Through exec, kx replaces the shell and the child is
  // the relay itself.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                   kxtest::bin_dir() + "/kx"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return kxtest::Child::spawn(argv, extra_env, kDisplayVariables);
}

kxtest::Child Channel::StartReady(int interval_ms, int synchronous,
                                  const std::vector<std::string>& extra_env) const {
  kxtest::Child relay = Start({CommandLine(interval_ms, synchronous)}, extra_env);
  EXPECT_TRUE(WaitRelayFindable()) << "relay window " << RelayTitle() << " never appeared";
  return relay;
}

bool Channel::WaitRelayFindable(int timeout_ms) const {
  // Widened before the multiplication: as a 32-bit int, the product would overflow above 2147483
  // ms.
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  while (plat::monotonic_us() < deadline) {
    if (plat::window_find(RelayTitle().c_str()) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void Channel::CreateLibraryInbox() {
  library_inbox_ = MailslotCreate(LibraryInbox().c_str());
  EXPECT_GT(library_inbox_, 0) << LibraryInbox();
}

void Channel::CloseLibraryInbox() {
  if (library_inbox_ > 0) MailslotClose(library_inbox_);
  library_inbox_ = -1;
}

void Channel::DestroyWindow() {
  if (window_ != 0) plat::window_destroy(window_);
  window_ = 0;
}

void Channel::Send(const Bytes& message) const {
  ASSERT_EQ(MailslotWriteLocal(RelayInbox().c_str(), message.data(),
                               static_cast<int32_t>(message.size())),
            static_cast<int32_t>(message.size()));
}

std::optional<Bytes> Channel::TakeForwarded() {
  // 65536 bytes, more than kMessageBufferSize (63000), so the largest forwarded message fits.
  Bytes buffer(64 * 1024);
  const int32_t count = MailslotRead(library_inbox_, buffer.data(),
                                     static_cast<int32_t>(buffer.size()));
  if (count <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(count));
  return buffer;
}

std::optional<int32_t> Channel::NextNotification(int timeout_ms) {
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  const std::array<int, 1> descriptors = {plat::window_descriptor(window_)};
  std::array<bool, 1> ready{};
  for (;;) {
    plat::WindowMessage message{};
    // The queue is emptied before the clock is checked, so a notification already waiting is found
    // even with a timeout of 0. Other messages taken on the way are dropped.
    while (plat::window_take(window_, &message)) {
      if (message.sent) plat::window_reply(window_, message, 0);
      if (message.message == plat::kMsgRButtonDown) return message.lparam;
    }
    // Division rounds down: with 900 microseconds left this gives 0 and the wait ends.
    const int64_t left_ms = (deadline - plat::monotonic_us()) / 1000;
    if (left_ms <= 0) return std::nullopt;
    plat::wait_readable(descriptors, ready, static_cast<int>(left_ms));
  }
}

int Channel::CountNotifications(int duration_ms) {
  const int64_t deadline = plat::monotonic_us() + int64_t{duration_ms} * 1000;
  int count = 0;
  for (;;) {
    const int64_t left_ms = (deadline - plat::monotonic_us()) / 1000;
    if (left_ms <= 0) return count;
    // Passing only the remaining time keeps the whole count within one deadline.
    if (NextNotification(static_cast<int>(left_ms))) ++count;
  }
}

std::optional<int32_t> Channel::Signal(int32_t lparam, uint32_t message) const {
  const plat::WindowHandle relay = plat::window_find(RelayTitle().c_str());
  int32_t answer = -1;
  if (relay == 0 || !plat::window_send(relay, message, 0, lparam, &answer)) return std::nullopt;
  return answer;
}

bool InboxExists(const std::string& name) {
  const std::string path = "\\\\.\\mailslot\\" + name;
  int32_t error = 0;
  return plat::mailslot_owner_pid(path.c_str(), &error) > 0 || error == plat::kErrorBusy;
}

std::optional<std::string> NextLogLine(kxtest::Child& relay, int timeout_ms) {
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  for (;;) {
    const int64_t left_ms = (deadline - plat::monotonic_us()) / 1000;
    auto line = relay.read_line(static_cast<int>(left_ms < 0 ? 0 : left_ms));
    // rfind from position 0 compares only the line's start. Foreign lines are skipped even past
    // the deadline, by then with a wait of 0.
    if (!line || line->rfind("kx", 0) == 0) return line;
  }
}

}  // namespace relaytest
