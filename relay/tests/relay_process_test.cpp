// SPDX-License-Identifier: MIT
// Real kx relays on channels 30-59, with real inboxes and a window owned by
// the test. No display: every box text comes back in the relay's log.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <utility>

#include "signal_codes.h"
#include "mailslot.h"
#include "program_run.h"
#include "relay_channel.h"

namespace {

using relaytest::Bytes;
using relaytest::BytesOf;
using relaytest::Channel;

constexpr int kLogTimeoutMs = 5000;

// Ends the relay as the library does and checks how it ended.
void ExpectTerminates(Channel& channel, kxtest::Child& relay) {
  EXPECT_EQ(channel.Signal(kx::EncodeSignal(kx::SIGNAL_TERMINATE)), 0);
  EXPECT_EQ(relay.wait_exit(kxtest::patient_ms(3000)), 0);
  EXPECT_FALSE(relaytest::InboxExists(channel.RelayInbox()));
}

TEST(RelaySynchronous, ForwardsOneMessagePerTickWithoutAcknowledgements) {
  Channel channel(31);
  kxtest::Child relay = channel.StartReady(/*interval_ms=*/700, /*synchronous=*/1);
  for (const char* text : {"first", "second", "third"}) channel.Send(BytesOf(text));
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_EQ(channel.NextNotification(), kx::EncodeSignal(31)) << text;
    EXPECT_EQ(channel.TakeForwarded(), BytesOf(text));
    EXPECT_EQ(channel.TakeForwarded(), std::nullopt) << "more than one message in a tick";
  }
  ExpectTerminates(channel, relay);
}

TEST(RelaySignals, OnlyTerminateEndsTheRelayAndEveryAnswerIsZero) {
  Channel channel(32);
  kxtest::Child relay = channel.StartReady();
  struct Case {
    const char* what;
    uint32_t message;
    int32_t lparam;
  };
  const Case cases[] = {
      {"code 300", plat::kMsgRButtonUp, kx::EncodeSignal(300)},
      {"acknowledgement while ready", plat::kMsgRButtonUp, kx::EncodeSignal(kx::SIGNAL_ACK)},
      {"X negative, Y not", plat::kMsgRButtonUp, kx::EventLParam(-10, 10)},
      {"an ordinary click", plat::kMsgRButtonUp, kx::EventLParam(5, 5)},
      {"terminate code in a button press", plat::kMsgRButtonDown,
       kx::EncodeSignal(kx::SIGNAL_TERMINATE)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channel.Signal(c.lparam, c.message), 0) << c.what;
    channel.Send(BytesOf(c.what));
    ASSERT_EQ(channel.NextNotification(), kx::EncodeSignal(32)) << c.what;
    EXPECT_EQ(channel.TakeForwarded(), BytesOf(c.what));
    ASSERT_EQ(channel.Signal(kx::EncodeSignal(kx::SIGNAL_ACK)), 0);
    while (channel.NextNotification(0)) {
    }  // repeats posted before the acknowledgement
  }
  ExpectTerminates(channel, relay);
}

// A hidden relay with an empty inbox and nothing to wait for sleeps; a
// message that arrives then is forwarded all the same, and while its
// acknowledgement is awaited the notification is repeated on every tick.
TEST(RelayIdle, ASleepingRelayForwardsWhatArrivesAndRepeatsWhileWaiting) {
  Channel channel(40);
  kxtest::Child relay = channel.StartReady(/*interval_ms=*/50);
  for (const char* text : {"after a nap", "after another"}) {
    plat::sleep_ms(300);  // several empty ticks: the relay has gone to sleep
    channel.Send(BytesOf(text));
    ASSERT_EQ(channel.NextNotification(), kx::EncodeSignal(40)) << text;
    EXPECT_EQ(channel.TakeForwarded(), BytesOf(text));
    EXPECT_GE(channel.CountNotifications(500), 3) << "repeats while waiting, " << text;
    ASSERT_EQ(channel.Signal(kx::EncodeSignal(kx::SIGNAL_ACK)), 0);
    while (channel.NextNotification(0)) {
    }
  }
  ExpectTerminates(channel, relay);
}

TEST(RelayFailures, MissingLibraryInboxLosesTheMessageAfterTheRetries) {
  Channel channel(33, /*with_library_inbox=*/false);
  kxtest::Child relay = channel.StartReady();
  const int64_t sent_us = plat::monotonic_us();
  channel.Send(BytesOf("lost"));
  EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs), "kx[33]: 書き込みエラー");
  const int64_t elapsed_ms = (plat::monotonic_us() - sent_us) / 1000;
  EXPECT_GE(elapsed_ms, 1800);
  EXPECT_LE(elapsed_ms, 4000);
  EXPECT_EQ(channel.CountNotifications(300), 0);

  channel.CreateLibraryInbox();
  channel.Send(BytesOf("kept"));
  ASSERT_EQ(channel.NextNotification(), kx::EncodeSignal(33));
  EXPECT_EQ(channel.TakeForwarded(), BytesOf("kept"));
  EXPECT_EQ(channel.TakeForwarded(), std::nullopt);
  ExpectTerminates(channel, relay);
}

// An application that is merely busy, its library inbox full, loses
// nothing: the relay holds the message, its ticks end at once so that
// signals are answered meanwhile, and the message goes on once there is room.
TEST(RelayFailures, FullLibraryInboxHoldsTheMessageUntilThereIsRoom) {
  Channel channel(44);
  kxtest::Child relay = channel.StartReady(/*interval_ms=*/20);
  int fillers = 0;
  while (MailslotTryWriteLocal(channel.LibraryInbox().c_str(), "f", 1) == 1) ++fillers;
  ASSERT_GT(fillers, 100);
  channel.Send(BytesOf("kept"));

  // Longer than the retries of a missing inbox: no error, and every
  // acknowledgement is answered at once.
  for (int i = 0; i < 25; ++i) {
    const int64_t start_us = plat::monotonic_us();
    ASSERT_EQ(channel.Signal(kx::EncodeSignal(kx::SIGNAL_ACK)), 0);
    EXPECT_LT(plat::monotonic_us() - start_us, 150'000) << "signal " << i;
    plat::sleep_ms(100);
  }
  EXPECT_EQ(relaytest::NextLogLine(relay, 0), std::nullopt);
  // Meanwhile it reminds the application, so that it reads and makes room:
  // one waiting reminder however long the hold, and about one per tick for
  // an application that takes them.
  const int reminders = channel.CountNotifications(100);
  EXPECT_GE(reminders, 1);
  EXPECT_LE(reminders, 7);

  for (int i = 0; i < fillers; ++i) ASSERT_EQ(channel.TakeForwarded(), BytesOf("f")) << i;
  ASSERT_EQ(channel.NextNotification(), kx::EncodeSignal(44));
  std::optional<Bytes> kept;
  for (int i = 0; i < 100 && !kept; ++i) {
    kept = channel.TakeForwarded();
    if (!kept) plat::sleep_ms(20);
  }
  EXPECT_EQ(kept, BytesOf("kept"));
  ExpectTerminates(channel, relay);
}

// With the application window gone the first forwarded message raises the
// event-issue error. Asynchronous: the relay then only repeats the refused
// notification, silently. Synchronous: every message goes on and brings the
// error again (logged at the 1st, 2nd, 4th ... time).
TEST(RelayFailures, ApplicationWindowGone) {
  struct Case {
    int channel;
    int synchronous;
    int forwarded;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {34, 0, 1, {"kx[34]: イベント発行エラー"}},
      {35, 1, 3, {"kx[35]: イベント発行エラー", "kx[35]: イベント発行エラー (2 times)"}},
  };
  for (const Case& c : cases) {
    Channel channel(c.channel);
    channel.DestroyWindow();
    kxtest::Child relay = channel.StartReady(/*interval_ms=*/50, c.synchronous);
    for (const char* text : {"one", "two", "three"}) channel.Send(BytesOf(text));
    for (const std::string& line : c.log) EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs), line);
    // Ten more ticks: no further line, nothing more forwarded.
    EXPECT_EQ(relaytest::NextLogLine(relay, 500), std::nullopt) << "channel " << c.channel;
    int forwarded = 0;
    while (channel.TakeForwarded()) ++forwarded;
    EXPECT_EQ(forwarded, c.forwarded) << "channel " << c.channel;
    ExpectTerminates(channel, relay);
  }
}

TEST(RelayForwarding, MessagesPassByteForByte) {
  Channel channel(36);
  kxtest::Child relay = channel.StartReady(/*interval_ms=*/20, /*synchronous=*/1);
  std::mt19937 random(36);
  Bytes largest(63000);
  for (auto& b : largest) b = static_cast<std::byte>(random());
  const Bytes with_zeros = {std::byte{'a'}, std::byte{0}, std::byte{0}, std::byte{'b'},
                            std::byte{0}};
  const Bytes too_large(63001, std::byte{'x'});

  for (const Bytes* message : {&std::as_const(largest), &with_zeros, &too_large}) channel.Send(*message);
  channel.Send(BytesOf("after"));
  for (const Bytes* expected : {&std::as_const(largest), &with_zeros}) {
    ASSERT_TRUE(channel.NextNotification());
    EXPECT_EQ(channel.TakeForwarded(), *expected);
  }
  // The message that does not fit the relay's buffer is dropped and logged.
  EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs), "kx[36]: message larger than 63000 bytes discarded");
  ASSERT_TRUE(channel.NextNotification());
  EXPECT_EQ(channel.TakeForwarded(), BytesOf("after"));
  ExpectTerminates(channel, relay);
}

// The verified mark ("KV", 1 in the envelope's reserved field, bytes 65 to
// 67) is a keyed mailslot service's alone: written by anyone else, those
// three bytes are zeroed and nothing else changes. Anything that is not the
// whole mark passes byte for byte.
TEST(RelayForwarding, AVerifiedMarkFromAnotherWriterIsTakenOff) {
  Channel channel(39);
  // No keyed service anywhere: the submission socket names nothing.
  const std::string nowhere = "KX_MAILSLOTD_SOCKET=" + kxtest::unique_name("/tmp/kx-no-service-");
  kxtest::Child relay = channel.StartReady(/*interval_ms=*/20, /*synchronous=*/1, {nowhere});
  auto message = [](std::size_t length, std::array<unsigned char, 3> reserved) {
    Bytes bytes(length, std::byte{'m'});
    for (std::size_t i = 0; i < reserved.size() && 65 + i < length; ++i) bytes[65 + i] = std::byte{reserved[i]};
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes sent;
    Bytes forwarded;
  };
  const Case cases[] = {
      {"the mark, with a body", message(90, {'K', 'V', 1}), message(90, {0, 0, 0})},
      {"the mark, envelope only", message(76, {'K', 'V', 1}), message(76, {0, 0, 0})},
      {"the mark in a short message", message(68, {'K', 'V', 1}), message(68, {0, 0, 0})},
      {"another version", message(90, {'K', 'V', 2}), message(90, {'K', 'V', 2})},
      {"half a mark", message(67, {'K', 'V', 1}), message(67, {'K', 'V', 1})},
      {"no mark", message(90, {'m', 'm', 'm'}), message(90, {'m', 'm', 'm'})},
  };
  for (const Case& c : cases) channel.Send(c.sent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(channel.NextNotification());
    EXPECT_EQ(channel.TakeForwarded(), c.forwarded);
  }
  ExpectTerminates(channel, relay);
}

TEST(RelayStartUp, RefusedCommandLineIsLoggedAndCreatesNothing) {
  // The test holds the relay inbox itself: a relay that tried to create it
  // would log the open error as well.
  Channel channel(37);
  const int32_t held_inbox = MailslotCreate(channel.RelayInbox().c_str());
  ASSERT_GT(held_inbox, 0);
  const std::string window = std::to_string(channel.window());
  const std::vector<std::vector<std::string>> refused = {
      {},
      {""},
      {"0,0," + window + ",37,100,PelmS037"},
      {"0,0," + std::string(256, '1') + ",37,100,PelmS037,PelmR037"},
      {"0,0," + window + ",37,100," + std::string(115, 'S') + ",PelmR037"},
      {"0,0," + window + ",37,100,PelmS037," + std::string(243, 'R')},
  };
  for (const auto& arguments : refused) {
    kxtest::Child relay = channel.Start(arguments);
    const std::string what = arguments.empty() ? "no arguments" : arguments[0].substr(0, 40);
    // What the program is, in English, then the box's own text.
    const auto said = relaytest::NextLogLine(relay, kLogTimeoutMs).value_or("");
    EXPECT_EQ(said.rfind("kx: this program is the relay of one open message channel; the library libkxcall starts", 0), 0u)
        << what << ": " << said;
    EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs), "kx: 単独起動はできません") << what;
    EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs), std::nullopt) << what;
    EXPECT_EQ(relay.wait_exit(kxtest::patient_ms(3000)), 0) << what;
  }
  MailslotClose(held_inbox);
}

TEST(RelayStartUp, TakenInboxNameGivesOpenErrorAndTheRelayRunsOn) {
  Channel channel(38);
  const int32_t held_inbox = MailslotCreate(channel.RelayInbox().c_str());
  ASSERT_GT(held_inbox, 0);
  kxtest::Child relay = channel.Start({channel.CommandLine()});
  EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs), "kx[38]: オープンエラー");
  ASSERT_TRUE(channel.WaitRelayFindable());
  EXPECT_EQ(channel.Signal(kx::EncodeSignal(kx::SIGNAL_TERMINATE)), 0);
  EXPECT_EQ(relay.wait_exit(kxtest::patient_ms(3000)), 0);
  // The inbox the relay could not take is still the test's.
  EXPECT_TRUE(relaytest::InboxExists(channel.RelayInbox()));
  MailslotClose(held_inbox);
}

// kx run by hand: --help and --version on standard output (a failed write
// said on standard error, exit 1); a bare kx and kx -h are refused command
// lines that say in English what kx is, then the box's text, and exit 0.
TEST(RelayStartUp, RunByHandItSaysWhatItIs) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output_path;
    int exit_code;
    std::string output_start;
    std::vector<std::string> error_has;
  };
  const std::string what_it_is = "kx: this program is the relay of one open message channel; the library libkxcall "
                                 "starts it for each channel that an application opens (KXInit)";
  const std::vector<Case> cases = {
      {{"--help"}, "", 0, "usage: kx ", {}},
      {{"--version"}, "", 0, "kx ", {}},
      {{"--help"}, "/dev/full", 1, "", {"kx: cannot write to standard output: No space left on device"}},
      {{"--version"}, "/dev/full", 1, "", {"kx: cannot write to standard output: No space left on device"}},
      {{}, "", 0, "", {what_it_is, "kx: 単独起動はできません"}},
      {{"-h"}, "", 0, "", {what_it_is, "kx: 単独起動はできません"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + " > " + c.output_path);
    std::vector<std::string> argv = {kxtest::bin_dir() + "/kx"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    kxtest::RunSetup setup;
    setup.output_path = c.output_path;
    setup.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KX_LOG_FILE"};
    const auto run = kxtest::run_program(argv, setup);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.output.rfind(c.output_start, 0), 0u) << run.output;
    std::size_t at = 0;
    for (const std::string& part : c.error_has) {  // in this order
      at = run.error.find(part, at);
      ASSERT_NE(at, std::string::npos) << "no '" << part << "' in: " << run.error;
    }
    if (c.error_has.empty()) {
      EXPECT_EQ(run.error, "");
    }
  }
}

// A relay with a display shows its boxes; an offscreen box is never closed,
// so everything after the first failure happens inside it: ticks forward,
// a repeated failure is counted, and the library's signals are taken.
// Hidden relay: the display helper starts with the box. Display mode: with the dialog.
TEST(RelayBoxes, TicksAndSignalsGoOnWhileABoxIsOpen) {
  struct Case {
    int channel;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {40, {"QT_QPA_PLATFORM=offscreen"}},
      {41, {"QT_QPA_PLATFORM=offscreen", "kx="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.channel));
    Channel channel(c.channel, /*with_library_inbox=*/false);
    kxtest::Child relay = channel.StartReady(100, 0, c.env);
    const std::string log_name = "kx[" + std::to_string(c.channel) + "]: ";
    channel.Send(BytesOf("lost"));
    EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs), log_name + "書き込みエラー");

    channel.CreateLibraryInbox();
    channel.Send(BytesOf("inside the box"));
    ASSERT_EQ(channel.NextNotification(), kx::EncodeSignal(c.channel));
    EXPECT_EQ(channel.TakeForwarded(), BytesOf("inside the box"));
    EXPECT_EQ(channel.Signal(kx::EncodeSignal(kx::SIGNAL_ACK)), 0);

    channel.CloseLibraryInbox();
    channel.Send(BytesOf("lost again"));
    EXPECT_EQ(relaytest::NextLogLine(relay, kLogTimeoutMs), log_name + "書き込みエラー (2 times)");
    ExpectTerminates(channel, relay);
  }
}

}  // namespace
