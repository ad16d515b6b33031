// SPDX-License-Identifier: MIT
// kxsample: the demonstration application of the message facility. It
// starts with its menu window and ends when the last of its windows closes.
#include <QApplication>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "display_names.h"
#include "key_repeats.h"
#include "menu_window.h"
#include "platform.h"

namespace {

constexpr int kExitNoDisplay = 1;
constexpr int kExitUsage = 2;

// Without any of these Qt has nowhere to show a window and would abort.
// The X platform's own -display option names one as well.
bool HasDisplay(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-display") == 0 || std::strcmp(argv[i], "--display") == 0) return true;
  }
  return kx::DisplayNamed([](std::string_view name) { return plat::env_value(name); });
}

// What is left of the arguments once Qt has taken its own options; an
// unknown one is reported and the usage status given.
bool ArgumentsUnknown(const QStringList& arguments) {
  const QStringList rest = arguments.mid(1);
  if (rest.isEmpty()) return false;
  std::fprintf(stderr, "kxsample: unknown argument '%s' (see kxsample --help)\n",
               rest.first().toLocal8Bit().constData());
  return true;
}

void PrintVariable(const char* name) {
  const auto value = plat::env_value(name);
  if (value) {
    std::fprintf(stderr, "%s=%.*s", name, static_cast<int>(value->size()), value->data());
  } else {
    std::fprintf(stderr, "%s unset", name);
  }
}

QtMessageHandler qt_handler = nullptr;

// Qt ends the program with a fatal message, and so a core file, when no
// platform plugin can open the display it was pointed at. While the
// application object is being made, a fatal message means just that: say so
// and end with the no-display status instead. Qt's own warnings before it
// (which display, which plugin) still go out as usual.
void DisplayNotOpened(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    qt_handler(type, context, text);
    return;
  }
  std::fputs("kxsample: the display cannot be opened (", stderr);
  PrintVariable("DISPLAY");
  std::fputs(", ", stderr);
  PrintVariable("WAYLAND_DISPLAY");
  std::fputs("): no window system answers there\n", stderr);
  std::_Exit(kExitNoDisplay);
}

// Which arguments are Qt's own only Qt knows: without a display, an
// application on the offscreen platform (which needs none) tells them. What
// Qt says of that platform is no concern of the user's, who asked for none;
// a platform asked for by name that cannot start still ends as above.
void ProbeMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) DisplayNotOpened(type, context, text);
}

bool ArgumentsUnknownWithoutDisplay(int argc, char** argv) {
  if (argc < 2) return false;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qt_handler = qInstallMessageHandler(ProbeMessage);
  const QApplication application(argc, argv);
  qInstallMessageHandler(qt_handler);
  return ArgumentsUnknown(QApplication::arguments());
}

const char kUsage[] =
    "usage: kxsample [Qt options]\n"
    "\n"
    "The demonstration of the KX message facility. The menu window opens a\n"
    "receiver window (受信), which opens a channel of this machine and shows each\n"
    "message with its sender's time, address and host name, and a sender window\n"
    "(送信), which sends a text to a channel of this or another machine, with or\n"
    "without a delivery confirmation. Closing the menu ends every channel the\n"
    "program holds; the program ends when its last window closes.\n"
    "\n"
    KXCALL_SONAME " is loaded by name on first need (LD_LIBRARY_PATH, the program's\n"
    "run path, the loader cache).\n"
    "\n"
    "exit codes: 0 ended normally; 1 no display, or one that cannot be opened;\n"
    "            2 bad arguments; 3 the library or one of its exports could not\n"
    "            be found.\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt looks for a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("kxsample " KX_VERSION);
      return 0;
    }
  }
  if (!HasDisplay(argc, argv)) {
    // A usage error is one with or without a display.
    if (ArgumentsUnknownWithoutDisplay(argc, argv)) return kExitUsage;
    std::fputs("kxsample: no display to show its windows on (DISPLAY and WAYLAND_DISPLAY are unset)\n",
               stderr);
    return kExitNoDisplay;
  }
  qt_handler = qInstallMessageHandler(DisplayNotOpened);
  QApplication application(argc, argv);  // takes Qt's own options
  qInstallMessageHandler(qt_handler);
  if (ArgumentsUnknown(QApplication::arguments())) return kExitUsage;
  sample::KeyRepeats::watchApplication();  // a held key presses once
  auto* menu = new sample::MenuWindow;
  menu->show();
  return application.exec();
}
