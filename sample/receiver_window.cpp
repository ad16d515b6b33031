// SPDX-License-Identifier: MIT
#include "receiver_window.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "channel_id.h"
#include "form_style.h"
#include "kx_calls.h"

namespace sample {
namespace {

constexpr int kPollInterval = 100;
constexpr int kDataBufferSize = 512;

// The text without the fill spaces after it; leading spaces stay.
QString WithoutTrailingSpaces(QString text) {
  // Counts back from the end: "ab" followed by two spaces goes from 4 to 2. A text of nothing but
  // spaces gives 0 and becomes empty.
  qsizetype end = text.size();
  while (end > 0 && text[end - 1] == u' ') --end;
  text.truncate(end);
  return text;
}

// A padded field is wider than its box: show where its text begins, not the
// fill spaces at its end where setText() leaves the cursor.
void ShowFromStart(QLineEdit* box, const QString& text) {
  box->setText(text);
  box->setCursorPosition(0);
}

}  // namespace

// The controls are made as children of the window, so Qt deletes them with it; the member pointers
// own nothing.
ReceiverWindow::ReceiverWindow() : FormWindow(QStringLiteral("受信側"), 5340, 4980) {
  QLabel* title = addLabel(this, "Label1", QStringLiteral("通信サンプル(受信)"), 540, 90, 4065, 600);
  title->setFont(gothicFont(21.75));
  addLabel(this, "Label2", QStringLiteral("受信識別ID"), 1530, 855, 1140, 285);
  channel_id_ = addTextBox(this, "受信ID", QStringLiteral("1"), 2745, 810, 555, 330);
  start_ = addButton(this, "コマンド1", QStringLiteral("受信開始"), 1305, 1260, 1140, 690);
  end_ = addButton(this, "コマンド4", QStringLiteral("受信終了"), 2565, 1260, 1095, 690);
  addLabel(this, "Label3", QStringLiteral("受信情報"), 945, 2250, 1050, 240);
  addLabel(this, "Label4", QStringLiteral("時間"), 1440, 2565, 645, 240);
  addLabel(this, "Label5", QStringLiteral("IP"), 1395, 2880, 735, 240);
  addLabel(this, "Label6", QStringLiteral("端末名"), 1395, 3195, 780, 240);
  addLabel(this, "Label7", QStringLiteral("受信サイズ"), 1395, 3510, 870, 240);
  time_ = addTextBox(this, "時間", QString(), 2385, 2565, 1725, 285);
  ip_ = addTextBox(this, "IP", QString(), 2385, 2880, 1725, 285);
  host_name_ = addTextBox(this, "端末名", QString(), 2385, 3195, 1725, 270);
  size_ = addTextBox(this, "受信サイズ", QString(), 2385, 3465, 735, 270);
  addLabel(this, "Label8", QStringLiteral("Byte"), 3150, 3510, 510, 240);
  addLabel(this, "Label9", QStringLiteral("文字"), 765, 3870, 555, 240);
  data_ = addTextBox(this, "データ", QString(), 1395, 3870, 3525, 825);
  data_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  for (QLineEdit* box : {time_, ip_, host_name_, size_, data_}) makeReadOnlyGrey(box);

  // From (495, 2070) to (4410, 2070), 3 pixels wide.
  auto* line = new QFrame(this);
  line->setObjectName(QStringLiteral("Line1"));
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setLineWidth(3);
  // Starting one pixel higher puts the middle of the three pixel rows at 2070 twips. The width is
  // the difference of the two converted ends, so the right end lands where 4410 itself converts
  // to.
  line->setGeometry(pixels(495), pixels(2070) - 1, pixels(4410) - pixels(495), 3);

  setTabChain({channel_id_, start_, end_, time_, ip_, host_name_, size_, data_});
  channel_id_->setFocus();

  connect(start_, &QPushButton::clicked, this, &ReceiverWindow::startReceiving);
  connect(end_, &QPushButton::clicked, this, &ReceiverWindow::endReceiving);
}

void ReceiverWindow::startReceiving() {
  const std::optional<int32_t> channel = channelIdArgumentOf(channel_id_->text());
  if (!channel) return;
  if (lib::Init(*channel, notificationHandle(), kPollInterval) != 0) {
    showMessage(this, QStringLiteral("既に開始されていますので、'受信終了'ボタンで終了させて下さい。"));
  }
}

void ReceiverWindow::endReceiving() {
  const std::optional<int32_t> channel = channelIdArgumentOf(channel_id_->text());
  if (!channel) return;
  if (lib::End(*channel) != 0) showMessage(this, QStringLiteral("起動していません"));
}

void ReceiverWindow::mousePressed(double x, double y) {
  const std::optional<int32_t> channel = notifiedChannel(x, y, channel_id_->text());
  if (!channel) return;

  char data[kDataBufferSize];
  char info[kRecvInfoSize];
  const int32_t received = receiveNotified(*channel, data, kDataBufferSize, info);
  if (received == 0) return;
  ShowFromStart(time_, fromLibraryText(info, kRecvInfoTime));
  ShowFromStart(ip_, fromLibraryText(info + kRecvInfoTime, kRecvInfoIp));
  ShowFromStart(host_name_,
                fromLibraryText(info + kRecvInfoTime + kRecvInfoIp, kRecvInfoHostName));
  // A longer message is cut at the buffer's end, maybe inside a character.
  ShowFromStart(data_, WithoutTrailingSpaces(wholeCharactersOf(data, kDataBufferSize)));
  ShowFromStart(size_, QString::number(received));
}

}  // namespace sample
