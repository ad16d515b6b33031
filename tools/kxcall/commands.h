// SPDX-License-Identifier: MIT
// The subcommands of kxcall, one file each; each returns the exit code.
#ifndef KXCALL_COMMANDS_H
#define KXCALL_COMMANDS_H

#include "arguments.h"

#include <cstdint>

namespace kxcall {

// listen.cpp: prints the messages of channel until a signal ends it, or
// its standard output fails or loses its reader.
int listen(int32_t channel, int32_t interval, bool raw);

// send.cpp: sends one message, and with --confirm waits for confirmations;
// a signal ends each wait at once.
int send(const Arguments& options);

// send_failure.cpp: says why a send failed, as far as the client can tell.
int send_failed(const Arguments& options, int cause);

// hosts.cpp: lists the machines whose mailslot service answers a probe.
int hosts(int timeout_seconds);

// key.cpp: writes a new LAN key with key id id into path, a file that must
// not exist yet, readable by its owner alone.
int key_new(const char* path, int id);

}  // namespace kxcall

#endif
