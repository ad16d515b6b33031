// SPDX-License-Identifier: MIT
// The relay's display helper process: it loads the Qt module, shows the
// monitor dialog and the boxes on the relay's requests and reports back what
// the user did (see relay_display.h for the relay's side).
#pragma once

#include "relay_gui_abi.h"

namespace kxrelay {

// The Qt module from the relay's own directory; nullptr when it is missing
// or of another version.
const KxRelayGui* LoadRelayGuiModule();

// Runs the helper on its end of the channel until the relay ends (or Qt
// ends the process when the display goes away). Never returns.
[[noreturn]] void RunDisplayHelper(int channel);

}  // namespace kxrelay
