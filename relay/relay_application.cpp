// SPDX-License-Identifier: MIT
#include "relay_application.h"

#include <algorithm>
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
// The passed library inbox: readable once the application closed its side.
int library_gone = -1;
// The descriptors the event loop waits on: the watches, and library_gone.
std::array<int, 3> waited = {-1, -1, -1};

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

bool LibraryGone() {
  if (library_gone < 0) return false;
  const std::array<int, 1> descriptor = {library_gone};
  std::array<bool, 1> ready{};
  return plat::wait_readable(descriptor, ready, 0) > 0;
}

}  // namespace

void WatchApplication(int32_t window, const char* upper_mail_name, int library_gone_descriptor) {
  application_window = window;
  if (library_gone_descriptor >= 0) {
    library_gone = library_gone_descriptor;
    library_inbox_path[0] = '\0';
    Watch(WindowOwner());
    return;
  }
  if (plat::format(library_inbox_path, kLocalPathFormat, upper_mail_name) < 0) {
    library_inbox_path[0] = '\0';  // cannot exist: it would not fit its path either
  }
  Watch(WindowOwner());
  if (library_inbox_path[0] != '\0') Watch(InboxOwner());
}

std::span<const int> ApplicationWatches() {
  std::copy_n(watches.begin(), watch_count, waited.begin());
  std::size_t count = watch_count;
  if (library_gone >= 0 && !LibraryGone()) waited[count++] = library_gone;
  return std::span(waited).first(count);
}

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
  // A passed library inbox that the application still reads is an
  // application that still runs.
  if (library_gone >= 0 && !LibraryGone()) return false;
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
