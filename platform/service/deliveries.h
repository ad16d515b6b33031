// SPDX-License-Identifier: MIT
// The network service's deliveries into this machine's inboxes: connections
// kept from one datagram to the next, batches sent at once, and how long a
// delivery waits for a reader. Only the service delivers this way, so this is
// a static library of its own, linked by the service alone; the platform
// library that every application loads does not carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plat {

// Delivers messages that came from another machine into this machine's
// inbox NAME, in their order, on a connection kept from the previous
// delivery there: while it has room, all of them with one look at its room
// and one send; the local-only mark is looked for only when a connection is
// made. For the network service, with the datagrams of one receive. Returns
// how many were delivered, the first ones; for the first that was not, the
// last error: kErrorFileNotFound no such inbox, kErrorBusy its queue is full, kErrorAccessDenied a local-only inbox,
// kErrorInvalidParameter a bad name or too much data. The rest were not tried.
std::size_t mailslot_deliver_batch(std::string_view name, std::span<const std::span<const std::byte>> messages,
                                   int64_t now_us);
// As above, with the error of the first that was not delivered in *error
// (0 when all were).
std::size_t mailslot_deliver_batch(std::string_view name, std::span<const std::span<const std::byte>> messages,
                                   int64_t now_us, int32_t* error);

// One message, as mailslot_deliver_batch delivers it; false with its error.
bool mailslot_deliver(std::string_view name, std::span<const std::byte> data, int64_t now_us);
// As above, with the error number in *error (0 when it succeeds).
bool mailslot_deliver(std::string_view name, std::span<const std::byte> data, int64_t now_us, int32_t* error);

// Closes the kept delivery connections unused for idle_us, so that their
// readers may sleep again. Returns when the next one falls idle, -1 when
// none is kept.
int64_t mailslot_deliveries_release(int64_t now_us, int64_t idle_us);

// Called on the delivering thread just before a delivery waits: for an
// inbox's reader to make room on its connection (a few milliseconds), or for
// socket memory. For a service that has its datagrams taken off its socket
// meanwhile; nullptr, the default: nothing is called.
void mailslot_deliveries_before_waiting(void (*before_waiting)());

}  // namespace plat
