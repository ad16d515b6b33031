// SPDX-License-Identifier: MIT
#include "library_binding.h"

#include "platform.h"

namespace sample {

// A failed load leaves library_ null, so the next call tries the file again. A later success does
// not clear the text in error_.
void* LibraryBinding::resolve(const char* export_name) {
  if (library_ == nullptr) {
    library_ = plat::library_load(file_name_);
    if (library_ == nullptr) {
      error_ = plat::library_error();
      return nullptr;
    }
  }
  void* address = plat::library_symbol(library_, export_name);
  if (address == nullptr) error_ = plat::library_error();
  return address;
}

}  // namespace sample
