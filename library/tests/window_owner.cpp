// SPDX-License-Identifier: MIT
#include "window_owner.h"

#include <array>
#include <unistd.h>

#include "platform.h"
#include "signal_codes.h"

namespace kxtest {

// The child and the tests that expect its output both build the line here, so the two cannot
// differ. Numbers are decimal: message 0x0205 prints as 517.
std::string WindowLine(const std::string& title, uint32_t message, uint32_t wparam, int32_t x,
                       int32_t y) {
  return title + " " + std::to_string(message) + " " + std::to_string(wparam) + " " +
         std::to_string(x) + " " + std::to_string(y);
}

Child StartWindowOwner(std::vector<OwnedWindow> windows) {
  return Child::fork_function([windows] {
    std::vector<plat::WindowHandle> handles;
    std::vector<int> descriptors;
    for (const OwnedWindow& w : windows) {
      const plat::WindowHandle h = plat::window_create(w.title.c_str());
      // Ending here leaves "ready" unsaid, so a missing window is never reported as ready.
      if (h == 0) return 2;
      handles.push_back(h);
      descriptors.push_back(plat::window_descriptor(h));
    }
    say("ready");
    // Holds one flag per descriptor, so an owner can have 16 windows at most.
    std::array<bool, 16> ready{};
    for (;;) {
      plat::wait_readable(descriptors, std::span(ready).first(descriptors.size()), 1000);
      for (std::size_t i = 0; i < handles.size(); ++i) {
        plat::WindowMessage m{};
        while (plat::window_take(handles[i], &m)) {
          const kx::EventPoint point = kx::DecodeEventPoint(m.lparam);
          // Said before the answer or the exit, so a window that ends its process still reports
          // the message.
          say(WindowLine(windows[i].title, m.message, m.wparam, point.x, point.y));
          if (!m.sent) continue;
          if (windows[i].exit_on_send) _exit(0);
          plat::window_reply(handles[i], m, windows[i].answer);
        }
      }
    }
  });
}

}  // namespace kxtest
