// SPDX-License-Identifier: MIT
// A working window of the sample (receiver, sender): a top-level window
// without owner, destroyed when closed, that owns a platform window for the
// relays to notify. A relay's notification (a posted right-button press at
// pixel coordinates) is handled exactly as a press of the mouse over the
// client area: both reach mousePressed() with X and Y in twips.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

#include "platform.h"

namespace plat::qt {
class WindowHost;
}

namespace sample {

class FormWindow : public QWidget {
  Q_OBJECT

 public:
  // name is the window's object name and its caption.
  FormWindow(const QString& name, int client_width_twips, int client_height_twips);

  // The handle the library passes to the relays; 0 when the platform window
  // could not be made (the library then refuses it).
  plat::WindowHandle notificationHandle() const;

 protected:
  // A press of any mouse button over the client area, not over a control,
  // or a relay's notification; X and Y in twips.
  virtual void mousePressed(double x, double y) = 0;

  // A channel ID text as the library takes it; shows a box and gives
  // nullopt when its value lies outside the 32-bit range.
  std::optional<int32_t> channelIdArgumentOf(const QString& text);

  // The channel of a relay's notification at X and Y (twips), converted and
  // acknowledged by the library, when it is the one the window listens on;
  // nullopt for an ordinary click or another channel's notification.
  std::optional<int32_t> notifiedChannel(double x, double y, const QString& listening_id);

  // Reads the notified message into data and info, both filled with spaces
  // first. A read error shows a box; the result is the message's size, or 0
  // when there was none or the read failed.
  int32_t receiveNotified(int32_t channel, char* data, int32_t size, char* info);

  void mousePressEvent(QMouseEvent* event) override;

 private:
  void platformMessage(quint32 message, quint32 wparam, qint32 lparam, bool sent);

  plat::qt::WindowHost* host_ = nullptr;
};

}  // namespace sample
