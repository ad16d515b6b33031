// SPDX-License-Identifier: MIT
#include "form_window.h"

#include <QMouseEvent>

#include <cstring>

#include "channel_id.h"
#include "form_style.h"
#include "kx_calls.h"
#include "signal_codes.h"
#include "window_host.h"

namespace sample {

// Turns mouse presses and relay notifications into one call, mousePressed, with a position in
// twips. Notifications come from host_ through platformMessage, clicks through mousePressEvent.
// notifiedChannel tells the two apart by the sign of x and yields the channel, and receiveNotified
// fetches a channel's data into the caller's buffers.
FormWindow::FormWindow(const QString& name, int client_width_twips, int client_height_twips)
    : QWidget(nullptr) {
  setObjectName(name);
  setWindowTitle(name);
  // Closing deletes the object, so a window must be created with new.
  setAttribute(Qt::WA_DeleteOnClose);
  setFont(defaultFormFont());
  sizeClientTwips(this, client_width_twips, client_height_twips);
  host_ = new plat::qt::WindowHost(this);
  connect(host_, &plat::qt::WindowHost::messageReceived, this, &FormWindow::platformMessage);
}

plat::WindowHandle FormWindow::notificationHandle() const { return host_->handle(); }

std::optional<int32_t> FormWindow::channelIdArgumentOf(const QString& text) {
  // Text without a number gives 0 and passes; "3000000000" exceeds 32 bits and brings up the
  // message.
  const std::optional<int32_t> argument = nearestInt32(channelIdValue(text));
  if (!argument) showMessage(this, QStringLiteral("識別IDの値が範囲外です"));
  return argument;
}

std::optional<int32_t> FormWindow::notifiedChannel(double x, double y, const QString& listening_id) {
  if (x >= 0) return std::nullopt;  // an ordinary click
  const std::optional<int32_t> ix = nearestInt32(x);
  const std::optional<int32_t> iy = nearestInt32(y);
  if (!ix || !iy) return std::nullopt;
  const int32_t channel = lib::ConvID(*ix, *iy);  // also acknowledges the notification
  // Compared unrounded: a box reading "1.5" matches no channel, though nearestInt32 would make it
  // 2.
  if (channel != channelIdValue(listening_id)) return std::nullopt;
  return channel;
}

int32_t FormWindow::receiveNotified(int32_t channel, char* data, int32_t size, char* info) {
  // size must not be negative: the cast would turn it into a huge length.
  std::memset(data, ' ', static_cast<std::size_t>(size));
  std::memset(info, ' ', kRecvInfoSize);
  const int32_t received = lib::RecvDataInfo(channel, data, size, " ", info);
  if (received < 0) {
    showMessage(this, QStringLiteral("予期しないエラー発生!!!"));
    // Callers cannot tell a failure from a receive of 0.
    return 0;
  }
  return received;
}

void FormWindow::mousePressEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  // A press that a child, such as a label, passes up is not counted.
  if (childAt(at.toPoint()) == nullptr) {
    mousePressed(at.x() * kTwipsPerPixel, at.y() * kTwipsPerPixel);
  }
  event->accept();
}

// The relay's notification carries its code in the event coordinates, in
// pixels of the client area.
void FormWindow::platformMessage(quint32 message, quint32, qint32 lparam, bool) {
  if (message != plat::kMsgRButtonDown) return;
  const ::kx::EventPoint point = ::kx::DecodeEventPoint(lparam);
  // The sign survives scaling: x = -2 gives -30, which notifiedChannel takes as a notification.
  mousePressed(static_cast<double>(point.x) * kTwipsPerPixel, static_cast<double>(point.y) * kTwipsPerPixel);
}

}  // namespace sample
