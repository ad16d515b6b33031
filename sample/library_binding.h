// SPDX-License-Identifier: MIT
// A shared library bound by file name on first need: the file is loaded by
// the system's usual search (LD_LIBRARY_PATH, the program's run path, the
// loader cache) and each export is looked up by name.
#pragma once

#include <string>

namespace sample {

class LibraryBinding {
 public:
  explicit LibraryBinding(const char* file_name) : file_name_(file_name) {}
  LibraryBinding(const LibraryBinding&) = delete;
  LibraryBinding& operator=(const LibraryBinding&) = delete;

  // Address of an export, loading the library first when it is not yet
  // loaded; nullptr when the file or the export cannot be found, with
  // error() holding the loader's own text.
  void* resolve(const char* export_name);

  const std::string& error() const { return error_; }

 private:
  const char* file_name_;
  void* library_ = nullptr;
  std::string error_;
};

}  // namespace sample
