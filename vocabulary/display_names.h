// SPDX-License-Identifier: MIT
// Whether a program has somewhere to show a window: the relay (before it
// loads its dialog module) and the demonstration application ask the same.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kx {

// Environment variables of which any one, set and not empty, names a display
// (an X server, a Wayland compositor, or a Qt platform chosen outright).
inline constexpr std::array<std::string_view, 3> kDisplayVariables = {"DISPLAY", "WAYLAND_DISPLAY",
                                                                       "QT_QPA_PLATFORM"};

// True when value_of (name -> optional text) gives a non-empty value for any
// of them.
template <typename ValueOf>
bool DisplayNamed(ValueOf&& value_of) {
  for (std::string_view name : kDisplayVariables) {
    const std::optional<std::string_view> value = value_of(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

}  // namespace kx
