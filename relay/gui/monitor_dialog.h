// SPDX-License-Identifier: MIT
// The relay's monitor dialog (dialog 101): its settings, indicator, trace list
// and forced-termination button. Controls carry their numeric IDs as
// objectName ("1000"...) and as the property "controlId" (-1 for labels).
#pragma once

#include <QDialog>
#include <QRect>
#include <array>

#include "relay_gui_abi.h"

class QLabel;
class QLineEdit;
class QPushButton;
class TraceList;

class MonitorDialog : public QDialog {
  Q_OBJECT

 public:
  explicit MonitorDialog(const QString& caption);

  // Fills the six edits (display mode only).
  void showSettings(const KxRelayDialogContent& content);
  void setIndicator(const QString& glyph);
  void addTraceLine(const QString& line);

 signals:
  void terminateClicked();
  // Shown, activated or deactivated: the relay takes its title then.
  void activationChanged();

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void useDialogFont();
  void createControls();
  void placeDialog();
  QRect toPixels(int x, int y, int width, int height) const;
  QLineEdit* edit(int id) const;

  int base_width_ = 0;   // horizontal dialog base unit, pixels per 4 units
  int base_height_ = 0;  // vertical dialog base unit, pixels per 8 units
  QPushButton* terminate_button_ = nullptr;
  QLabel* indicator_ = nullptr;
  TraceList* trace_ = nullptr;
};
