// SPDX-License-Identifier: MIT
// kxmailslotd: the machine's mailslot network service. Every datagram that a
// writer on another machine sends to \\THIS-HOST\mailslot\NAME arrives here
// and is delivered into the local inbox NAME. A datagram whose inbox does
// not exist yet or is full waits a little in a queue of its own (delivery.h);
// the rest go on meanwhile. A sender on another machine cannot be told of a
// failure, so each drop is counted and logged, at a bounded rate (drop_log.h).
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <span>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answer_limit.h"
#include "deliveries.h"
#include "delivery.h"
#include "drop_log.h"
#include "intake.h"
#include "keyed.h"
#include "kxversion.h"
#include "options.h"
#include "platform.h"

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitCannotBind = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitCannotWrite = 1;  // --help or --version could not be written

using mailslotd::log_format;

// Writes text and flushes standard output; false, after saying why on
// standard error, when this or an earlier write failed (a full disk, a
// closed pipe).
bool write_output(const char* text, const char* what) {
  std::fputs(text, stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "kxmailslotd: cannot write %s to standard output: %s\n", what, std::strerror(errno));
  return false;
}

// Time between the log lines of one reason for dropping datagrams.
constexpr int64_t kDropLogIntervalUs = 10'000'000;

// Answers a probe ("who is there") with the version and the host name.
mailslotd::AnswerSent send_answer(int socket_fd, const sockaddr_in& to) {
  std::array<char, 256> name{};
  if (!plat::host_name(name)) name[0] = '\0';
  std::array<std::byte, plat::kMailslotAnswerMax> answer;
  std::size_t length = plat::mailslot_probe_answer(KX_VERSION_STRING, name.data(), answer);
  // A send to a machine whose link address is not known yet holds its room
  // in the send buffer until the neighbour answers: many new askers at once
  // can fill it, and what does not fit is tried again (PendingAnswers).
  if (sendto(socket_fd, answer.data(), length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
    return mailslotd::AnswerSent::sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR)
    return mailslotd::AnswerSent::would_block;
  return mailslotd::AnswerSent::failed;
}

// Answers given and not yet sent: plain ones, and on a keyed LAN tagged ones
// for their asker (Keyed::answer), which are spread and retried alike.
mailslotd::PendingAnswers pending_answers;
mailslotd::PendingAnswers pending_keyed_answers;

// Takes a probe: an answer within the limits, sent a random moment of up to
// kMailslotAnswerSpreadMs later (send_due_answers); a tagged one when keyed
// is given (the probe verified).
void answer_probe(int socket_fd, const sockaddr_in& to, int64_t now_us, mailslotd::Keyed* keyed = nullptr) {
  static mailslotd::AnswerLimit limit;
  static std::minstd_rand spread(static_cast<std::minstd_rand::result_type>(now_us ^ getpid()));
  if (!limit.allow(to.sin_addr.s_addr, now_us)) return;
  const int64_t delay_us = static_cast<int64_t>(spread() % (plat::kMailslotAnswerSpreadMs * 1000 + 1));
  auto& pending = keyed ? pending_keyed_answers : pending_answers;
  if (!pending.add(to, now_us + delay_us))
    pending.count_direct(keyed ? keyed->answer(to) : send_answer(socket_fd, to));
}

// Sends the answers that are due; when the next one is (-1: none waits).
int64_t send_due_answers(int socket_fd, mailslotd::Keyed* keyed, int64_t now_us) {
  const int64_t plain =
      pending_answers.send_due(now_us, [&](const sockaddr_in& to) { return send_answer(socket_fd, to); });
  if (!keyed) return plain;
  const int64_t tagged =
      pending_keyed_answers.send_due(now_us, [&](const sockaddr_in& to) { return keyed->answer(to); });
  return plain < 0 ? tagged : tagged < 0 ? plain : std::min(plain, tagged);
}

// The answers' counts, plain and tagged together.
mailslotd::PendingAnswers::Counters answer_counters() {
  auto total = pending_answers.counters();
  const auto& tagged = pending_keyed_answers.counters();
  total.sent += tagged.sent;
  total.sent_after_waiting += tagged.sent_after_waiting;
  total.would_block += tagged.would_block;
  total.lost += tagged.lost;
  return total;
}

// Decodes one received datagram for delivery (true), or answers it as a
// probe, or drops it.
bool decode_datagram(int socket_fd, std::span<const std::byte> datagram, std::size_t real_length,
                     const sockaddr_in& from, int64_t now, mailslotd::Deliveries::Incoming* out,
                     mailslotd::DropLog* log) {
  if (plat::mailslot_is_probe(datagram)) {
    answer_probe(socket_fd, from, now);
    return false;
  }
  plat::MailslotDatagram decoded{};
  plat::DatagramFault fault = real_length > plat::kMailslotDatagramMax
                                  ? plat::DatagramFault::too_large
                                  : plat::mailslot_datagram_decode(datagram, &decoded);
  if (fault == plat::DatagramFault::malformed) {
    log->drop(mailslotd::Drop::malformed, from, real_length, {}, 0, now);
    return false;
  }
  if (fault == plat::DatagramFault::too_large) {
    log->drop(mailslotd::Drop::too_large, from, real_length, {}, 0, now);
    return false;
  }
  *out = {decoded.name, decoded.data, from};
  return true;
}

// Termination signals arrive through a descriptor, so that the wait for
// datagrams and the wait for the end are one wait without races.
int stop_signal_descriptor() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

int open_socket(const mailslotd::Options& options) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = options.bind_address;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Sizes the receive buffer for bursts: beyond net.core.rmem_max only with
// CAP_NET_ADMIN (SO_RCVBUFFORCE), else as far as that limit allows. Logs
// what the kernel granted; it counts twice the size asked for, half of it
// for its own bookkeeping.
void size_receive_buffer(int fd, int wanted) {
  if (wanted > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t size = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size);
  if (wanted == 0) {
    log_format("receive buffer: %d KiB (the system's default)", granted / 1024);
  } else if (granted / 2 < wanted) {
    log_format("receive buffer: %d KiB of the %d KiB asked for (net.core.rmem_max limits it; raise it, or "
               "give the service CAP_NET_ADMIN, for bursts from many machines)",
               granted / 2 / 1024, wanted / 1024);
  } else {
    log_format("receive buffer: %d KiB", granted / 2 / 1024);
  }
}

// Sizes the send buffer for answers: each answer to a machine whose link
// address is not known yet holds about 832 bytes of it until the neighbour
// answers, so that the system's default (208 KiB) holds about 256 of them.
// Asked for as the receive buffer is; logged when the limit cut it.
void size_send_buffer(int fd, int wanted) {
  if (wanted > 0 && setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t size = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &granted, &size);
  if (wanted > 0 && granted / 2 < wanted)
    log_format("send buffer: %d KiB of the %d KiB asked for (net.core.wmem_max limits it; answers that do not "
               "fit wait and are tried again)",
               granted / 2 / 1024, wanted / 1024);
}

// The kernel's count of the datagrams it dropped for the socket, chiefly
// because its receive buffer was full: one getsockopt, where /proc/net/udp
// would be a walk over every UDP socket of the machine, and the count that
// SO_RXQ_OVFL attaches to each datagram is not seen while none is received
// (the drops at the end of a burst). The kernel counts in 32 bits.
uint32_t kernel_drops(int fd) {
  std::array<uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &size) != 0 || size <= SK_MEMINFO_DROPS * sizeof info[0])
    return 0;
  return info[SK_MEMINFO_DROPS];
}

// How long after a wake with datagrams the service looks at the kernel's
// drop count: once for all the wakes of a burst, and after its end.
constexpr int64_t kKernelDropsLookUs = 100'000;

// Datagrams taken with one receive call, and delivered together; and the
// most taken before the service looks at the stop signal and the waiting
// queue again.
constexpr unsigned kBatch = mailslotd::Deliveries::kBatchMax;
static_assert(kBatch <= mailslotd::Intake::kReceivedAtOnce, "a batch is taken with one receive call");
constexpr int kBatchesPerWake = 32;
// A kept connection to an inbox is closed after this long without a
// datagram for it, so that its relay can sleep on its inbox again.
constexpr int64_t kKeptIdleUs = 250'000;

// Milliseconds until the earliest of the due times (-1: none), for the wait.
int wait_ms(std::initializer_list<int64_t> dues) {
  int64_t due = -1;
  for (int64_t d : dues)
    if (d >= 0 && (due < 0 || d < due)) due = d;
  if (due < 0) return -1;
  int64_t left = due - plat::monotonic_us();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

// How long a stopping service goes on taking what its socket holds, and
// how long it lets that last.
constexpr int64_t kStopReceiveUs = 1'000'000;
constexpr int64_t kStopCountUs = 100'000;

// The service's state: process-wide, the waiting queue holds a few hundred
// datagrams, the intake a few thousand, and the receive area 32.
struct Service {
  explicit Service(int fd) : socket_fd(fd) {}
  int socket_fd;
  std::unique_ptr<mailslotd::Keyed> keyed;  // a keyed LAN (keyed.h); null: unkeyed
  mailslotd::DropLog log{kDropLogIntervalUs};
  mailslotd::Deliveries deliveries{&log};
  // Takes the datagrams off the socket while deliveries wait (intake.h).
  mailslotd::Intake intake;
  std::array<mailslotd::Intake::Datagram, kBatch> received;
  std::array<mailslotd::Deliveries::Incoming, kBatch> incoming;
  // The kernel's count when it was last looked at: the socket is the
  // service's own from its start, and so is every drop the kernel counts.
  uint32_t kernel_drops_seen = 0;

  // Counts (and logs) what the kernel dropped since it was last looked at.
  void count_kernel_drops(int64_t now) {
    const uint32_t drops = kernel_drops(socket_fd);
    log.drop_unseen(mailslotd::Drop::receive_buffer, static_cast<uint32_t>(drops - kernel_drops_seen), now);
    kernel_drops_seen = drops;
  }

  // Takes up to kBatch datagrams without waiting: what the intake holds,
  // else, unless its thread takes from the socket, the socket's. How many it
  // took (0: nothing waits, or the socket reported a transient error).
  int take() {
    // Asked first: once the thread has given the socket back, all it took
    // is in its queue, older than anything in the socket.
    const bool thread_takes = intake.taking();
    std::size_t taken = intake.take(received);
    if (taken > 0 || thread_takes) return static_cast<int>(taken);
    const int got = mailslotd::Intake::receive(socket_fd, received);
    // More than one at a time: they come faster than the service takes
    // them one by one, and the intake's thread takes them while it delivers.
    if (got > 1) intake.step_in();
    return got < 0 ? 0 : got;
  }

  // Takes one batch and delivers it (or answers, or drops); how many it took.
  int receive() {
    const int taken = take();
    const int64_t now = plat::monotonic_us();
    std::size_t to_deliver = 0;
    for (int i = 0; i < taken; ++i) {
      mailslotd::Intake::Datagram& d = received[i];
      const std::size_t kept = std::min(d.length, d.bytes.size());
      if (keyed) {
        const auto verdict = keyed->take({d.bytes.data(), kept}, d.length, d.from, now, &incoming[to_deliver]);
        if (verdict == mailslotd::Keyed::Verdict::deliver) ++to_deliver;
        if (verdict == mailslotd::Keyed::Verdict::answer) answer_probe(socket_fd, d.from, now, keyed.get());
        if (verdict != mailslotd::Keyed::Verdict::pass) continue;
      }
      if (decode_datagram(socket_fd, std::span<const std::byte>(d.bytes.data(), kept), d.length, d.from, now,
                          &incoming[to_deliver], &log))
        ++to_deliver;
    }
    deliveries.deliver_batch({incoming.data(), to_deliver}, now);
    return taken;
  }

  // After the signal to stop: what the socket holds is delivered as ever,
  // for up to kStopReceiveUs, and the waiting queue is given its patience.
  // What is left then is counted, not delivered. Returns the count left in
  // the socket (within kStopCountUs of looking).
  uint64_t deliver_what_is_held() {
    const int64_t start = plat::monotonic_us();
    for (;;) {
      while (plat::monotonic_us() - start < kStopReceiveUs && receive() > 0) {
      }
      const int64_t due = deliveries.retry(plat::monotonic_us());
      if (due < 0 || deliveries.waiting() == 0) break;
      const int ms = wait_ms({due});
      if (ms > 0) plat::sleep_ms(static_cast<uint32_t>(ms));
    }
    uint64_t left = 0;
    const int64_t counting = plat::monotonic_us();
    for (int taken; plat::monotonic_us() - counting < kStopCountUs && (taken = take()) > 0;)
      left += static_cast<uint64_t>(taken);
    return left;
  }
};

mailslotd::Intake* intake_for_waits = nullptr;

// A delivery is about to wait for its inbox's reader: the intake's thread
// takes the datagrams meanwhile.
void step_in_while_waiting() {
  if (intake_for_waits != nullptr) intake_for_waits->step_in();
}

int serve(int socket_fd, int stop_fd, std::unique_ptr<mailslotd::Keyed> keyed) {
  static Service service(socket_fd);
  service.keyed = std::move(keyed);
  auto& log = service.log;
  auto& deliveries = service.deliveries;
  if (!service.intake.start(socket_fd)) {
    mailslotd::log_format("cannot start taking datagrams: %s", std::strerror(errno));
    return kExitCannotBind;
  }
  intake_for_waits = &service.intake;
  plat::mailslot_deliveries_before_waiting(step_in_while_waiting);
  // The socket is waited for only while the service takes from it itself;
  // a keyed service also serves its local senders' submissions.
  std::array<int, 4> waited = {service.intake.descriptor(), stop_fd, -1, socket_fd};
  std::array<bool, 4> ready{};
  int64_t retry_due = -1, log_due = -1, release_due = -1, answer_due = -1, keyed_due = -1, kernel_due = -1;
  bool stop = false;
  for (;;) {
    service.intake.set_busy(false);
    // While its sending thread has no room, the descriptor that says it has.
    waited[2] = service.keyed ? service.keyed->submit_fd() : -1;
    const std::size_t watched = service.intake.taking() ? 3 : 4;
    if (plat::wait_readable(std::span(waited).first(watched), std::span(ready).first(watched),
                            wait_ms({retry_due, log_due, release_due, answer_due, keyed_due, kernel_due})) < 0) {
      mailslotd::log_format("waiting failed: %s", std::strerror(errno));
      break;
    }
    service.intake.set_busy(true);
    if (ready[1]) {
      stop = true;
      break;
    }
    const bool datagrams = ready[0] || (watched == 4 && ready[3]);
    for (int batch = 0; datagrams && batch < kBatchesPerWake; ++batch) {
      if (static_cast<unsigned>(service.receive()) < kBatch) break;
    }
    const int64_t now = plat::monotonic_us();
    if (datagrams && kernel_due < 0) kernel_due = now + kKernelDropsLookUs;
    if (kernel_due >= 0 && now >= kernel_due) {
      service.count_kernel_drops(now);
      kernel_due = -1;
    }
    retry_due = deliveries.retry(now);
    log_due = log.flush(now);
    release_due = plat::mailslot_deliveries_release(now, kKeptIdleUs);
    answer_due = send_due_answers(socket_fd, service.keyed.get(), now);
    if (service.keyed) {
      if (ready[2]) service.keyed->serve_submissions(now);
      keyed_due = service.keyed->flush(now);
    }
  }
  // A service stopped (or restarted) keeps what it took: only what arrives
  // once its socket is closed is lost.
  // What the intake took is delivered first, then what the socket holds.
  plat::mailslot_deliveries_before_waiting(nullptr);
  service.intake.stop();
  const uint64_t delivered_before = deliveries.counters().delivered;
  uint64_t left_in_socket = 0;
  if (stop) {
    plat::service_notify("STOPPING=1");
    left_in_socket = service.deliver_what_is_held();
    // Local sends were taken from their senders: they go too.
    if (service.keyed) service.keyed->serve_remaining_submissions(kStopReceiveUs);
    // Those given and not yet sent, with the rest of their patience.
    pending_answers.make_due(plat::monotonic_us());
    pending_keyed_answers.make_due(plat::monotonic_us());
    for (int64_t due = send_due_answers(socket_fd, service.keyed.get(), plat::monotonic_us()); due >= 0;
         due = send_due_answers(socket_fd, service.keyed.get(), plat::monotonic_us())) {
      const int ms = wait_ms({due});
      if (ms > 0) plat::sleep_ms(static_cast<uint32_t>(ms));
    }
  }
  const uint64_t delivered_at_stop = deliveries.counters().delivered - delivered_before;
  service.count_kernel_drops(plat::monotonic_us());
  log.flush(plat::monotonic_us(), true);
  using mailslotd::Drop;
  auto total = [&](Drop d) { return static_cast<unsigned long long>(log.total(d)); };
  const unsigned long long left_waiting = deliveries.waiting();
  mailslotd::log_format(
      "stopping: %llu delivered (%llu after waiting for their inbox, %llu after the signal to stop); "
      "%llu not delivered (%llu still waiting, %llu left in the socket); dropped %llu malformed, "
      "%llu too large, %llu for no inbox, %llu for a full inbox, %llu for a local-only inbox, %llu for a full "
      "queue, %llu refused, %llu by the kernel for a full receive buffer",
      static_cast<unsigned long long>(deliveries.counters().delivered),
      static_cast<unsigned long long>(deliveries.counters().waited),
      static_cast<unsigned long long>(delivered_at_stop),
      left_waiting + static_cast<unsigned long long>(left_in_socket), left_waiting,
      static_cast<unsigned long long>(left_in_socket), total(Drop::malformed), total(Drop::too_large),
      total(Drop::no_inbox), total(Drop::inbox_full), total(Drop::local_only), total(Drop::queue_full),
      total(Drop::refused), total(Drop::receive_buffer));
  if (service.keyed) service.keyed->log_totals();
  const auto answers = answer_counters();
  mailslotd::log_format("stopping: answers %llu sent (%llu after waiting for room in the send buffer), %llu lost; "
                        "%llu times no room",
                        static_cast<unsigned long long>(answers.sent),
                        static_cast<unsigned long long>(answers.sent_after_waiting),
                        static_cast<unsigned long long>(answers.lost),
                        static_cast<unsigned long long>(answers.would_block));
  service.keyed.reset();
  return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
  using Action = mailslotd::Options::Action;
  mailslotd::Options options;
  if (!mailslotd::parse_options(argc, argv, &options)) return kExitBadArguments;
  if (options.action == Action::help) {
    mailslotd::print_usage();
    return write_output("", "the usage") ? kExitStopped : kExitCannotWrite;
  }
  if (options.action == Action::version)
    return write_output("kxmailslotd " KX_VERSION_STRING "\n", "the version") ? kExitStopped : kExitCannotWrite;
  int stop_fd = stop_signal_descriptor();
  if (stop_fd < 0) {
    log_format("cannot watch for termination signals: %s", std::strerror(errno));
    return kExitCannotBind;
  }
  int socket_fd = open_socket(options);
  if (socket_fd < 0) {
    std::array<char, 16> address{};
    plat::ipv4_text(options.bind_address, address);
    log_format("cannot listen on %s:%u: %s", address.data(), static_cast<unsigned>(options.port),
               std::strerror(errno));
    return kExitCannotBind;
  }
  size_receive_buffer(socket_fd, options.receive_buffer);
  size_send_buffer(socket_fd, options.send_buffer);
  std::signal(SIGPIPE, SIG_IGN);
  // A keyed LAN listens on its submission socket before the service says it
  // is ready, so that the first local send after "ready" is tagged.
  bool keyed_failed = false;
  auto keyed = mailslotd::Keyed::start(
      {options.lan_key, options.lan_key_optional, options.transition, options.submit_socket}, socket_fd,
      &keyed_failed);
  if (keyed_failed) return kExitCannotBind;
  // Whoever started the service by hand waits for this line; a service
  // whose output is gone still serves (systemd learns of it below).
  write_output("ready\n", "'ready'");
  // Started by systemd as Type=notify: the unit counts as started only now.
  plat::service_notify("READY=1");
  int result = serve(socket_fd, stop_fd, std::move(keyed));
  close(socket_fd);
  close(stop_fd);
  return result;
}
