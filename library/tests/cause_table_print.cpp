// SPDX-License-Identifier: MIT
// Prints the library's table of causes, one row a line:
// "<errno name>\t<export>,<export>...\t<what was done>", for the check of
// the documentation's errno tables against it (causes_doc_check.py).
#include <cstdio>
#include <string>

#include "causes.h"

int main() {
  for (const kxlib::CauseRow& row : kxlib::kCauseTable) {
    std::string exports;
    for (std::size_t bit = 0; bit < kxlib::kExportNames.size(); ++bit) {
      if ((row.exports & (1u << bit)) == 0) continue;
      if (!exports.empty()) exports += ',';
      exports += kxlib::kExportNames[bit];
    }
    std::printf("%.*s\t%s\t%.*s\n", static_cast<int>(row.errno_name.size()), row.errno_name.data(),
                exports.c_str(), static_cast<int>(row.done.size()), row.done.data());
  }
  return 0;
}
