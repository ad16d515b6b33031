// SPDX-License-Identifier: MIT
// A relay whose X server goes away: real relays on channels 42-43 showing
// their dialog or a box on a real Xvfb, which the test then kills. The
// relay must log the loss and go on serving its channel without a display.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "signal_codes.h"
#include "relay_channel.h"

namespace {

using relaytest::BytesOf;
using relaytest::Channel;

constexpr int kLogTimeoutMs = 5000;
constexpr const char* kXvfb = "/usr/bin/Xvfb";

// An X server of its own for the test; -displayfd picks a free display.
struct XServer {
  kxtest::Child process;
  std::string display;
};

std::optional<XServer> StartXServer() {
  kxtest::Child server =
      kxtest::Child::spawn({kXvfb, "-displayfd", "1", "-nolisten", "tcp", "-noreset"});
  const std::optional<std::string> number = server.read_line(kxtest::patient_ms(10000));
  if (!number || number->empty()) return std::nullopt;
  return XServer{std::move(server), ":" + *number};
}

TEST(RelayDisplayLoss, RelayGoesOnHeadlessWhenItsXServerEnds) {
  if (::access(kXvfb, X_OK) != 0) GTEST_SKIP() << kXvfb << " is not installed (scripts/setup.sh)";
  struct Case {
    int channel;
    bool display_mode;  // the dialog is shown from the start
  };
  // Hidden: Qt comes with the first box, a write error without library inbox.
  const Case cases[] = {{42, true}, {43, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.channel));
    std::optional<XServer> x = StartXServer();
    ASSERT_TRUE(x) << "Xvfb did not start";
    Channel channel(c.channel, /*with_library_inbox=*/c.display_mode);
    std::vector<std::string> env = {"DISPLAY=" + x->display};
    if (c.display_mode) env.push_back("KX=1");
    kxtest::Child relay = channel.StartReady(50, /*synchronous=*/1, env);
    const std::string log_name = "kx[" + std::to_string(c.channel) + "]: ";
    if (!c.display_mode) {
      channel.Send(BytesOf("lost"));
      EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs), log_name + "書き込みエラー");
      channel.CreateLibraryInbox();
    }
    // The dialog or the box is up: the relay works through it.
    channel.Send(BytesOf("before"));
    ASSERT_TRUE(channel.NextNotification());
    EXPECT_EQ(channel.TakeForwarded(), BytesOf("before"));

    x->process.signal(SIGKILL);
    ASSERT_TRUE(x->process.wait_exit(kxtest::patient_ms(5000)));
    EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs),
              log_name + "the display connection was lost; going on without a display");

    // Still serving: it forwards, notifies and takes the library's signals.
    channel.Send(BytesOf("after"));
    ASSERT_TRUE(channel.NextNotification());
    EXPECT_EQ(channel.TakeForwarded(), BytesOf("after"));
    EXPECT_EQ(channel.Signal(kx::EncodeSignal(kx::SIGNAL_TERMINATE)), 0);
    EXPECT_EQ(relay.wait_exit(kxtest::patient_ms(3000)), 0);
  }
}

}  // namespace
