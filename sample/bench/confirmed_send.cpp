// SPDX-License-Identifier: MIT
#include "confirmed_send.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <array>
#include <cstdio>
#include <vector>

#include "kxcall.h"
#include "median.h"
#include "menu_window.h"
#include "platform.h"
#include "receiver_window.h"
#include "relay_processes.h"
#include "sender_window.h"
#include "signal_codes.h"

namespace {

// The road without the GUI: a receiving and a confirming window of this
// process, each with its channel and relay.
constexpr int32_t kFloorChannel = 243;
constexpr int32_t kFloorConfirmChannel = 244;
constexpr int32_t kInterval = 100;
// The sample's own windows: the receiver's channel and the sender's
// confirmation channel.
constexpr int32_t kSampleChannel = 245;
constexpr int32_t kSampleConfirmChannel = 246;

// The channel of the next message taken from window when it is a
// notification, 0 for any other message, -1 when none is waiting.
int32_t TakeNotification(plat::WindowHandle window) {
  plat::WindowMessage message{};
  if (!plat::window_take(window, &message)) return -1;
  if (message.sent) plat::window_reply(window, message, 0);
  if (message.message != plat::kMsgRButtonDown) return 0;
  const kx::EventPoint point = kx::DecodeEventPoint(message.lparam);
  return KXConvID(point.x, point.y);
}

// One confirmed send and the reads on both sides, as the sample's two
// windows do them: microseconds until the confirmation was read, or -1.
int64_t FloorOnce(plat::WindowHandle receiver, plat::WindowHandle confirmer) {
  static char body[512];
  static char reply[10];
  char info[KX_RECVINFO_SIZE];
  const int64_t start = plat::monotonic_us();
  if (KXSendDataSync(nullptr, kFloorChannel, "bench", 0, kFloorConfirmChannel) < 0) return -1;
  const std::array<int, 2> descriptors = {plat::window_descriptor(receiver), plat::window_descriptor(confirmer)};
  std::array<bool, 2> ready{};
  while (plat::monotonic_us() - start < 3000000) {
    plat::wait_readable(descriptors, ready, 100);
    for (int32_t channel; (channel = TakeNotification(receiver)) >= 0;) {
      if (channel == kFloorChannel) KXRecvDataInfo(channel, body, sizeof body, " ", info);
    }
    for (int32_t channel; (channel = TakeNotification(confirmer)) >= 0;) {
      if (channel == kFloorConfirmChannel && KXRecvDataInfo(channel, reply, sizeof reply, " ", info) > 0) {
        return plat::monotonic_us() - start;
      }
    }
  }
  return -1;
}

// Waits a phase of the tick before each send, spread evenly over the runs,
// so that the median covers the tick's whole range.
int64_t PhaseUs(int run, int runs) { return int64_t{kInterval} * 1000 * run / runs; }

// The confirmation channel opens half a tick after the receiving one: the
// two relays tick half an interval apart, the middle of what two channels
// opened by a user at any moments give (opened at once, the confirmation
// would find its relay's tick right behind the first one's).
constexpr uint32_t kSecondOpeningDelayMs = kInterval / 2;

int64_t FloorMedian(int runs) {
  const plat::WindowHandle receiver = plat::window_create("");
  const plat::WindowHandle confirmer = plat::window_create("");
  std::vector<int64_t> times;
  bool open = receiver != 0 && confirmer != 0 && KXInit(kFloorChannel, receiver, kInterval) == 0;
  plat::sleep_ms(kSecondOpeningDelayMs);
  open = open && KXInit(kFloorConfirmChannel, confirmer, kInterval) == 0 && kxtest::WaitForRelay(kFloorChannel) > 0 &&
         kxtest::WaitForRelay(kFloorConfirmChannel) > 0;
  if (open) {
    for (int i = 0; i < runs; ++i) {
      plat::sleep_ms(static_cast<uint32_t>(PhaseUs(i, runs) / 1000));
      const int64_t us = FloorOnce(receiver, confirmer);
      if (us < 0) break;
      times.push_back(us);
    }
  }
  KXEnd(kFloorChannel);
  KXEnd(kFloorConfirmChannel);
  plat::window_destroy(receiver);
  plat::window_destroy(confirmer);
  return static_cast<int>(times.size()) == runs ? bench::Median(times) : -1;
}

template <typename Widget>
Widget* Control(QWidget* window, const char* name) {
  return window->findChild<Widget*>(QString::fromUtf8(name));
}

// Runs the event loop for ms milliseconds.
void Spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// A box would wait for a user who is not there: it is answered and counted.
int g_boxes = 0;
void AnswerBoxes() {
  if (QWidget* box = QApplication::activeModalWidget()) {
    ++g_boxes;
    box->close();
  }
}

// The sample's windows as a user works them: 受信 and 受信開始 for the
// receiver, 送信 and a tick of 送信確認 for the sender, then per run a click
// on 送信開始 and the wait until 送信状況 reads 送信完了.
int64_t SampleMedian(int runs) {
  QTimer boxes;
  QObject::connect(&boxes, &QTimer::timeout, &AnswerBoxes);
  boxes.start(500);
  QPointer<sample::MenuWindow> menu = new sample::MenuWindow;
  menu->show();
  Control<QPushButton>(menu, "Command1")->click();
  Control<QPushButton>(menu, "Command2")->click();
  QWidget* receiver = menu->receiverWindow();
  QWidget* sender = menu->senderWindow();
  Control<QLineEdit>(receiver, "受信ID")->setText(QString::number(kSampleChannel));
  Control<QPushButton>(receiver, "コマンド1")->click();
  Spin(kSecondOpeningDelayMs);
  Control<QLineEdit>(sender, "受信ID")->setText(QString::number(kSampleChannel));
  Control<QLineEdit>(sender, "送信確認ID")->setText(QString::number(kSampleConfirmChannel));
  Control<QLineEdit>(sender, "データ")->setText(QStringLiteral("bench"));
  Control<QCheckBox>(sender, "送信確認")->click();
  QPushButton* send = Control<QPushButton>(sender, "コマンド1");
  QLineEdit* status = Control<QLineEdit>(sender, "送信状況");

  std::vector<int64_t> times;
  for (int i = 0; i < runs && g_boxes == 0; ++i) {
    Spin(static_cast<int>(PhaseUs(i, runs) / 1000));
    QEventLoop loop;
    const QMetaObject::Connection done = QObject::connect(status, &QLineEdit::textChanged, [&](const QString& text) {
      if (text == QStringLiteral("送信完了")) loop.quit();
    });
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    const int64_t start = plat::monotonic_us();
    send->click();
    if (status->text() != QStringLiteral("送信完了")) loop.exec();
    const int64_t end = plat::monotonic_us();
    QObject::disconnect(done);
    if (status->text() != QStringLiteral("送信完了")) break;
    times.push_back(end - start);
  }
  // Closing the menu ends both channels; the working windows go with it here.
  if (menu) menu->close();
  delete receiver;
  delete sender;
  return static_cast<int>(times.size()) == runs ? bench::Median(times) : -1;
}

}  // namespace

// The offscreen platform cannot raise a window, and says so each time the
// menu brings one to the front; that says nothing about the figures.
QtMessageHandler g_next_handler = nullptr;
void QuietAboutRaise(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.contains(QStringLiteral("does not support raise()"))) return;
  if (g_next_handler) g_next_handler(type, context, text);
}

int MeasureConfirmedSend(int argc, char** argv, int runs) {
  // The windows need no display to be timed; they live where Qt draws
  // nothing.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  g_next_handler = qInstallMessageHandler(QuietAboutRaise);
  QApplication application(argc, argv);
  const int64_t floor_us = FloorMedian(runs);
  if (floor_us < 0) {
    std::fprintf(stderr, "kxsample_bench: the library's confirmed road failed (channels %d, %d)\n",
                 kFloorChannel, kFloorConfirmChannel);
    return 1;
  }
  const int64_t sample_us = SampleMedian(runs);
  if (sample_us < 0) {
    std::fprintf(stderr, "kxsample_bench: the sample's confirmed send did not complete (channels %d, %d%s)\n",
                 kSampleChannel, kSampleConfirmChannel, g_boxes ? "; a box was shown" : "");
    return 1;
  }
  const double floor_ms = floor_us / 1000.0, sample_ms = sample_us / 1000.0;
  std::printf("confirmed send until the confirmation is read, %d runs, relays at %d ms (median):\n", runs,
              kInterval);
  std::printf("  the library between two plain windows:     %7.1f ms\n", floor_ms);
  std::printf("  kxsample, 送信開始 until 送信完了:           %7.1f ms  ratio %.2f; %.2f ticks (goal <= 2)\n",
              sample_ms, sample_ms / floor_ms, sample_ms / kInterval);
  return 0;
}
