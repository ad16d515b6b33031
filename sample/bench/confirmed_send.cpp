#include "confirmed_send.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "kxcall.h"
#include "platform.h"

namespace {

// The road without the GUI: a receiving and a confirming window of this
// process, each with its channel and relay.
constexpr int32_t kFloorChannel = 243;
constexpr int32_t kFloorConfirmChannel = 244;
constexpr int32_t kInterval = 100;

int64_t Median(std::vector<int64_t> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool WaitRelay(int32_t channel) {
  std::array<char, 16> title{};
  plat::format(title, "PelmW%03d", static_cast<int>(channel));
  for (int i = 0; i < 5000; ++i) {
    if (plat::window_find(title.data()) != 0) return true;
    plat::sleep_ms(1);
  }
  return false;
}

// The channel a notification taken from window carries, or 0.
int32_t TakeNotification(plat::WindowHandle window) {
  plat::WindowMessage message{};
  if (!plat::window_take(window, &message)) return -1;
  if (message.sent) plat::window_reply(window, message, 0);
  if (message.message != plat::kMsgRButtonDown) return 0;
  const auto bits = static_cast<uint32_t>(message.lparam);
  return KXConvID(static_cast<int16_t>(bits & 0xFFFF), static_cast<int16_t>(bits >> 16));
}

// One confirmed send and the reads on both sides, as the sample's two
// windows do them: microseconds until the confirmation was read, or -1.
int64_t FloorOnce(plat::WindowHandle receiver, plat::WindowHandle confirmer) {
  static char body[512];
  static char reply[10];
  char info[KX_RECVINFO_SIZE];
  const int64_t start = plat::monotonic_us();
  if (KXSendDataSync(nullptr, kFloorChannel, "bench", 0, kFloorConfirmChannel) < 0) return -1;
  const std::array<int, 2> descriptors = {plat::window_descriptor(receiver), plat::window_descriptor(confirmer)};
  std::array<bool, 2> ready{};
  while (plat::monotonic_us() - start < 3000000) {
    plat::wait_readable(descriptors, ready, 100);
    for (int32_t channel; (channel = TakeNotification(receiver)) >= 0;) {
      if (channel == kFloorChannel) KXRecvDataInfo(channel, body, sizeof body, " ", info);
    }
    for (int32_t channel; (channel = TakeNotification(confirmer)) >= 0;) {
      if (channel == kFloorConfirmChannel && KXRecvDataInfo(channel, reply, sizeof reply, " ", info) > 0) {
        return plat::monotonic_us() - start;
      }
    }
  }
  return -1;
}

// Waits a phase of the tick before each send, spread evenly over the runs,
// so that the median covers the tick's whole range.
int64_t PhaseUs(int run, int runs) { return int64_t{kInterval} * 1000 * run / runs; }

int64_t FloorMedian(int runs) {
  const plat::WindowHandle receiver = plat::window_create("");
  const plat::WindowHandle confirmer = plat::window_create("");
  std::vector<int64_t> times;
  if (receiver != 0 && confirmer != 0 && KXInit(kFloorChannel, receiver, kInterval) == 0 &&
      KXInit(kFloorConfirmChannel, confirmer, kInterval) == 0 && WaitRelay(kFloorChannel) &&
      WaitRelay(kFloorConfirmChannel)) {
    for (int i = 0; i < runs; ++i) {
      plat::sleep_ms(static_cast<uint32_t>(PhaseUs(i, runs) / 1000));
      const int64_t us = FloorOnce(receiver, confirmer);
      if (us < 0) break;
      times.push_back(us);
    }
  }
  KXEnd(kFloorChannel);
  KXEnd(kFloorConfirmChannel);
  plat::window_destroy(receiver);
  plat::window_destroy(confirmer);
  return static_cast<int>(times.size()) == runs ? Median(times) : -1;
}

}  // namespace

int MeasureConfirmedSend(int argc, char** argv, int runs) {
  (void)argc;
  (void)argv;
  const int64_t floor_us = FloorMedian(runs);
  if (floor_us < 0) {
    std::fprintf(stderr, "kxsample_bench: the library's confirmed road failed (channels %d, %d)\n",
                 kFloorChannel, kFloorConfirmChannel);
    return 1;
  }
  const double floor_ms = floor_us / 1000.0;
  std::printf("confirmed send until the confirmation is read, %d runs (median):\n", runs);
  std::printf("  the library between two plain windows: %7.1f ms  (%.2f ticks of %d ms)\n", floor_ms,
              floor_ms / kInterval, kInterval);
  return 0;
}
