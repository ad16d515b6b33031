// SPDX-License-Identifier: MIT
#include "monitor_dialog.h"

#include <QCloseEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVariant>

#include "fitted_label.h"
#include "trace_list.h"

namespace {

enum class ControlKind { kButton, kEdit, kLabel, kList, kIndicator };

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char* text;
  int x, y, width, height;  // dialog units
};

// Dialog 101 in template order, which is also the tab order.
constexpr std::array<ControlTemplate, 15> kControls = {{
    {1000, ControlKind::kButton, "強制終了", 306, 123, 50, 14},
    {1001, ControlKind::kEdit, "", 59, 28, 62, 12},
    {-1, ControlKind::kLabel, "Windowハンドル", 6, 29, 49, 10},
    {-1, ControlKind::kLabel, "イベント番号", 6, 47, 49, 10},
    {1002, ControlKind::kEdit, "", 59, 45, 62, 12},
    {-1, ControlKind::kLabel, "チェック間隔(ms)", 6, 66, 49, 10},
    {1003, ControlKind::kEdit, "", 58, 62, 62, 12},
    {-1, ControlKind::kLabel, "上位Mail名", 6, 85, 49, 10},
    {1004, ControlKind::kEdit, "", 58, 82, 63, 12},
    {-1, ControlKind::kLabel, "受信Mail名", 6, 104, 49, 10},
    {1005, ControlKind::kEdit, "", 58, 101, 63, 12},
    {1006, ControlKind::kList, "", 126, 30, 230, 82},
    {1007, ControlKind::kIndicator, "", 6, 125, 250, 11},
    {1008, ControlKind::kEdit, "", 59, 12, 62, 12},
    {-1, ControlKind::kLabel, "0:非同期、1:同期", 6, 13, 49, 10},
}};

constexpr int kDialogWidth = 363;  // dialog units, client area
constexpr int kDialogHeight = 147;

// The dialog's face first, then Gothic faces with Japanese coverage.
const QStringList kFontFamilies = {"ＭＳ Ｐゴシック", "IPAPGothic", "IPAGothic"};
constexpr int kFontPoints = 9;

int scaled(int units, int base, int divisor) {
  return (units * base + divisor / 2) / divisor;  // rounded, as dialogs do
}

}  // namespace

MonitorDialog::MonitorDialog(const QString& caption) : QDialog(nullptr) {
  setWindowTitle(caption);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  useDialogFont();
  createControls();
  placeDialog();
}

void MonitorDialog::useDialogFont() {
  QFont dialog_font;
  dialog_font.setFamilies(kFontFamilies);
  dialog_font.setPointSize(kFontPoints);
  setFont(dialog_font);
  // Dialog base units of the font: the average width of the Latin letters
  // and the line height.
  const QFontMetrics metrics(dialog_font);
  const int letters =
      metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  base_width_ = (letters / 26 + 1) / 2;
  base_height_ = metrics.height();
}

void MonitorDialog::createControls() {
  QWidget* previous_tab_stop = nullptr;
  for (const ControlTemplate& control : kControls) {
    const QString text = QString::fromUtf8(control.text);
    QWidget* widget = nullptr;
    switch (control.kind) {
      case ControlKind::kButton:
        terminate_button_ = new QPushButton(text, this);
        // Not a default button: Return in an edit or the list must not end
        // the relay, only a deliberate press of the button does.
        terminate_button_->setAutoDefault(false);
        connect(terminate_button_, &QPushButton::clicked, this, &MonitorDialog::terminateClicked);
        widget = terminate_button_;
        break;
      case ControlKind::kEdit: {
        auto* line_edit = new QLineEdit(this);
        line_edit->setReadOnly(true);
        widget = line_edit;
        break;
      }
      case ControlKind::kLabel:
      case ControlKind::kIndicator: {
        // The indicator's one glyph always fits; captions may need fitting.
        QLabel* label = control.kind == ControlKind::kIndicator ? new QLabel(text, this)
                                                                : new kxwidgets::FittedLabel(text, this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        if (control.kind == ControlKind::kIndicator) indicator_ = label;
        widget = label;
        break;
      }
      case ControlKind::kList:
        trace_ = new TraceList(this);
        widget = trace_;
        break;
    }
    widget->setGeometry(toPixels(control.x, control.y, control.width, control.height));
    widget->setProperty("controlId", control.id);
    if (control.id >= 0) widget->setObjectName(QString::number(control.id));
    if (widget->focusPolicy() != Qt::NoFocus) {
      if (previous_tab_stop) setTabOrder(previous_tab_stop, widget);
      previous_tab_stop = widget;
    }
  }
  // The first tab stop has the focus when the dialog opens.
  terminate_button_->setFocus();
}

void MonitorDialog::placeDialog() {
  setFixedSize(toPixels(0, 0, kDialogWidth, kDialogHeight).size());
  move(0, 0);
}

QRect MonitorDialog::toPixels(int x, int y, int width, int height) const {
  return {scaled(x, base_width_, 4), scaled(y, base_height_, 8), scaled(width, base_width_, 4),
          scaled(height, base_height_, 8)};
}

QLineEdit* MonitorDialog::edit(int id) const {
  return findChild<QLineEdit*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

void MonitorDialog::showSettings(const KxRelayDialogContent& content) {
  const std::array<std::pair<int, const char*>, 6> texts = {{
      {1008, content.synchronous_flag},
      {1001, content.application_window},
      {1002, content.event_number},
      {1003, content.check_interval},
      {1004, content.upper_mail_name},
      {1005, content.receive_mail_name},
  }};
  for (const auto& [id, text] : texts) edit(id)->setText(QString::fromLocal8Bit(text));
}

void MonitorDialog::setIndicator(const QString& glyph) { indicator_->setText(glyph); }

void MonitorDialog::addTraceLine(const QString& line) { trace_->addLine(line); }

void MonitorDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) emit activationChanged();
}

void MonitorDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Activation follows a show; without a window manager it may never come.
  emit activationChanged();
}

// Only the forced-termination button ends the relay: the caption's close
// button and the Escape key leave the dialog as it is.
void MonitorDialog::closeEvent(QCloseEvent* event) { event->ignore(); }

void MonitorDialog::reject() {}
