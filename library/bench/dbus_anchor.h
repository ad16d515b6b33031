// SPDX-License-Identifier: MIT
// The D-Bus anchor of signal_bench: a private message bus in a temporary
// directory, a service on it that owns a name and answers a trivial method,
// and a client connection that calls it synchronously, as a desktop
// application calls a service. Built only where libdbus-1 is installed.
#pragma once

#include <cstddef>

namespace bench {

// Starts the bus (dbus-broker, or dbus-daemon where dbus-broker is missing or
// cannot run here) and the service, and connects the client. Call it before
// the process has threads: the children run between fork and exec. Returns
// what carries the calls, for the report, with a note in note (why
// dbus-broker is not the one, or empty); nullptr with the reason in note
// when no bus came up. Ctrl-C and termination stop the bus and the service
// and remove the directory until StopDbusAnchor.
const char* StartDbusAnchor(char* note, std::size_t note_size);

// Makes count method calls, each waiting for its reply; false when one fails.
bool DbusCalls(int count);

// Closes the client, stops the service and the bus, removes the directory.
void StopDbusAnchor();

}  // namespace bench
