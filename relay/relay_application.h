// SPDX-License-Identifier: MIT
// The application a relay serves: the processes that own its window and its
// library inbox. A relay whose application has ended (window and library
// inbox both gone, for instance because the application crashed without
// KXEnd) has nobody to serve and would hold the channel's relay inbox for
// ever; it ends itself instead.
#pragma once

#include <cstdint>
#include <span>

namespace kxrelay {

// Looks up the owners of the application window and of the library inbox
// and starts watching them. Neither existing: nothing is watched, and the
// relay runs on as before.
// An application that passed the library inbox is watched through it
// instead: library_gone is a descriptor that becomes readable once the
// application has closed its side (-1: none).
void WatchApplication(int32_t window, const char* upper_mail_name, int library_gone = -1);

// Descriptors that become readable when a watched owner ends; the event loop
// waits on them and calls ApplicationGone() when one is readable.
std::span<const int> ApplicationWatches();

// Takes the ends of watched owners. True when the window and the library
// inbox are both gone now; false while either still exists (its owner is
// then watched).
bool ApplicationGone();

}  // namespace kxrelay
