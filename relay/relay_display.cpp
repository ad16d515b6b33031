#include "relay_display.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <unistd.h>

#include "platform.h"

namespace kxrelay {
namespace {

// One message each way: a kind byte, a notice byte, then the text (texts
// of the dialog content are separated by zero bytes).
enum class Kind : uint8_t {
  // relay to helper
  kOpenDialog = 1,
  kSetTitle,
  kSetIndicator,
  kAddTrace,
  kShowBox,
  // helper to relay
  kStarted = 20,
  kNoDisplay,
  kTerminateClicked,
  kActivated,
  kBoxClosed,
};

constexpr std::size_t kHeader = 2;
// A trace line is at most one whole message of the relay's buffer.
constexpr std::size_t kMessageMax = kHeader + 64000;
// Qt's start on a slow display; the relay does nothing else meanwhile.
constexpr int kStartWaitMs = 10000;

// Relay side.
const DisplayEvents* events = nullptr;
int channel = -1;
pid_t helper = -1;
std::array<std::byte, kMessageMax> outgoing{};
std::array<std::byte, kMessageMax> incoming{};

// Helper side.
const KxRelayGui* gui = nullptr;
int helper_channel = -1;

// Builds a message in out: kind, notice, then each text (zero bytes between
// them, none after the last). The length, or 0 when it does not fit.
std::size_t Compose(std::span<std::byte> out, Kind kind, std::size_t notice,
                    std::initializer_list<std::string_view> texts) {
  out[0] = static_cast<std::byte>(kind);
  out[1] = static_cast<std::byte>(notice);
  std::size_t at = kHeader;
  bool first = true;
  for (std::string_view text : texts) {
    if (!first) {
      if (at == out.size()) return 0;
      out[at++] = std::byte{0};
    }
    first = false;
    if (text.size() > out.size() - at) return 0;
    std::memcpy(out.data() + at, text.data(), text.size());
    at += text.size();
  }
  return at;
}

void Lost() {
  if (channel < 0) return;
  plat::helper_end(channel, helper);
  channel = -1;
  helper = -1;
  events->lost();
}

// 1 sent, 0 dropped, -1 the helper is gone (reported as lost).
int Request(Kind kind, std::size_t notice, std::initializer_list<std::string_view> texts) {
  if (channel < 0) return -1;
  const std::size_t length = Compose(outgoing, kind, notice, texts);
  if (length == 0) return 0;
  const int sent = plat::helper_send(channel, std::span(outgoing).first(length));
  if (sent < 0) Lost();
  return sent;
}

// ---------------------------------------------------------------------------
// The helper process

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

// The Qt module from the relay's own directory; nullptr when it is missing
// or of another version.
const KxRelayGui* LoadModule() {
  const std::string_view directory = plat::own_binary_directory();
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

// Qt ends its process with exit() when the display connection breaks. The
// helper then leaves at once: tearing down Qt's objects over a broken
// connection does no good and may hang.
void LeaveAtOnce() { _exit(1); }

[[noreturn]] void RunHelper() {
  std::atexit(&LeaveAtOnce);
  gui = LoadModule();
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

// In this process: the module is called directly and calls the events back.
bool in_this_process = false;

void NoWindow() {}
void InProcessTerminate() { events->terminate_clicked(); }
void InProcessActivated() { events->dialog_activated(); }
constexpr KxRelayCoreCalls kInProcessCalls = {&NoTimer, &NoWindow, &InProcessTerminate,
                                              &InProcessActivated};

bool StartInThisProcess(const DisplayEvents* display_events, void (*log)(const char* text)) {
  events = display_events;
  gui = LoadModule();
  if (!gui) {
    log("cannot load the dialog module libkxrelaygui.so; boxes go to the log");
    return false;
  }
  if (!gui->start(&kInProcessCalls)) {
    gui = nullptr;
    log("cannot open the display; boxes go to the log");
    return false;
  }
  return true;
}

}  // namespace

void DisplayInThisProcess() { in_this_process = true; }

bool DisplayStart(const DisplayEvents* display_events, void (*log)(const char* text)) {
  if (in_this_process) return StartInThisProcess(display_events, log);
  int own = -1;
  const pid_t pid = plat::helper_start(&own);
  if (pid == 0) {
    helper_channel = own;
    RunHelper();
  }
  if (pid < 0) {
    log("cannot start the display helper; boxes go to the log");
    return false;
  }
  const int n = plat::helper_receive(own, incoming, kStartWaitMs);
  const auto kind = n >= static_cast<int>(kHeader) ? static_cast<Kind>(incoming[0]) : Kind{};
  if (kind != Kind::kStarted) {
    plat::helper_end(own, pid);
    if (kind == Kind::kNoDisplay && incoming[1] == std::byte{1}) {
      log("cannot load the dialog module libkxrelaygui.so; boxes go to the log");
    } else {
      log("cannot open the display; boxes go to the log");
    }
    return false;
  }
  events = display_events;
  channel = own;
  helper = pid;
  return true;
}

int DisplayDescriptor() { return channel; }

void DisplayReadable() {
  while (channel >= 0) {
    const int n = plat::helper_receive(channel, incoming, 0);
    if (n < 0) {
      Lost();
      return;
    }
    if (n < static_cast<int>(kHeader)) return;
    switch (static_cast<Kind>(incoming[0])) {
      case Kind::kTerminateClicked: events->terminate_clicked(); break;
      case Kind::kActivated: events->dialog_activated(); break;
      case Kind::kBoxClosed: events->box_closed(std::to_integer<std::size_t>(incoming[1])); break;
      default: break;
    }
  }
}

void DisplayOpenDialog(const char* caption, const KxRelayDialogContent& content) {
  if (in_this_process) return gui->open_dialog(caption, &content);
  Request(Kind::kOpenDialog, 0,
          {caption, content.display_settings ? "1" : "0", content.synchronous_flag,
           content.application_window, content.event_number, content.check_interval,
           content.upper_mail_name, content.receive_mail_name});
}

void DisplaySetTitle(const char* title) {
  if (in_this_process) return gui->set_dialog_title(title);
  Request(Kind::kSetTitle, 0, {title});
}

void DisplaySetIndicator(const char* glyph) {
  if (in_this_process) return gui->set_indicator(glyph);
  Request(Kind::kSetIndicator, 0, {glyph});
}

void DisplayAddTrace(const char* line, int32_t length) {
  if (in_this_process) return gui->add_trace(line, length);
  Request(Kind::kAddTrace, 0, {std::string_view(line, static_cast<std::size_t>(length))});
}

bool DisplayShowBox(std::size_t notice, const char* text) {
  if (in_this_process) {
    gui->show_box(text);  // returns once closed: nothing stays open
    return false;
  }
  return Request(Kind::kShowBox, notice, {text}) == 1;
}

}  // namespace kxrelay
