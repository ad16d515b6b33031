// SPDX-License-Identifier: MIT
// The middle figure of a run, for both halves of the benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

// The median of values (the upper middle one for an even count); -1 when
// there are none.
inline int64_t Median(std::vector<int64_t> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace bench
