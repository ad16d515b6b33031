// SPDX-License-Identifier: MIT
// A private virtual X server for the benchmark, and a watch on its top-level
// windows: the moment a window with a given caption is mapped is the moment
// a user sees it (there is no window manager to delay it).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

struct xcb_connection_t;

namespace bench {

class XDisplay {
 public:
  // Starts Xvfb on the first free display at 96 dots per inch; ok() tells
  // whether it runs and the watch is connected.
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return connection_ != nullptr; }
  // ":N", for the DISPLAY of the programs started on it.
  const std::string& name() const { return name_; }
  // A private XDG_RUNTIME_DIR for the programs started on it.
  const std::string& runtime_dir() const { return runtime_dir_; }

  // Waits until a top-level window captioned exactly caption is mapped;
  // returns the monotonic time in microseconds at which the map was seen,
  // or -1 after timeout_ms.
  int64_t wait_mapped(const std::string& caption, int timeout_ms);

 private:
  std::string caption_of(uint32_t window);

  pid_t server_ = -1;
  std::string name_;
  std::string runtime_dir_;
  xcb_connection_t* connection_ = nullptr;
  uint32_t net_wm_name_ = 0;
  uint32_t utf8_string_ = 0;
};

}  // namespace bench
