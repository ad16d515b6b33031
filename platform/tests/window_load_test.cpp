// SPDX-License-Identifier: MIT
// Windows under load: posters racing owners that take as fast as they can.
// Every post that reported success must come out, once, in order.
#include "machine_load.h"
#include "platform.h"
#include "testsupport.h"
#include "window_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using plat::WindowHandle;
using plat::WindowMessage;

// One owner per window waits on its descriptor and takes each post the
// moment it connects; its poster connects, writes and closes at once. The
// owner thus often looks at a connection just as its record lands and its
// poster hangs up, the moment a careless reader takes for an empty one.
// Interruptions of the owners, as on a busy machine, make it frequent.
TEST(WindowLoad, EveryPostOfRacingPostersArrivesOnceInOrder) {
  constexpr int kWindows = 4;
  constexpr int kPostsEach = 100000;
  const std::string base = kxtest::unique_name("WinLoad");

  // The window table is the owner's: windows are made on one thread.
  std::vector<WindowHandle> windows;
  for (int k = 0; k < kWindows; ++k) {
    windows.push_back(plat::window_create((base + std::to_string(k)).c_str()));
    ASSERT_GT(windows.back(), 0);
  }
  kxtest::Interruptions interruptions;
  std::vector<int> received(kWindows, 0);
  std::vector<std::string> faults(kWindows);
  std::vector<std::thread> owners;
  for (int k = 0; k < kWindows; ++k) {
    owners.emplace_back([&, k] {
      const WindowHandle w = windows[k];
      std::atomic<bool> stop{false};
      std::thread poster([w, &stop] {
        for (int i = 0; i < kPostsEach && !stop;) {
          if (plat::window_post(w, plat::kMsgRButtonDown, 1, i)) {
            ++i;
          } else if (plat::last_error() == plat::kErrorBusy) {
            std::this_thread::yield();  // queue full: the owner catches up
          } else {
            return;
          }
        }
      });
      auto last_progress = std::chrono::steady_clock::now();
      while (received[k] < kPostsEach) {
        WindowMessage m{};
        if (plat::window_take(w, &m)) {
          if (m.lparam != received[k]) {
            faults[k] = "expected post " + std::to_string(received[k]) + ", got " +
                        std::to_string(m.lparam);
            break;
          }
          ++received[k];
          last_progress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(3)) {
          faults[k] = "nothing more arrives";
          break;
        } else {
          wintest::readable(plat::window_descriptor(w), 10);
        }
      }
      stop = true;
      poster.join();
    });
  }
  for (auto& t : owners) t.join();
  for (WindowHandle w : windows) plat::window_destroy(w);
  for (int k = 0; k < kWindows; ++k) {
    EXPECT_EQ(received[k], kPostsEach) << "window " << k << ": " << faults[k];
  }
}

}  // namespace
