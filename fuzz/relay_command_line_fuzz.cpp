// SPDX-License-Identifier: MIT
// The relay's argument string, as the library (or anyone) starts it: any
// bytes. Accepted settings must leave room for the paths the relay builds
// from its names, and the parse must depend on nothing but its input.
#include <array>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "platform.h"
#include "relay_settings.h"

namespace {

constexpr const char* kTarget = "relay_command_line_fuzz";

bool Terminated(const std::array<char, kxrelay::kFieldMax + 1>& name, std::size_t max) {
  return std::memchr(name.data(), '\0', max + 1) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string_view arguments = kxrelay::SkipLeadingBlanks(line);
  if (arguments.data() + arguments.size() != line.data() + line.size()) {
    kxfuzz::fail(kTarget, "the blanks skipped are not a prefix of the line");
  }
  if (!arguments.empty() && static_cast<unsigned char>(arguments[0]) - 1u < 32u) {
    kxfuzz::fail(kTarget, "a leading blank was left");
  }

  kxrelay::RelaySettings first;
  kxrelay::RelaySettings second;
  std::memset(&first, 0x5A, sizeof first);
  std::memset(&second, 0xA5, sizeof second);
  const auto result = kxrelay::ParseCommandLine(arguments, &first);
  if (kxrelay::ParseCommandLine(arguments, &second) != result) kxfuzz::fail(kTarget, "two parses disagree");
  (void)kxrelay::DecimalValue(line);
  if (result != kxrelay::ParseResult::kAccepted) return 0;

  if (!Terminated(first.upper_mail_name, kxrelay::kUpperMailNameMax) ||
      !Terminated(first.receive_mail_name, kxrelay::kReceiveMailNameMax)) {
    kxfuzz::fail(kTarget, "an accepted name is longer than its limit");
  }
  if (first.display_flag != second.display_flag || first.synchronous_flag != second.synchronous_flag ||
      first.application_window != second.application_window || first.event_number != second.event_number ||
      first.check_interval != second.check_interval ||
      std::strcmp(first.upper_mail_name.data(), second.upper_mail_name.data()) != 0 ||
      std::strcmp(first.receive_mail_name.data(), second.receive_mail_name.data()) != 0) {
    kxfuzz::fail(kTarget, "an accepted line left a field unset");
  }
  // The relay creates \\.\mailslot\<receive> in 256 bytes and writes to
  // \\.\mailslot\<upper> in 128.
  std::array<char, 256> create_path;
  std::array<char, 128> write_path;
  if (plat::format(create_path, "\\\\.\\mailslot\\%s", first.receive_mail_name.data()) < 0 ||
      plat::format(write_path, "\\\\.\\mailslot\\%s", first.upper_mail_name.data()) < 0) {
    kxfuzz::fail(kTarget, "an accepted name does not fit the relay's path buffers");
  }
  return 0;
}
