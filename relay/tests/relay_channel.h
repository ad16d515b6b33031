// SPDX-License-Identifier: MIT
// The application side of one channel, held by a test: its window, its
// library inbox, and a real kx relay started as a child process. Box texts
// come back as lines of the relay's standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "testsupport.h"

namespace relaytest {

using Bytes = std::vector<std::byte>;

Bytes BytesOf(std::string_view text);

// Environment of a relay without any display.
inline const std::vector<std::string> kDisplayVariables = {"DISPLAY", "WAYLAND_DISPLAY",
                                                           "QT_QPA_PLATFORM", "KX"};

class Channel {
 public:
  // Creates the application window and, unless told otherwise, the library
  // inbox PelmSnnn. Fails the test when one cannot be created.
  explicit Channel(int id, bool with_library_inbox = true);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::string RelayInbox() const;    // PelmRnnn
  std::string LibraryInbox() const;  // PelmSnnn
  std::string RelayTitle() const;    // PelmWnnn
  plat::WindowHandle window() const { return window_; }

  // The command line KXInit writes: display 0, asynchronous, this window.
  std::string CommandLine(int interval_ms = 100, int synchronous = 0) const;

  // Starts kx with the argument strings; its stderr joins its stdout.
  // extra_env adds variables to an environment without any display.
  kxtest::Child Start(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& extra_env = {}) const;
  // Starts kx on CommandLine(...) and waits until its title can be found.
  kxtest::Child StartReady(int interval_ms = 100, int synchronous = 0,
                           const std::vector<std::string>& extra_env = {}) const;
  bool WaitRelayFindable(int timeout_ms = 5000) const;

  void CreateLibraryInbox();
  void CloseLibraryInbox();
  void DestroyWindow();

  // Writes one message into the relay inbox.
  void Send(const Bytes& message) const;
  // Next message waiting in the library inbox; nullopt when none waits.
  std::optional<Bytes> TakeForwarded();

  // Next notification posted to the window within the timeout: its lparam.
  std::optional<int32_t> NextNotification(int timeout_ms = 3000);
  // How many notifications arrive during the given time.
  int CountNotifications(int duration_ms);

  // Sends a right-button release carrying lparam to the relay window.
  // The answer, or nullopt when it was not delivered.
  std::optional<int32_t> Signal(int32_t lparam, uint32_t message = plat::kMsgRButtonUp) const;

 private:
  int id_;
  plat::WindowHandle window_ = 0;
  int32_t library_inbox_ = -1;
};

// True while an inbox of that name exists on this machine.
bool InboxExists(const std::string& name);

// Next line the relay logged (its lines start with "kx"), skipping what a
// GUI toolkit may print; nullopt on timeout or end of output.
std::optional<std::string> NextLogLine(kxtest::Child& relay, int timeout_ms);

}  // namespace relaytest
