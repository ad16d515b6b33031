// SPDX-License-Identifier: MIT
#include "relay_application.h"

#include <array>
#include <sys/types.h>

#include "mailslot.h"
#include "platform.h"

namespace kxrelay {
namespace {

// The owner of the window, and the owner of the library inbox when that is
// another process; -1 where there is none.
std::array<int, 2> watches = {-1, -1};
std::array<pid_t, 2> owners = {-1, -1};
std::size_t watch_count = 0;

int32_t application_window = 0;
std::array<char, kCreatePathBufferSize> library_inbox_path{};

void Watch(pid_t pid) {
  if (pid <= 0) return;
  for (std::size_t i = 0; i < watch_count; ++i) {
    if (owners[i] == pid) return;
  }
  const int watch = plat::process_watch(pid);
  if (watch < 0) return;
  owners[watch_count] = pid;
  watches[watch_count] = watch;
  ++watch_count;
}

// Owners are looked up by a connection each: the window and the inbox drop
// such connections unread.
pid_t WindowOwner() { return plat::window_owner_pid(application_window); }
pid_t InboxOwner() { return plat::mailslot_owner_pid(library_inbox_path.data()); }

}  // namespace

void WatchApplication(int32_t window, const char* upper_mail_name) {
  application_window = window;
  if (plat::format(library_inbox_path, kLocalPathFormat, upper_mail_name) < 0) {
    library_inbox_path[0] = '\0';  // cannot exist: it would not fit its path either
  }
  Watch(WindowOwner());
  if (library_inbox_path[0] != '\0') Watch(InboxOwner());
}

std::span<const int> ApplicationWatches() { return std::span(watches).first(watch_count); }

bool ApplicationGone() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < watch_count; ++i) {
    if (plat::process_watch_ended(watches[i])) {
      plat::process_watch_close(watches[i]);
      continue;
    }
    watches[kept] = watches[i];
    owners[kept] = owners[i];
    ++kept;
  }
  watch_count = kept;
  if (watch_count > 0) return false;
  // Every owner we knew has ended. A window or inbox that exists now has an
  // owner of its own, which is watched from here on.
  const pid_t window_owner = WindowOwner();
  const pid_t inbox_owner = library_inbox_path[0] != '\0' ? InboxOwner() : -1;
  if (window_owner <= 0 && inbox_owner <= 0) return true;
  Watch(window_owner);
  Watch(inbox_owner);
  return false;
}

}  // namespace kxrelay
