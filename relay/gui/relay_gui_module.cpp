// SPDX-License-Identifier: MIT
// libkxrelaygui.so: the Qt side of the relay, loaded by kx only when it has
// a dialog or a box to show and a display to show it on. It owns no platform
// object; everything it watches and does goes through the core's calls.
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "descriptor_watch.h"
#include "monitor_dialog.h"
#include "relay_gui_abi.h"

namespace {

const KxRelayCoreCalls* core = nullptr;
QApplication* own_application = nullptr;
DescriptorWatch* descriptor_watch = nullptr;
MonitorDialog* dialog = nullptr;

// QApplication keeps references to these for its whole life.
int application_argc = 1;
char application_name[] = "kx";
char* application_argv[] = {application_name, nullptr};

// Qt ends the process when no platform plugin opens. Offering offscreen
// last turns "no usable display" into something the relay can detect and
// answer by logging instead.
QByteArray PlatformsWithFallback(const QByteArray& requested) {
  QByteArray platforms = requested;
  if (platforms.isEmpty()) platforms = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "xcb" : "wayland;xcb";
  return platforms + ";offscreen";
}

bool StartApplication() {
  const QByteArray requested = qgetenv("QT_QPA_PLATFORM");
  const bool wants_offscreen = requested.startsWith("offscreen");
  if (!wants_offscreen) qputenv("QT_QPA_PLATFORM", PlatformsWithFallback(requested));
  own_application = new QApplication(application_argc, application_argv);
  if (requested.isEmpty()) {
    qunsetenv("QT_QPA_PLATFORM");
  } else {
    qputenv("QT_QPA_PLATFORM", requested);
  }
  if (!wants_offscreen && QGuiApplication::platformName() == "offscreen") {
    delete own_application;
    own_application = nullptr;
    return false;
  }
  own_application->setQuitOnLastWindowClosed(false);
  return true;
}

bool Start(const KxRelayCoreCalls* calls) {
  core = calls;
  if (!QApplication::instance() && !StartApplication()) return false;
  descriptor_watch = new DescriptorWatch(core);
  return true;
}

void Watch(int timer_descriptor, int window_descriptor) {
  descriptor_watch->watch(timer_descriptor, window_descriptor);
}

void ShowBox(const char* text) {
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("KX.EXE"), QString::fromUtf8(text),
                  QMessageBox::Ok, dialog);
  box.exec();
}

void OpenDialog(const char* caption, const KxRelayDialogContent* content) {
  dialog = new MonitorDialog(QString::fromUtf8(caption));
  QObject::connect(dialog, &MonitorDialog::terminateClicked, dialog,
                   [] { core->terminate_clicked(); });
  QObject::connect(dialog, &MonitorDialog::activationChanged, dialog,
                   [] { core->dialog_activated(); });
  if (content->display_settings) dialog->showSettings(*content);
  dialog->show();
}

void SetDialogTitle(const char* title) { dialog->setWindowTitle(QString::fromUtf8(title)); }

void SetIndicator(const char* glyph) { dialog->setIndicator(QString::fromUtf8(glyph)); }

void AddTrace(const char* line, int32_t length) {
  dialog->addTraceLine(QString::fromLocal8Bit(line, length));
}

void Run() { QApplication::exec(); }

constexpr KxRelayGui kTable = {
    kKxRelayGuiAbiVersion, &Start,     &Watch,        &ShowBox, &OpenDialog,
    &SetDialogTitle,       &SetIndicator, &AddTrace, &Run,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const KxRelayGui* kx_relay_gui() { return &kTable; }
