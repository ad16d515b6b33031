// SPDX-License-Identifier: MIT
#include "relay_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "display_names.h"
#include "endpoint_names.h"
#include "mailslot.h"
#include "platform.h"
#include "relay_application.h"
#include "relay_display.h"
#include "relay_gui_abi.h"
#include "signal_codes.h"

namespace kxrelay {
namespace {

constexpr const char* kDialogCaption = "データ受信";

// Indicator glyphs: [blink flag 0, blink flag 1].
constexpr std::array<const char*, 2> kWaitingGlyphs = {"☆", "▲"};
constexpr std::array<const char*, 2> kNothingReadGlyphs = {"＋", "＊"};

// Everything the relay may have to tell its user. While one box is open no
// second box of the same text opens; every occurrence is counted and the
// 1st, 2nd, 4th, 8th... are logged, so repeated failures stay bounded.
enum class Notice : std::size_t {
  kStandalone,
  kOpenError,
  kReadError,
  kWriteError,
  kEventError,
  kOversized,
  kCount,
};

struct NoticeState {
  const char* text;
  bool shows_box;  // false: a log line only
  uint32_t occurrences;
  bool box_open;
};

std::array<NoticeState, static_cast<std::size_t>(Notice::kCount)> notices = {{
    {"単独起動はできません", true, 0, false},
    {"オープンエラー", true, 0, false},
    {"読み込みエラー", true, 0, false},
    {"書き込みエラー", true, 0, false},
    {"イベント発行エラー", true, 0, false},
    {"message larger than 63000 bytes discarded", false, 0, false},
}};

// Process-wide state of the one relay of this process.
RelaySettings settings{};
int32_t relay_inbox = -1;
// The library inbox when the application passed it (a private inbox); 0
// when the relay writes to the upper mail name instead.
int32_t library_writer = 0;
// An earlier relay of this channel left messages in the library inbox that
// the application may not have heard of: it is notified until none is left.
bool stranded = false;
plat::WindowHandle relay_window = 0;
int timer_descriptor = -1;
std::array<std::byte, kMessageBufferSize> message_buffer{};
std::array<char, 64000> trace_buffer{};
int32_t acknowledged = 1;
// Bytes of a message read but not yet forwarded, because the library
// inbox's queue was full; 0 when none is held. It goes before any other.
int32_t held_count = 0;
int32_t blink = 0;
bool dialog_open = false;
std::array<char, 24> log_name = {'k', 'x', '\0'};

// Idle sleep: a hidden relay whose last tick found its inbox empty, with no
// acknowledgement to wait for, pauses its timer and sleeps until a message
// arrives (or a signal comes). The timer keeps its schedule, so the first
// tick after an arrival comes when it would have come anyway and forwards it.
bool tick_found_nothing = false;
bool sleeping = false;
int arrival_descriptor = -1;  // while sleeping; -1 without a relay inbox

bool display_tried = false;
bool display_running = false;

void TimerReadable() {
  if (timer_descriptor < 0) return;
  // Expirations that piled up while the relay was busy count as one tick.
  if (plat::timer_consume(timer_descriptor) > 0) Tick();
}

void TerminateClicked() { Terminate(); }

void TakeRelayTitle() {
  const kx::EndpointName title = kx::RelayWindowTitle(settings.event_number);
  static_assert(kx::kEndpointNameSize <= plat::kWindowTitleMax + 1);
  plat::window_set_title(relay_window, title.c_str());
  if (dialog_open) DisplaySetTitle(title.c_str());
  plat::program_report_ready();  // the library finds us from now on
}

bool DisplayAvailable() {
  return kx::DisplayNamed([](std::string_view name) { return plat::env_value(name); });
}

void Log(const char* text) { plat::log_error(log_name.data(), text); }

void BoxClosed(std::size_t notice) {
  if (notice < notices.size()) notices[notice].box_open = false;
}

// The display helper ended: its X server went away, say. The relay's work
// goes on; nothing is shown from now on, and the relay keeps (or takes now)
// its title so that the library still finds it.
void DisplayLost() {
  display_running = false;
  dialog_open = false;
  for (NoticeState& state : notices) state.box_open = false;
  Log("the display connection was lost; going on without a display");
  TakeRelayTitle();
}

constexpr DisplayEvents kDisplayEvents = {&TerminateClicked, &TakeRelayTitle, &BoxClosed,
                                          &DisplayLost};

// The display helper, started on first need; false without a display.
bool Display() {
  if (!display_tried) {
    display_tried = true;
    // A build without the Qt parts has no module to show anything with.
    display_running = KX_RELAY_WITH_GUI && DisplayAvailable() && DisplayStart(&kDisplayEvents, &Log);
  }
  return display_running;
}

void Tell(Notice notice) {
  NoticeState& state = notices[static_cast<std::size_t>(notice)];
  ++state.occurrences;
  if (std::has_single_bit(state.occurrences)) {
    if (state.occurrences == 1) {
      Log(state.text);
    } else {
      std::array<char, 160> line{};
      plat::format(line, "%s (%u times)", state.text, static_cast<unsigned>(state.occurrences));
      Log(line.data());
    }
  }
  if (!state.shows_box || state.box_open || !Display()) return;
  // The helper shows the box while the relay's ticks and signals go on; no
  // second box of this text opens until it reports this one closed.
  state.box_open = DisplayShowBox(static_cast<std::size_t>(notice), state.text);
}

bool DisplayMode() { return settings.display_flag == 1 && dialog_open; }

void ShowGlyph(const std::array<const char*, 2>& glyphs) {
  DisplaySetIndicator(glyphs[blink == 0 ? 0 : 1]);
  blink = blink == 0 ? 1 : 0;
}

// Posts the notification of the event number to the application window. A
// repeat is not queued while an identical notification still waits there;
// the first notification of every forwarded message always is.
int32_t Notify(bool repeat = false) {
  const int32_t lparam = kx::EncodeSignal(settings.event_number);
  const bool posted =
      repeat ? plat::window_post_repeat(settings.application_window, plat::kMsgRButtonDown, 0, lparam)
             : plat::window_post(settings.application_window, plat::kMsgRButtonDown, 0, lparam);
  return posted ? 0 : -1;
}

enum class Forwarded { kDone, kHeld, kLost };

// Writes the message in the buffer into the library inbox. A full queue
// means a busy application, not a missing one: the message is held for a
// later tick, and the tick ends at once, so that signals are served
// meanwhile and the relay inbox holds back the senders. A missing inbox is
// tried up to 10 times with 200 ms of sleep after each failure, and then
// the message is lost.
// One attempt at writing the message into the library inbox, with
// MailslotTryWriteLocal's results.
int32_t TryWrite(int32_t count) {
  if (library_writer == 0) return MailslotTryWriteLocal(settings.upper_mail_name.data(), message_buffer.data(), count);
  int32_t written = 0;
  int32_t error = 0;
  if (plat::mailslot_send(library_writer, std::span(message_buffer).first(static_cast<std::size_t>(count)), &written,
                          &error))
    return written;
  return error == plat::kErrorBusy ? kMailslotBusy : kMailslotFailed;
}

Forwarded Forward(int32_t count, int32_t* written) {
  for (int32_t attempt = 0; attempt < kWriteOpenAttempts; ++attempt) {
    *written = TryWrite(count);
    if (*written != kMailslotFailed) break;
    plat::sleep_ms(kWriteOpenRetryMs);
  }
  held_count = *written == kMailslotBusy ? count : 0;
  if (*written == kMailslotBusy) return Forwarded::kHeld;
  return *written >= 0 ? Forwarded::kDone : Forwarded::kLost;
}

void Trace(int32_t count) {
  trace_buffer.fill('\0');
  std::memcpy(trace_buffer.data(), message_buffer.data(), static_cast<std::size_t>(count));
  // Zero bytes would end the line early; they show as blanks.
  for (int32_t i = 0; i < count; ++i) {
    if (trace_buffer[i] == '\0') trace_buffer[i] = ' ';
  }
  DisplayAddTrace(trace_buffer.data(), count);
}

void OnRelaySignal(int32_t lparam) {
  const kx::EventPoint point = kx::DecodeEventPoint(lparam);
  if (!kx::IsSignal(point.x, point.y)) return;
  const int32_t code = kx::SignalCode(point.x, point.y);
  if (code == kx::SIGNAL_TERMINATE) Terminate();
  if (code == kx::SIGNAL_ACK) acknowledged = 1;
}

void FormatNumber(std::span<char> out, int32_t value) { plat::format(out, "%d", value); }

void OpenDialog() {
  std::array<char, 16> synchronous{}, window{}, event{}, interval{};
  FormatNumber(synchronous, settings.synchronous_flag);
  FormatNumber(window, settings.application_window);
  FormatNumber(event, settings.event_number);
  FormatNumber(interval, settings.check_interval);
  const KxRelayDialogContent content = {
      settings.display_flag == 1,  synchronous.data(), window.data(), event.data(),
      interval.data(),            settings.upper_mail_name.data(),
      settings.receive_mail_name.data(),
  };
  dialog_open = true;
  DisplayOpenDialog(kDialogCaption, content);
}

void SleepWhenIdle() {
  if (sleeping || !tick_found_nothing || timer_descriptor < 0 || DisplayMode()) return;
  if (settings.synchronous_flag == 0 && acknowledged == 0) return;  // the repeats go on
  arrival_descriptor = -1;
  if (relay_inbox > 0) {
    const std::optional<int> arrival = plat::mailslot_arrival_descriptor(relay_inbox);
    if (!arrival) return;  // no watch to sleep on: keep reading
    arrival_descriptor = *arrival;
  }
  sleeping = plat::timer_pause(timer_descriptor);
}

void WakeUp() {
  sleeping = false;
  plat::timer_resume(timer_descriptor);
}

}  // namespace

void RunEventLoop() {
  // The relay window, the timer (when there is one), the display helper
  // (when it runs) and the watches of the application's processes.
  std::array<int, 6> descriptors{};
  std::array<bool, 6> ready{};
  for (;;) {
    std::size_t watched = 0;
    descriptors[watched++] = plat::window_descriptor(relay_window);
    // Asleep, the inbox stands in for the timer.
    const int ticker = sleeping ? arrival_descriptor : timer_descriptor;
    const std::size_t timer_at = ticker >= 0 ? watched++ : descriptors.size();
    if (timer_at < descriptors.size()) descriptors[timer_at] = ticker;
    const int display = DisplayDescriptor();
    const std::size_t display_at = display >= 0 ? watched++ : descriptors.size();
    if (display_at < descriptors.size()) descriptors[display_at] = display;
    const std::size_t application_at = watched;
    for (int watch : ApplicationWatches()) descriptors[watched++] = watch;

    const int n = plat::wait_readable(std::span(descriptors).first(watched),
                                      std::span(ready).first(watched), -1);
    if (n < 0) {
      Log("waiting for the timer and the relay window failed; ending");
      return;
    }
    // Signals first: a timer message is the last one a window takes.
    if (ready[0]) HandleWindowMessages();
    if (timer_at < descriptors.size() && ready[timer_at]) {
      if (sleeping) {
        WakeUp();
      } else {
        TimerReadable();
        SleepWhenIdle();
      }
    }
    if (display_at < descriptors.size() && ready[display_at]) DisplayReadable();
    for (std::size_t i = application_at; i < watched; ++i) {
      if (!ready[i]) continue;
      if (ApplicationGone()) {
        Log("the application ended without closing the channel; ending");
        Terminate();
      }
      break;  // the watches have changed
    }
  }
}

// The mark that a keyed service sets in the envelope of a message whose tag
// it verified (the first reserved byte) counts only when the keyed service
// itself wrote the message: anyone else's is taken off before the message
// is forwarded. The service's process id, as the kernel tells it, is asked
// when a marked message comes from another writer, and again each second.
void KeepVerifiedMarkOnlyFromService(int32_t count) {
  // The envelope's reserved field holding "KV" and 1; nothing else is touched.
  constexpr std::size_t kMark = 65;
  constexpr std::array<std::byte, 3> kVerified = {std::byte{'K'}, std::byte{'V'}, std::byte{1}};
  if (count < static_cast<int32_t>(kMark + kVerified.size()) ||
      !std::equal(kVerified.begin(), kVerified.end(), message_buffer.begin() + kMark))
    return;
  static int32_t service_pid = 0;
  static int64_t asked_us = -1;
  const int32_t writer = plat::mailslot_last_writer();
  const int64_t now = plat::monotonic_us();
  if (writer == 0 || writer != service_pid || now - asked_us > 1'000'000) {
    service_pid = plat::mailslot_submit_service_pid(200);
    asked_us = now;
  }
  if (writer == 0 || writer != service_pid) std::fill_n(message_buffer.begin() + kMark, kVerified.size(), std::byte{0});
}

const RelaySettings& Settings() { return settings; }

StartOutcome StartRelay(std::string_view arguments) {
  if (ParseCommandLine(SkipLeadingBlanks(arguments), &settings) != ParseResult::kAccepted) {
    Tell(Notice::kStandalone);
    return StartOutcome::kRefused;
  }
  if (DisplaySwitchPresent()) settings.display_flag = 1;
  plat::format(log_name, "kx[%d]", static_cast<int>(settings.event_number));

  // An application that opened the channel holds its endpoints and passes
  // them; a relay started by hand makes its own relay inbox.
  const int passed_inbox = plat::inherited_descriptor(kx::kPassedRelayInbox);
  if (passed_inbox >= 0) {
    relay_inbox = plat::mailslot_adopt(passed_inbox, plat::inherited_descriptor(kx::kPassedCustodySend),
                                       plat::inherited_descriptor(kx::kPassedCustodyTake));
    const int passed_library = plat::inherited_descriptor(kx::kPassedLibraryInbox);
    library_writer = passed_library >= 0 ? plat::mailslot_adopt_writer(passed_library) : 0;
    if (library_writer < 0) library_writer = 0;
    stranded = library_writer > 0 && plat::mailslot_unread_bytes(library_writer) > 0;
  } else {
    relay_inbox = MailslotCreate(settings.receive_mail_name.data());
  }
  if (relay_inbox <= 0) Tell(Notice::kOpenError);

  relay_window = plat::window_create(kDialogCaption);
  if (relay_window == 0) {
    Log("the relay window cannot be created; ending");
    return StartOutcome::kNoWindow;
  }
  // The result is not looked at: without a timer the relay only takes signals.
  // A negative period (a relay started by hand) counts as 0: the shortest.
  timer_descriptor = plat::timer_create(static_cast<uint32_t>(std::max(settings.check_interval, 0)));
  WatchApplication(settings.application_window, settings.upper_mail_name.data(),
                   library_writer > 0 ? plat::mailslot_reader_gone_descriptor(library_writer) : -1);

  if (settings.display_flag != 0 && Display()) {
    OpenDialog();  // takes the relay title when it is first activated
  } else {
    TakeRelayTitle();  // a hidden dialog hides and takes its title at once
  }
  return StartOutcome::kRunning;
}

void RunRelay(std::string_view arguments) {
  const StartOutcome outcome = StartRelay(arguments);
  if (outcome == StartOutcome::kRunning) {
    RunEventLoop();
    return;
  }
  // A refused relay ends once its box is closed.
  const std::array<int, 1> descriptor = {DisplayDescriptor()};
  std::array<bool, 1> ready{};
  while (notices[static_cast<std::size_t>(Notice::kStandalone)].box_open && descriptor[0] >= 0 &&
         DisplayDescriptor() >= 0) {
    if (plat::wait_readable(descriptor, ready, -1) < 0) return;
    DisplayReadable();
  }
}

void Tick() {
  tick_found_nothing = false;
  const bool display = DisplayMode();
  if (settings.synchronous_flag == 0 && acknowledged == 0) {
    if (display) ShowGlyph(kWaitingGlyphs);
    Notify(/*repeat=*/true);  // a refused repeat is tried again on the next tick
    return;
  }
  if (stranded) {
    if (plat::mailslot_unread_bytes(library_writer) > 0) {
      // What an earlier relay forwarded goes first; the repeat is not
      // queued while a notification waits untaken.
      if (settings.synchronous_flag == 0) acknowledged = 0;
      Notify(/*repeat=*/true);
      if (display) ShowGlyph(kWaitingGlyphs);
      return;
    }
    stranded = false;
  }
  int32_t count = held_count;
  if (count == 0) {
    message_buffer.fill(std::byte{0});
    plat::mailslot_note_writers(true);
    count = MailslotRead(relay_inbox, message_buffer.data(), kMessageBufferSize);
    if (count > 0) KeepVerifiedMarkOnlyFromService(count);
  }
  if (count == -plat::kErrorInvalidFunction) {
    Tell(Notice::kReadError);
  } else if (count > 0) {
    int32_t written = 0;
    switch (Forward(count, &written)) {
      case Forwarded::kHeld:
        // A reminder, so that an application with nothing to read yet still
        // reads: its read also clears connections left behind in its inbox
        // by writers that gave up, which is what makes room.
        Notify(/*repeat=*/true);
        if (display) ShowGlyph(kWaitingGlyphs);
        return;
      case Forwarded::kLost:
        Tell(Notice::kWriteError);
        return;
      case Forwarded::kDone:
        break;
    }
    if (settings.synchronous_flag == 0) acknowledged = 0;
    if (Notify() != 0) {
      Tell(Notice::kEventError);  // the message waits in the library inbox
      return;
    }
    if (display) Trace(written);
    return;
  } else if (count == -plat::kErrorInsufficientBuffer) {
    Tell(Notice::kOversized);  // more may wait behind it
  } else {
    tick_found_nothing = count == 0 || relay_inbox <= 0;
  }
  if (display) ShowGlyph(kNothingReadGlyphs);
}

void HandleWindowMessages() {
  plat::WindowMessage message{};
  while (plat::window_take(relay_window, &message)) {
    // Every message is answered 0, whatever it carried, and before it is
    // acted on: SIGNAL_TERMINATE ends the relay at once, and its sender must
    // learn that it was taken, not that the relay vanished.
    if (message.sent) plat::window_reply(relay_window, message, 0);
    if (message.message == plat::kMsgRButtonUp) OnRelaySignal(message.lparam);
  }
}

void Terminate() {
  plat::timer_close(timer_descriptor);
  timer_descriptor = -1;
  // The application may hold the relay inbox on: senders are told from now
  // on that nobody serves it, instead of filling a queue nobody reads.
  if (relay_inbox > 0) plat::mailslot_refuse_writers(relay_inbox);
  MailslotClose(relay_inbox);
  plat::program_report_ending();  // chosen: the library must not start another
  std::fflush(stderr);
  // At once: nothing is torn down; the display helper ends with us. A
  // SIGNAL_TERMINATE was answered 0 before it got here.
  _exit(0);
}

}  // namespace kxrelay
