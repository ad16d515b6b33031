// SPDX-License-Identifier: MIT
// The command line of the benchmarks that send a number of messages:
// --help (or -h) and --messages N.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// Reads argv into count (--messages N, N at least minimum). Returns -1 when
// the benchmark goes on, else its exit status: 0 after --help, 2 after an
// argument it refuses, which it names on standard error before the usage.
inline int ReadMessagesOption(int argc, char** argv, const char* program, int64_t minimum, int64_t* count,
                              void (*usage)(FILE*)) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
      char* end = nullptr;
      *count = std::strtoll(argv[++i], &end, 10);
      if (*end == '\0' && *count >= minimum) continue;
    }
    std::fprintf(stderr, "%s: bad argument '%s'\n", program, argv[i]);
    usage(stderr);
    return 2;
  }
  return -1;
}

}  // namespace bench
