#include "channels.h"

#include <array>
#include <string_view>

#include "mailslot.h"
#include "os_kind.h"
#include "platform.h"
#include "signal_codes.h"
#include "window_signal.h"

namespace kx {
namespace {

// Indexed by channel ID; entry 0 stays unused.
std::array<ChannelEntry, kChannelMax + 1> g_channels{};

// The least result of a program start that counts as started.
constexpr int32_t kStartedAtLeast = 31;

constexpr std::string_view kCommandLineFormat = "KX.EXE 0,0,%ld,%ld,%ld,PelmS%03ld,PelmR%03ld";

// Sets OsKind the first time a channel opens, from the environment variable
// "OS"; it never changes afterwards.
void DetermineOsKind() {
  if (OsKind() != 0) return;
  SetOsKind(OsKindFromValue(plat::env_value("OS")));
}

}  // namespace

ChannelEntry& Channel(int32_t channel_id) { return g_channels[static_cast<std::size_t>(channel_id)]; }

void BuildRelayCommandLine(int32_t channel_id, int32_t window, int32_t interval,
                           std::span<char, kCommandLineSize> out) {
  std::fill(out.begin(), out.end(), '\0');
  plat::format(out, kCommandLineFormat.data(), static_cast<long>(window),
               static_cast<long>(channel_id), static_cast<long>(interval),
               static_cast<long>(channel_id), static_cast<long>(channel_id));
}

int32_t OsKindFromValue(std::optional<std::string_view> value) {
  // The whole value is searched, however long it is.
  return value && value->find("NT") != std::string_view::npos ? 2 : 1;
}

int32_t OpenChannel(int32_t channel_id, int32_t window, int32_t interval) {
  ChannelEntry& entry = Channel(channel_id);
  if (entry.window != 0) return -1;

  std::array<char, 16> library_inbox{};
  plat::format(library_inbox, kLibraryInboxNameFormat, static_cast<long>(channel_id));
  const int32_t inbox = MailslotCreate(library_inbox.data());
  if (inbox <= 0) {
    entry.inbox = 0;
    return -1;
  }
  entry.inbox = inbox;
  entry.window = window;

  std::array<char, kCommandLineSize> command_line;
  BuildRelayCommandLine(channel_id, window, interval, command_line);
  if (plat::start_program(command_line.data()) < kStartedAtLeast) {
    MailslotClose(entry.inbox);
    entry = {};
    return -1;
  }
  DetermineOsKind();
  return 0;
}

int32_t CloseChannel(int32_t channel_id) {
  std::array<char, 16> title{};
  plat::format(title, kRelayWindowTitleFormat, static_cast<long>(channel_id));
  if ((SendSignal(title.data(), SIGNAL_TERMINATE) & 0xFFFF) != 0) return -1;
  // A relay that another process started may take the signal while our entry
  // is free: there is no inbox to close then.
  ChannelEntry& entry = Channel(channel_id);
  if (entry.inbox != 0) MailslotClose(entry.inbox);
  entry = {};
  return 0;
}

void CloseAllChannels() {
  for (int32_t id = kChannelMin; id <= kChannelMax; ++id) {
    if (Channel(id).window != 0) CloseChannel(id);
  }
}

void ResetChannelsForTests() {
  for (auto& entry : g_channels) {
    if (entry.inbox != 0) MailslotClose(entry.inbox);
    entry = {};
  }
}

}  // namespace kx
