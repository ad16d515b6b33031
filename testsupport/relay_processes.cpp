// SPDX-License-Identifier: MIT
#include "relay_processes.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string_view>
#include <unistd.h>

#include "endpoint_names.h"
#include "platform.h"
#include "testsupport.h"

namespace kxtest {
namespace {

// Parent process id from /proc/<pid>/stat; the command name may itself hold
// blanks and parentheses, so the fields are counted from its last ')'.
pid_t ParentOf(std::string_view pid) {
  // A process that ends between the directory listing and this read leaves the text empty; no ')'
  // is found then, and the caller gets -1, which matches no process id.
  std::ifstream stat("/proc/" + std::string(pid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  // For "12 (a) b) S 7 ..." the scan starts after the second ')' and reads state S and parent 7.
  // The state is read only to get past it.
  if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// Process descriptors through the system calls themselves: the C library's
// header declares them without C linkage for C++.
int PidDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int SignalByDescriptor(int descriptor, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, descriptor, signo, nullptr, 0));
}

}  // namespace

// The copy is made while the temporary title object still exists, since a view must not outlive
// what it points into.
std::string RelayTitle(int channel) { return std::string(kx::RelayWindowTitle(channel).view()); }

pid_t WaitForRelay(int channel, int timeout_ms) {
  const std::string title = RelayTitle(channel);
  const int64_t deadline = plat::monotonic_us() + int64_t{patient_ms(timeout_ms)} * 1000;
  // The look comes before the clock is checked, so a timeout of 0 still looks once.
  do {
    const plat::WindowHandle window = plat::window_find(title.c_str());
    if (window != 0) return plat::window_owner_pid(window);
    plat::sleep_ms(5);
  } while (plat::monotonic_us() < deadline);
  return -1;
}

pid_t WaitForNewRelay(int channel, pid_t previous, int timeout_ms) {
  const std::string title = RelayTitle(channel);
  const int64_t deadline = plat::monotonic_us() + int64_t{patient_ms(timeout_ms)} * 1000;
  do {
    const plat::WindowHandle window = plat::window_find(title.c_str());
    if (window != 0) {
      const pid_t owner = plat::window_owner_pid(window);
      // While the old relay's window is still up its owner equals `previous`, and the loop goes
      // on. An owner that is not positive counts as no relay yet.
      if (owner > 0 && owner != previous) return owner;
    }
    plat::sleep_ms(1);
  } while (plat::monotonic_us() < deadline);
  return -1;
}

pid_t KillRelay(int channel, int timeout_ms) {
  const std::string title = RelayTitle(channel);
  const plat::WindowHandle window = plat::window_find(title.c_str());
  if (window == 0) return -1;
  const pid_t relay = plat::window_owner_pid(window);
  if (relay <= 0) return -1;
  // Open the descriptor before the second look at the title. If the relay ended and its id went to
  // another process in between, the title no longer leads to that id and nothing is signalled.
  const int descriptor = PidDescriptor(relay);
  if (descriptor < 0) return -1;
  // The descriptor names the process that owned the title when it was
  // opened only if the title still leads there.
  if (plat::window_owner_pid(plat::window_find(title.c_str())) != relay ||
      SignalByDescriptor(descriptor, SIGKILL) != 0) {
    ::close(descriptor);
    return -1;
  }
  // A process descriptor becomes readable when its process ends, which also works for a relay that
  // is not a child, where waitpid would fail.
  pollfd ended{descriptor, POLLIN, 0};
  int ready = 0;
  do {
    // An interrupted poll starts again with the full timeout, so signals can lengthen this wait.
    ready = ::poll(&ended, 1, patient_ms(timeout_ms));
  } while (ready < 0 && errno == EINTR);
  if (ready == 1) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(descriptor), &info, WEXITED | WNOHANG);  // ECHILD: not ours
  }
  ::close(descriptor);
  // After a timeout the result is -1 although SIGKILL was already sent, so -1 does not prove that
  // the relay was left alone.
  return ready == 1 ? relay : -1;
}

bool WaitForRelayGone(int channel, int timeout_ms) {
  const std::string title = RelayTitle(channel);
  const int64_t deadline = plat::monotonic_us() + int64_t{patient_ms(timeout_ms)} * 1000;
  do {
    if (plat::window_find(title.c_str()) == 0) return true;
    plat::sleep_ms(5);
  } while (plat::monotonic_us() < deadline);
  return false;
}

std::optional<plat::WindowMessage> WaitForNotification(plat::WindowHandle window, int timeout_ms) {
  const int descriptor = plat::window_descriptor(window);
  // This deadline is not stretched by patient_ms, unlike those of the relay waits above.
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  for (;;) {
    plat::WindowMessage message{};
    // Everything queued is taken before waiting, so a message that came before the call is found
    // at once. Other messages are consumed and dropped on the way.
    while (plat::window_take(window, &message)) {
      // The answer goes out before the message is examined, so a sent right-button press is
      // answered too before it is returned.
      if (message.sent) plat::window_reply(window, message, 0);
      if (message.message == plat::kMsgRButtonDown) return message;
    }
    const int64_t left_ms = (deadline - plat::monotonic_us()) / 1000;
    // Less than a whole millisecond left rounds down to 0 and counts as run out.
    if (left_ms <= 0) return std::nullopt;
    bool ready = false;
    plat::wait_readable(std::span(&descriptor, 1), std::span(&ready, 1), static_cast<int>(left_ms));
  }
}

std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are digits to the end are processes: "self" fails at its first character,
    // and a name such as "12a" stops before its end.
    if (error != std::errc() || end != name.data() + name.size()) continue;
    if (ParentOf(name) == self) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

RelayReaper::RelayReaper() {
  // Both steps must come before the test starts a process: children inherit the environment as it
  // is at their start, and orphans go to the reaper in place when their parent ends.
  become_subreaper();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KX"}) ::unsetenv(name);
}

RelayReaper::~RelayReaper() {
  for (pid_t pid : ChildProcesses()) kill_and_reap(pid);
}

}  // namespace kxtest
