// SPDX-License-Identifier: MIT
// The relay's display work: monitor dialog 101 and the boxes run in a helper
// process that loads the Qt module, so that a display connection that breaks
// (the X server goes away, and Qt ends its process) ends only that helper.
// The relay itself never loads Qt; it goes on without a display then.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay_gui_abi.h"

namespace kxrelay {

// What the display helper reports back, handled in the relay's event loop.
struct DisplayEvents {
  void (*terminate_clicked)();
  void (*dialog_activated)();
  void (*box_closed)(std::size_t notice);
  void (*lost)();  // the helper ended; nothing is shown from now on
};

// Starts the helper and Qt in it on the display of the environment. False
// when the module cannot be loaded or the display cannot be opened; nothing
// runs then.
bool DisplayStart(const DisplayEvents* events, void (*log)(const char* text));

// Makes DisplayStart run the module in this process instead of a helper, for
// tests that look at the dialog's widgets. Boxes then block until closed,
// and nothing watches the relay's timer and window meanwhile.
void DisplayInThisProcess();

// The descriptor to watch while the helper runs, else -1. When it is
// readable, DisplayReadable() takes what the helper reported.
int DisplayDescriptor();
void DisplayReadable();

// Requests to the helper; they do nothing once it is gone. A request that
// finds the helper behind with earlier ones is dropped: display updates must
// never hold up the relay's work. DisplayShowBox returns false then.
void DisplayOpenDialog(const char* caption, const KxRelayDialogContent& content);
void DisplaySetTitle(const char* title);
void DisplaySetIndicator(const char* glyph);
void DisplayAddTrace(const char* line, int32_t length);
bool DisplayShowBox(std::size_t notice, const char* text);

}  // namespace kxrelay
