// SPDX-License-Identifier: MIT
// Whether a program can be started by name: an executable of that name in
// one of the directories of PATH. Shared by the benchmarks that use a
// program of the system as their anchor.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace bench {

inline bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  while (path && *path) {
    const char* colon = std::strchr(path, ':');
    const int length = colon ? static_cast<int>(colon - path) : static_cast<int>(std::strlen(path));
    char file[4096];
    if (std::snprintf(file, sizeof file, "%.*s/%s", length, path, program) < static_cast<int>(sizeof file) &&
        ::access(file, X_OK) == 0) {
      return true;
    }
    path = colon ? colon + 1 : nullptr;
  }
  return false;
}

}  // namespace bench
