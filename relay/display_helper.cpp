// SPDX-License-Identifier: MIT
#include "display_helper.h"

#include <array>
#include <cstdlib>
#include <span>
#include <string_view>
#include <unistd.h>

#include "display_wire.h"
#include "platform.h"

namespace kxrelay {
namespace {

using display_wire::Kind;
using display_wire::kHeader;
using display_wire::kMessageMax;

const KxRelayGui* gui = nullptr;
int helper_channel = -1;

void Report(Kind kind, std::size_t notice = 0) {
  const std::array<std::byte, kHeader> message = {static_cast<std::byte>(kind),
                                                  static_cast<std::byte>(notice)};
  plat::helper_send(helper_channel, message);
}

// Splits the zero-separated texts of a message into zero-terminated ones in
// place (the buffer keeps one byte of room behind the message).
std::size_t SplitTexts(std::span<std::byte> message, std::span<const char*> out) {
  std::size_t count = 0;
  char* text = reinterpret_cast<char*>(message.data());
  char* end = text + message.size();
  out[count++] = text;
  for (const char* p = text; p < end; ++p) {
    if (*p == '\0' && count < out.size()) out[count++] = p + 1;
  }
  *end = '\0';
  return count;
}

void OnRequest() {
  static std::array<std::byte, kMessageMax + 1> request{};
  const int n = plat::helper_receive(helper_channel, std::span(request).first(kMessageMax), 0);
  if (n < 0) _exit(0);  // the relay has ended
  if (n < static_cast<int>(kHeader)) return;
  const auto kind = static_cast<Kind>(request[0]);
  const auto notice = std::to_integer<std::size_t>(request[1]);
  auto body = std::span(request).subspan(kHeader, static_cast<std::size_t>(n) - kHeader);
  std::array<const char*, 8> texts{};
  const std::size_t count = SplitTexts(body, texts);
  switch (kind) {
    case Kind::kOpenDialog: {
      if (count < 8) return;
      const KxRelayDialogContent content = {texts[1][0] == '1', texts[2], texts[3], texts[4],
                                            texts[5],           texts[6], texts[7]};
      gui->open_dialog(texts[0], &content);
      break;
    }
    case Kind::kSetTitle: gui->set_dialog_title(texts[0]); break;
    case Kind::kSetIndicator: gui->set_indicator(texts[0]); break;
    case Kind::kAddTrace: gui->add_trace(texts[0], static_cast<int32_t>(body.size())); break;
    case Kind::kShowBox:
      // A nested loop: further requests, other boxes included, are taken
      // inside it, as the relay's ticks and signals went on inside boxes.
      gui->show_box(texts[0]);
      Report(Kind::kBoxClosed, notice);
      break;
    default: break;
  }
}

void NoTimer() {}
void ReportTerminate() { Report(Kind::kTerminateClicked); }
void ReportActivated() { Report(Kind::kActivated); }

constexpr KxRelayCoreCalls kHelperCalls = {&NoTimer, &OnRequest, &ReportTerminate, &ReportActivated};

// Qt ends its process with exit() when the display connection breaks. The
// helper then leaves at once: tearing down Qt's objects over a broken
// connection does no good and may hang.
void LeaveAtOnce() { _exit(1); }

}  // namespace

const KxRelayGui* LoadRelayGuiModule() {
  // The module lies beside the relay program, not beside the platform library.
  const std::string_view directory = plat::program_directory();
  std::array<char, 4096> path{};
  void* module = nullptr;
  if (plat::format(path, "%.*s/%s", static_cast<int>(directory.size()), directory.data(),
                   kKxRelayGuiFile) >= 0) {
    module = plat::library_load(path.data());
  }
  auto entry = module ? reinterpret_cast<KxRelayGuiEntry>(plat::library_symbol(module, kKxRelayGuiSymbol))
                      : nullptr;
  const KxRelayGui* loaded = entry ? entry() : nullptr;
  return loaded && loaded->abi_version == kKxRelayGuiAbiVersion ? loaded : nullptr;
}

[[noreturn]] void RunDisplayHelper(int channel) {
  helper_channel = channel;
  std::atexit(&LeaveAtOnce);
  gui = LoadRelayGuiModule();
  if (!gui) {
    Report(Kind::kNoDisplay, 1);
    _exit(0);
  }
  if (!gui->start(&kHelperCalls)) {
    Report(Kind::kNoDisplay, 0);
    _exit(0);
  }
  gui->watch(-1, helper_channel);
  Report(Kind::kStarted);
  gui->run();
  _exit(0);
}

}  // namespace kxrelay

