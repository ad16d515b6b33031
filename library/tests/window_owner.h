// SPDX-License-Identifier: MIT
// A child process that owns platform windows and reports every message that
// reaches them, one line each: "<title> <message> <wparam> <x> <y>", with x
// and y sign-extended from the halves of lparam.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport.h"

namespace kxtest {

struct OwnedWindow {
  std::string title;
  int32_t answer = 0;          // answer to every sent message
  bool exit_on_send = false;   // end the process instead of answering
};

// Starts the owner; it prints "ready" once all its windows exist. The child
// is killed and reaped with the returned object.
Child StartWindowOwner(std::vector<OwnedWindow> windows);

// The line the owner prints for a message.
std::string WindowLine(const std::string& title, uint32_t message, uint32_t wparam, int32_t x,
                       int32_t y);

}  // namespace kxtest
