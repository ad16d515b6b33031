// SPDX-License-Identifier: MIT
#include "sender_window.h"

#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include "channel_id.h"
#include "form_style.h"
#include "kx_calls.h"

namespace sample {
namespace {

constexpr int kPollInterval = 100;
constexpr int kConfirmationBufferSize = 10;

}  // namespace

SenderWindow::SenderWindow() : FormWindow(QStringLiteral("送信側"), 5625, 4455) {
  QLabel* title = addLabel(this, "Label1", QStringLiteral("通信サンプル(送信)"), 765, 90, 4065, 600);
  title->setFont(gothicFont(21.75));
  addLabel(this, "Label2",
           QStringLiteral("送信先IP（NTの場合）\n送信先端末名(NT or 95の場合)\n"
                          "何もなしなら自分の端末に送信"),
           360, 945, 2580, 600);
  destination_ = addTextBox(this, "送り先", QString(), 3015, 1260, 1905, 285);
  addLabel(this, "Label3", QStringLiteral("送信先識別ID"), 1620, 1710, 1320, 240);
  channel_id_ = addTextBox(this, "受信ID", QStringLiteral("1"), 3015, 1665, 690, 285);
  addLabel(this, "Label4", QStringLiteral("送信文字"), 675, 2160, 825, 240);
  data_ = addTextBox(this, "データ", QString(), 1620, 2160, 3300, 825);
  data_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  send_ = addButton(this, "コマンド1", QStringLiteral("送信開始"), 1530, 3150, 1410, 645);

  frame_ = new QFrame(this);
  frame_->setObjectName(QStringLiteral("Frame1"));
  frame_->setFrameStyle(QFrame::Box | QFrame::Plain);
  placeTwips(frame_, 3060, 3105, 2355, 915);
  // The controls in the frame are its children, so their positions count from its corner: 135, 540
  // here is 3195, 3645 in the window.
  confirm_ = new QCheckBox(QStringLiteral("送信できたか確認する"), frame_);
  confirm_->setObjectName(QStringLiteral("送信確認"));
  placeTwips(confirm_, 135, 540, 2085, 240);
  addLabel(frame_, "Label5", QStringLiteral("送信確認:ID"), 180, 225, 915, 195);
  confirm_id_ = addTextBox(frame_, "送信確認ID", QStringLiteral("100"), 1170, 180, 690, 270);

  addLabel(this, "Label6", QStringLiteral("送信状況"), 90, 3870, 825, 240);
  status_ = addTextBox(this, "送信状況", QString(), 1035, 3870, 1950, 270);
  QPalette red = status_->palette();
  // A palette keeps a colour for each state. Setting all three keeps the text red when the window
  // is not the active one.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    red.setColor(group, QPalette::Text, QColor(255, 0, 0));
  }
  status_->setPalette(red);

  setTabChain({destination_, channel_id_, data_, send_, confirm_, confirm_id_, status_});
  destination_->setFocus();

  connect(send_, &QPushButton::clicked, this, &SenderWindow::send);
  // clicked: the user changed the state (mouse or keyboard), never the program.
  connect(confirm_, &QCheckBox::clicked, this, &SenderWindow::confirmationClicked);
}

// The IDs are read first: a value out of the 32-bit range is reported before
// anything changes, as no library call could take it.
void SenderWindow::send() {
  const bool confirmed = confirm_->isChecked();
  const std::optional<int32_t> channel = channelIdArgumentOf(channel_id_->text());
  if (!channel) return;
  std::optional<int32_t> confirm_channel = 0;
  if (confirmed) {
    confirm_channel = channelIdArgumentOf(confirm_id_->text());
    if (!confirm_channel) return;
  }

  setCursor(Qt::WaitCursor);
  const QString destination = destination_->text();
  const QByteArray host = toLibraryText(destination);
  const QByteArray data = toLibraryText(data_->text());
  // Nothing in the box: this machine. Anything else, blanks too, names a host.
  const char* host_argument = destination.isEmpty() ? nullptr : host.constData();
  int32_t result = 0;
  if (confirmed) {
    status_->setText(QStringLiteral("送信中(受信待機中)"));
    status_->repaint();  // a send to another machine may take a while
    result = lib::SendDataSync(host_argument, *channel, data.constData(), 0, *confirm_channel);
  } else {
    status_->setText(QStringLiteral("送信"));
    status_->repaint();
    result = lib::SendData(host_argument, *channel, data.constData(), 0);
  }
  unsetCursor();
  if (result < 0) showMessage(this, QStringLiteral("送信できませんでした"));
}

void SenderWindow::confirmationClicked(bool ticked) {
  const std::optional<int32_t> channel = channelIdArgumentOf(confirm_id_->text());
  if (!channel) return;
  if (ticked) {
    if (lib::Init(*channel, notificationHandle(), kPollInterval) != 0) {
      showMessage(this,
                  QStringLiteral("既に開始されていますので、送信確認のチェックをOFFにして下さい。"));
    }
  } else if (lib::End(*channel) != 0) {
    showMessage(this, QStringLiteral("起動してません"));
  }
}

// Any message with a body that arrives on the confirmation channel counts as
// the confirmation; its content is not looked at.
void SenderWindow::mousePressed(double x, double y) {
  // Compared with the confirmation ID, not with the ID the text is sent to; ordinary clicks and
  // notifications of other channels stop here.
  const std::optional<int32_t> channel = notifiedChannel(x, y, confirm_id_->text());
  if (!channel) return;

  // Both buffers are there for receiveNotified() to fill; nothing reads them afterwards.
  char data[kConfirmationBufferSize];
  char info[kRecvInfoSize];
  // No message or a failed read leaves the status as send() set it.
  if (receiveNotified(*channel, data, kConfirmationBufferSize, info) == 0) return;
  status_->setText(QStringLiteral("送信完了"));
}

}  // namespace sample
