// SPDX-License-Identifier: MIT
// What the in-process tests of the sample's windows share: a Qt application
// on the offscreen platform, a fixture that ends every relay and window a
// test leaves, an event loop that runs until a condition holds, boxes
// answered by the test, senders in other processes, and notification counts.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "relay_processes.h"
#include "testsupport.h"

// Texts in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace sampletest {

// A safety net for waits that end when what they wait for happens.
inline const int kWaitMs = kxtest::patient_ms(5000);

// Runs the event loop until done() holds or the time is up.
bool RunUntil(const std::function<bool()>& done, int timeout_ms = kWaitMs);

// Runs the event loop for a while (to show that something does not happen).
void RunFor(int milliseconds);

// A box as a test saw it before closing it.
struct SeenBox {
  QString caption;
  QString text;
  bool no_icon = false;
  bool ok_only = false;
  bool application_modal = false;
  bool wait_cursor_on_parent = false;  // the window's hourglass still on
};

// Closes every message box that opens while it lives, pressing OK, and
// keeps what each showed.
class BoxAnswerer {
 public:
  BoxAnswerer();
  ~BoxAnswerer();
  const std::vector<SeenBox>& seen() const { return seen_; }
  QStringList texts() const;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
  std::vector<SeenBox> seen_;
};

// Counts the relay notifications a working window took; the count rises
// after the window's own handler has run.
class NotificationCount {
 public:
  explicit NotificationCount(QWidget* window);
  int value() const { return *count_; }

 private:
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

// Sends a body to a channel of this machine from another process (kxcall;
// an empty body, which kxcall refuses, through the library in a child of
// this process), optionally to a host; true when it exited 0.
bool SendFromAnotherProcess(int channel, const std::string& body, const std::string& host = {});

// A child widget of a window by object name, of a type.
template <typename T>
T* Control(QWidget* window, const char* name) {
  return window->findChild<T*>(QString::fromUtf8(name));
}

// Clicks a button (or check box) of a window with the mouse.
void Click(QWidget* window, const char* name);

// Replaces the text of a box as a user would, by typing.
void Type(QWidget* window, const char* name, const QString& text);

// Every test: relays reaped and ended, windows closed and deleted, on the
// offscreen platform.
class SampleTest : public testing::Test {
 protected:
  void TearDown() override;

  kxtest::RelayReaper reaper_;
};

// Saves a picture of a window under <build>/test-artifacts.
void SaveScreenshot(QWidget* window, const std::string& name);

}  // namespace sampletest
