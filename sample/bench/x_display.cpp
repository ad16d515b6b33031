// SPDX-License-Identifier: MIT
#include "x_display.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "platform.h"

// Runs a private Xvfb and reports over one xcb connection when a captioned window is mapped there.
// The constructor starts the server, reads its display number from a pipe, connects and subscribes
// to the root window's events; it sets connection_ last, so ok() is true only if every step
// worked. wait_mapped needs ok() first: it reads those events and asks caption_of for each mapped
// window's title, using the two atoms interned at construction.
extern char** environ;

namespace bench {
namespace {

// Waits for the server's answer. The 0 asks it to create a name no client has used yet, as on a
// fresh server; otherwise the result would be XCB_ATOM_NONE, as it is when the request fails.
uint32_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const uint32_t atom = reply ? reply->atom : uint32_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// Reads one line (the display number) from descriptor within timeout_ms.
std::string ReadNumber(int descriptor, int timeout_ms) {
  std::string text;
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  while (plat::monotonic_us() < deadline) {
    pollfd watched{descriptor, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked again even when nothing arrives.
    if (::poll(&watched, 1, 100) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(descriptor, &c, 1);
    // End of file means the server exited before finishing the line; it can be seen because the
    // constructor closes its own copy of the write end.
    if (n <= 0) break;
    if (c == '\n') return text;
    text += c;
  }
  return {};
}

}  // namespace

XDisplay::XDisplay() {
  char runtime[] = "/tmp/kxsample-bench-XXXXXX";
  if (::mkdtemp(runtime) == nullptr) return;
  runtime_dir_ = runtime;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // The server writes its display number to descriptor 3 once it accepts
  // clients; it inherits only that end of the pipe.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-dpi", "96",
                        "-nolisten", "tcp", "-noreset", nullptr};
  const int spawned = posix_spawnp(&server_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling some
    // other process.
    server_ = -1;
    ::close(pipe_fds[0]);
    return;
  }
  const std::string number = ReadNumber(pipe_fds[0], 10000);
  ::close(pipe_fds[0]);
  // server_ stays set on this and the later early returns, so the destructor still stops the
  // process.
  if (number.empty()) return;
  name_ = ":" + number;
  xcb_connection_t* connection = xcb_connect(name_.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  // On the root this reports the mapping of its direct children only, that is, of top-level
  // windows.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
  net_wm_name_ = Atom(connection, "_NET_WM_NAME");
  utf8_string_ = Atom(connection, "UTF8_STRING");
  xcb_flush(connection);
  connection_ = connection;
}

XDisplay::~XDisplay() {
  if (connection_) xcb_disconnect(connection_);
  if (!runtime_dir_.empty()) ::rmdir(runtime_dir_.c_str());
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    int status = 0;
    while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Empty when the window is already gone or has no UTF-8 title. The 256 counts 32-bit units, so a
// title is cut after 1024 bytes.
std::string XDisplay::caption_of(uint32_t window) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, net_wm_name_, utf8_string_, 0, 256), nullptr);
  std::string caption;
  if (reply) {
    caption.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
  }
  return caption;
}

int64_t XDisplay::wait_mapped(const std::string& caption, int timeout_ms) {
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  const int descriptor = xcb_get_file_descriptor(connection_);
  while (true) {
    // Empties xcb's own queue before polling: waiting for a reply in caption_of may already have
    // read events off the socket, and poll would not wake for those. Maps with another caption are
    // dropped, so a later call cannot find them.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      // The mask removes the bit that marks events sent by another client.
      const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
      // Taken before caption_of, so that its round trip to the server does not count in the
      // measured time.
      const int64_t seen = plat::monotonic_us();
      const xcb_window_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
      std::free(event);
      if (mapped && caption_of(window) == caption) return seen;
    }
    const int64_t left_us = deadline - plat::monotonic_us();
    if (left_us <= 0 || xcb_connection_has_error(connection_)) return -1;
    // The added millisecond keeps the last wait from becoming a busy loop: with 400 us left, 400 /
    // 1000 is 0, and the wait is 1 ms.
    pollfd watched{descriptor, POLLIN, 0};
    ::poll(&watched, 1, static_cast<int>(left_us / 1000) + 1);
  }
}

}  // namespace bench
