// SPDX-License-Identifier: MIT
// The plain C table between the relay (program kx, no GUI toolkit) and its Qt
// module (libkxrelaygui.so), which the relay's display helper process loads
// only when there is something to show and a display to show it on.
//
// The relay keeps every platform object (inbox, window, timer); the module
// only watches the descriptors it is given and calls back. Both sides run on
// the helper's one thread. Texts are UTF-8.
#pragma once

#include <cstdint>

extern "C" {

// Procedures that the module calls from its event loop.
struct KxRelayCoreCalls {
  void (*timer_readable)();      // the timer descriptor became readable
  void (*window_readable)();     // a message waits for the relay window
  void (*terminate_clicked)();   // the forced-termination button; does not return
  void (*dialog_activated)();    // the dialog was shown, activated or deactivated
};

// What the dialog shows. With display_settings false the edits stay empty and
// the indicator and the trace are never updated.
struct KxRelayDialogContent {
  bool display_settings;
  const char* synchronous_flag;    // control 1008
  const char* application_window;  // control 1001
  const char* event_number;        // control 1002
  const char* check_interval;      // control 1003
  const char* upper_mail_name;     // control 1004
  const char* receive_mail_name;   // control 1005
};

struct KxRelayGui {
  uint32_t abi_version;  // kKxRelayGuiAbiVersion

  // Starts Qt on the relay's display (or adopts a running QApplication).
  // False when no display can be opened; the core then logs what it would
  // have shown.
  bool (*start)(const KxRelayCoreCalls* calls);

  // Watches the timer (-1: none) and window descriptors from now on, in the
  // event loop and inside every box.
  void (*watch)(int timer_descriptor, int window_descriptor);

  // Shows a modal box with caption "KX.EXE", the text and one OK button, and
  // returns once it is closed. The timer and window go on inside it. Owned by
  // the monitor dialog when it is open, else without owner.
  void (*show_box)(const char* text);

  // Creates and shows the monitor dialog with its caption and content.
  void (*open_dialog)(const char* caption, const KxRelayDialogContent* content);

  // Sets the dialog's title (the relay window title once activated).
  void (*set_dialog_title)(const char* title);

  // Shows one glyph in the indicator (control 1007).
  void (*set_indicator)(const char* glyph);

  // Adds a line of length bytes (no zero bytes) to the sorted trace list
  // (control 1006), with the limit and scroll of the trace.
  void (*add_trace)(const char* line, int32_t length);

  // Runs the event loop; returns only if the loop ends.
  void (*run)();
};

inline constexpr uint32_t kKxRelayGuiAbiVersion = 1;

// Highest place in the trace list that a new line may take; a line that
// lands beyond it empties the list, itself included.
inline constexpr int kKxRelayTraceLimit = 10000;

// The module's one export.
inline constexpr const char* kKxRelayGuiSymbol = "kx_relay_gui";
inline constexpr const char* kKxRelayGuiFile = "libkxrelaygui.so";
using KxRelayGuiEntry = const KxRelayGui* (*)();

}  // extern "C"
