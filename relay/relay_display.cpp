// SPDX-License-Identifier: MIT
#include "relay_display.h"

#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "display_helper.h"
#include "display_wire.h"
#include "platform.h"

namespace kxrelay {
namespace {

using display_wire::Kind;
using display_wire::kHeader;
using display_wire::kMessageMax;

// The running helper and its channel; -1 when none runs.
const DisplayEvents* events = nullptr;
// Request, Lost and DisplayReadable take a channel of -1 as the sign that no helper runs, so
// channel and helper are set and cleared together.
int channel = -1;
pid_t helper = -1;
std::array<std::byte, kMessageMax> outgoing{};
std::array<std::byte, kMessageMax> incoming{};

// Qt's start on a slow display; the relay does nothing else meanwhile.
constexpr int kStartWaitMs = 10000;

// In this process (tests): the module is called directly and calls the
// events back.
bool in_this_process = false;
// Set only when the module runs in this process. The Display functions then call straight through
// it, so they need a DisplayStart that returned true.
const KxRelayGui* gui = nullptr;

// Builds a message in out: kind, notice, then each text (zero bytes between
// them, none after the last). The length, or 0 when it does not fit.
std::size_t Compose(std::span<std::byte> out, Kind kind, std::size_t notice,
                    std::initializer_list<std::string_view> texts) {
  out[0] = static_cast<std::byte>(kind);
  // The notice travels as one byte, so only values from 0 to 255 keep their meaning.
  out[1] = static_cast<std::byte>(notice);
  std::size_t at = kHeader;
  // A flag rather than a test of the position, because an empty first text must still be followed
  // by its separator. The texts "a", "" and "b" become a, 0, 0, b after the header.
  bool first = true;
  for (std::string_view text : texts) {
    if (!first) {
      if (at == out.size()) return 0;
      out[at++] = std::byte{0};
    }
    first = false;
    // The position never exceeds the buffer size, so the subtraction cannot wrap, whereas adding
    // the text's length to it could.
    if (text.size() > out.size() - at) return 0;
    std::memcpy(out.data() + at, text.data(), text.size());
    at += text.size();
  }
  return at;
}

// Clears the channel before reporting, so that a request made from within the lost() handler
// returns at once instead of ending the helper twice. Further calls do nothing, which limits the
// report to one per helper.
void Lost() {
  if (channel < 0) return;
  plat::helper_end(channel, helper);
  channel = -1;
  helper = -1;
  events->lost();
}

// 1 sent, 0 dropped, -1 the helper is gone (reported as lost).
int Request(Kind kind, std::size_t notice, std::initializer_list<std::string_view> texts) {
  if (channel < 0) return -1;
  const std::size_t length = Compose(outgoing, kind, notice, texts);
  // A message too large for the buffer counts as dropped; the helper stays in use.
  if (length == 0) return 0;
  const int sent = plat::helper_send(channel, std::span(outgoing).first(length));
  if (sent < 0) Lost();
  return sent;
}

// The in-process module is never told to watch descriptors here, so its timer and window callbacks
// have nothing to do. The other two pass straight on to the events table.
void NoTimer() {}
void NoWindow() {}
void InProcessTerminate() { events->terminate_clicked(); }
void InProcessActivated() { events->dialog_activated(); }
constexpr KxRelayCoreCalls kInProcessCalls = {&NoTimer, &NoWindow, &InProcessTerminate,
                                              &InProcessActivated};

// Leaves channel at -1, so DisplayDescriptor offers nothing to watch in this mode: events arrive
// as direct calls through kInProcessCalls. The events table is stored first because those calls
// use it.
bool StartInThisProcess(const DisplayEvents* display_events, void (*log)(const char* text)) {
  events = display_events;
  gui = LoadRelayGuiModule();
  if (!gui) {
    log("cannot load the dialog module libkxrelaygui.so; boxes go to the log");
    return false;
  }
  if (!gui->start(&kInProcessCalls)) {
    gui = nullptr;
    log("cannot open the display; boxes go to the log");
    return false;
  }
  return true;
}

}  // namespace

void DisplayInThisProcess() { in_this_process = true; }

bool DisplayStart(const DisplayEvents* display_events, void (*log)(const char* text)) {
  if (in_this_process) return StartInThisProcess(display_events, log);
  int own = -1;
  const pid_t pid = plat::helper_start(&own);
  // Process ID 0 marks the helper's side, which serves its end of the channel from here on.
  if (pid == 0) RunDisplayHelper(own);
  if (pid < 0) {
    log("cannot start the display helper; boxes go to the log");
    return false;
  }
  const int n = plat::helper_receive(own, incoming, kStartWaitMs);
  // A result shorter than the header gives the zero kind, so bytes that did not arrive are not
  // taken for an answer.
  const auto kind = n >= static_cast<int>(kHeader) ? static_cast<Kind>(incoming[0]) : Kind{};
  if (kind != Kind::kStarted) {
    plat::helper_end(own, pid);
    if (kind == Kind::kNoDisplay && incoming[1] == std::byte{1}) {
      log("cannot load the dialog module libkxrelaygui.so; boxes go to the log");
    } else {
      log("cannot open the display; boxes go to the log");
    }
    return false;
  }
  // The shared state is filled in only after the helper has reported its start. A failed start
  // therefore leaves channel at -1, and later requests return without sending.
  events = display_events;
  channel = own;
  helper = pid;
  return true;
}

int DisplayDescriptor() { return channel; }

void DisplayReadable() {
  // Takes reports until none is waiting. The channel is tested again on each round because a
  // handler may send a request that finds the helper gone and closes it.
  while (channel >= 0) {
    const int n = plat::helper_receive(channel, incoming, 0);
    if (n < 0) {
      Lost();
      return;
    }
    if (n < static_cast<int>(kHeader)) return;
    switch (static_cast<Kind>(incoming[0])) {
      case Kind::kTerminateClicked: events->terminate_clicked(); break;
      case Kind::kActivated: events->dialog_activated(); break;
      case Kind::kBoxClosed: events->box_closed(std::to_integer<std::size_t>(incoming[1])); break;
      default: break;
    }
  }
}

void DisplayOpenDialog(const char* caption, const KxRelayDialogContent& content) {
  if (in_this_process) return gui->open_dialog(caption, &content);
  // The texts carry no labels, so their order is part of the message format: caption, display
  // switch as "1" or "0", then the six edits.
  Request(Kind::kOpenDialog, 0,
          {caption, content.display_settings ? "1" : "0", content.synchronous_flag,
           content.application_window, content.event_number, content.check_interval,
           content.upper_mail_name, content.receive_mail_name});
}

void DisplaySetTitle(const char* title) {
  if (in_this_process) return gui->set_dialog_title(title);
  Request(Kind::kSetTitle, 0, {title});
}

void DisplaySetIndicator(const char* glyph) {
  if (in_this_process) return gui->set_indicator(glyph);
  Request(Kind::kSetIndicator, 0, {glyph});
}

void DisplayAddTrace(const char* line, int32_t length) {
  if (in_this_process) return gui->add_trace(line, length);
  // The length must not be negative, since the conversion to size_t would make it huge. The line
  // needs no terminating zero.
  Request(Kind::kAddTrace, 0, {std::string_view(line, static_cast<std::size_t>(length))});
}

bool DisplayShowBox(std::size_t notice, const char* text) {
  if (in_this_process) {
    gui->show_box(text);  // returns once closed: nothing stays open
    return false;
  }
  // Dropped and lost both give false, so a caller should expect box_closed only after true.
  return Request(Kind::kShowBox, notice, {text}) == 1;
}

}  // namespace kxrelay
