// SPDX-License-Identifier: MIT
// The platform layer: every operating-system service the message facility
// uses, in one header. The Linux implementation is chosen by the files that
// CMake compiles (platform/*_linux.cpp); nothing here depends on a GUI toolkit.
//
// Conventions
// - Handles are positive 32-bit values; 0 or -1 mean "none" where stated.
// - A failing call sets the calling thread's last error (last_error()) to one
//   of the error numbers below. Their values are part of the interface:
//   mailslot reads report them negated, and callers compare them. Calls
//   whose callers look at the error have an overload that also hands it
//   back by value, in an out-parameter `error` (0 when the call succeeds):
//   code outside this layer uses those instead of reading last_error().
// - No call allocates on the heap on a message path; fixed tables only.
// - Every descriptor is opened close-on-exec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string_view>
#include <sys/types.h>

namespace plat {

// ---------------------------------------------------------------------------
// Error numbers

inline constexpr int32_t kErrorInvalidFunction = 1;    // operation not possible on this object
inline constexpr int32_t kErrorFileNotFound = 2;       // no such inbox, program or window
inline constexpr int32_t kErrorAccessDenied = 5;       // peer of another user, permission refused
inline constexpr int32_t kErrorInvalidHandle = 6;      // handle not known to this process
inline constexpr int32_t kErrorNotEnoughMemory = 8;    // a fixed table is full
inline constexpr int32_t kErrorBadNetPath = 53;        // host does not resolve
inline constexpr int32_t kErrorInvalidParameter = 87;  // argument out of range, path too long
inline constexpr int32_t kErrorSemTimeout = 121;       // nothing waits (zero-wait read)
inline constexpr int32_t kErrorInsufficientBuffer = 122;  // message larger than the capacity
inline constexpr int32_t kErrorAlreadyExists = 183;    // name already taken on this machine
inline constexpr int32_t kErrorBusy = 170;             // queue full, try again later
inline constexpr int32_t kErrorGenFailure = 31;        // any other system failure

// The last error set by a failing call on this thread.
int32_t last_error();

// Sets the calling thread's last error (used by layers built on this one).
void set_last_error(int32_t code);

// The verified mark of received messages, per thread and channel (1 to
// kVerifiedChannelMax): whether the message the calling thread received last
// on a channel came through this machine's keyed mailslot service with a tag
// that verified. The messaging library records it with each message it
// reads; the window library tells it to applications (KXWinRecvVerified).
// Kept here so that both libraries of a process see one record. A channel
// out of range is ignored (set) or unverified (get).
inline constexpr int32_t kVerifiedChannelMax = 255;
void set_received_verified(int32_t channel, bool verified);
bool received_verified(int32_t channel);

// ---------------------------------------------------------------------------
// Mailslots: named, one-way, message-oriented inboxes.
//
// Two ways to write: one message to a resolved target (mailslot_resolve or
// mailslot_resolve_name, then mailslot_send_to), which opens nothing that
// outlives the call; or through a writer handle (mailslot_open, then
// mailslot_send for each message, then mailslot_close).
//
// Paths are "\\.\mailslot\NAME" (this machine) or "\\HOST\mailslot\NAME"; the
// host "*" is every machine of the LAN segment: one datagram to the broadcast
// address of each IPv4 interface that is up (not loopback), this machine's
// own service included.
// Names compare without regard to letter case and exist at most once per
// machine; an inbox vanishes with the process that created it.

// Largest message the local transport carries.
inline constexpr int32_t kMailslotLocalMax = 64 * 1024;
// Largest data of one message written to another machine.
inline constexpr int32_t kMailslotNetworkMax = 424;
// Default UDP port of the machine's mailslot network service.
inline constexpr uint16_t kMailslotDefaultPort = 45054;

// Longest wait for the resolver in one lookup: a whole send's worth.
inline constexpr int kHostLookupMaxMs = 2000;

// Creates the inbox of a local path. Returns its handle (> 0), or -1 with
// last error kErrorAlreadyExists when the name exists on this machine, kErrorInvalidParameter for a malformed path.
// A local-only inbox is one that only this machine writes to: the network
// service does not deliver into it (mailslot_deliver, service/deliveries.h).
int32_t mailslot_create(const char* path, bool local_only = false);
// As above, with the error number in *error (0 when it succeeds).
int32_t mailslot_create(const char* path, bool local_only, int32_t* error);

// Takes over an inbox whose listener another process made: listener is a
// bound and listening AF_UNIX SOCK_SEQPACKET socket, custody_send and
// custody_take both ends of an AF_UNIX SOCK_SEQPACKET socketpair that the
// other process holds too (-1, -1: none). With custody, the reader keeps the
// connections it holds recorded there, so that a reader that takes the same
// descriptors over after this process died goes on with them, their unread
// messages first. The descriptors become the inbox's (mailslot_close closes
// them); on failure they stay the caller's. Returns a handle as
// mailslot_create does, or -1 (kErrorInvalidParameter for a descriptor that is not such a socket).
int32_t mailslot_adopt(int listener, int custody_send, int custody_take);

// A descriptor of an own inbox that becomes readable when a new message
// arrives, for a reader that wants to sleep instead of polling: on a fresh
// connection, on one that a writer keeps (mailslot_send_kept, the service's
// deliveries) or from a writer that was half-way (connected without its
// message yet). It stays readable while anything waits, so a message that
// came after the last read is never slept through. Ask again after every
// read: it watches the connections held when it was asked for. Nullopt for an
// unknown handle, and while a connection is held when the system refuses
// the watch (the reader polls then).
std::optional<int> mailslot_arrival_descriptor(int32_t inbox);

// The endpoints of an inbox that another process reads on this one's
// behalf, held here so that they outlive that reader: the listener, bound to
// the inbox's name, and a custody pair in which the reader keeps the
// connections it holds (mailslot_adopt). While they are held, the name is
// taken, whatever happens to the reader, and what waits in the inbox stays
// for the next reader. Passed to the reader with start_program.
struct HeldInbox {
  int listener = -1;
  int custody_send = -1;
  int custody_take = -1;
};

// Creates and holds the inbox of a local path. False with kErrorAlreadyExists when the name
// exists on this machine, kErrorInvalidParameter for a malformed path, kErrorGenFailure otherwise.
bool mailslot_hold(const char* path, HeldInbox* held);
// As above, with the error number in *error (0 when it succeeds).
bool mailslot_hold(const char* path, HeldInbox* held, int32_t* error);

// Closes what mailslot_hold made (the reader's copies are its own).
void mailslot_release(HeldInbox* held);

// Refuses every further writer of an own inbox (they find no inbox: kErrorFileNotFound)
// while its name stays taken; what waits already is not touched. For a
// reader that ends for good while the inbox's endpoints live on elsewhere.
// False for an unknown handle (kErrorInvalidHandle) or an inbox without a listener.
bool mailslot_refuse_writers(int32_t inbox);

// A private inbox: a connection between this process, which reads it as
// an own inbox (mailslot_read), and one writer process, to which the writing
// end is passed (start_program), so that nobody else can reach, fill or
// forge it. The writer takes it with mailslot_adopt_writer.
struct PrivateInbox {
  int32_t inbox = 0;  // the reading side, an inbox handle
  int writer = -1;    // the writing side, a descriptor to pass on
};

// Creates a private inbox whose queue holds at least a few of the largest
// messages. False with kErrorGenFailure on failure.
bool mailslot_create_private(PrivateInbox* out);
// As above, with the error number in *error (0 when it succeeds).
bool mailslot_create_private(PrivateInbox* out, int32_t* error);

// A writer handle on the writing side of a private inbox (a descriptor
// passed by its reader). mailslot_send on it never waits: kErrorBusy when the queue
// is full, kErrorFileNotFound once the reader has closed its side. -1 (kErrorInvalidParameter) for a descriptor
// that is not such a connection.
int32_t mailslot_adopt_writer(int connection);

// Bytes written through a private writer handle that its reader has not
// taken yet; -1 for an unknown handle.
int32_t mailslot_unread_bytes(int32_t writer);

// A descriptor of a private writer handle that becomes readable once the
// reader has closed its side; -1 for an unknown handle.
int mailslot_reader_gone_descriptor(int32_t writer);

// Takes the name of a local path without making an inbox of it: writers
// find the name in use and cannot connect (kErrorFileNotFound). Returns a descriptor to close
// with descriptor_close, or -1 with kErrorAlreadyExists when the name exists.
int mailslot_claim(const char* path);
// As above, with the error number in *error (0 when it succeeds).
int mailslot_claim(const char* path, int32_t* error);

// Process id of the process that created the inbox of a local path, or -1
// (last error kErrorFileNotFound when no such inbox exists, kErrorBusy when its queue is full). The
// inbox's reader sees a connection without data, which it drops.
pid_t mailslot_owner_pid(const char* path);
// As above, with the error number in *error (0 when it succeeds).
pid_t mailslot_owner_pid(const char* path, int32_t* error);

// Closes an inbox or a writer handle. Returns false for an unknown handle.
bool mailslot_close(int32_t handle);
// As above, with the error number in *error (0 when it succeeds).
bool mailslot_close(int32_t handle, int32_t* error);

// Opens a path for writing; a path naming another machine resolves the host
// (kErrorBadNetPath when it does not) and opens a datagram writer. A path whose host names
// this machine is opened as a local path. A local writer holds nothing of its
// inbox while it does not write: each message connects at the moment it is
// written, which is its place in the inbox's queue, so a missing inbox (kErrorFileNotFound)
// or a full queue (kErrorBusy) is reported by the write. Returns a writer handle
// (> 0) or -1.
int32_t mailslot_open(const char* path);

// A path with its host resolved, for a write that makes several attempts to
// open it: the host is looked up once per write, not once per attempt.
struct MailslotTarget {
  bool network = false;
  bool broadcast = false;  // network: every machine of the LAN segment (host "*")
  uint32_t address = 0;  // network: IPv4 address, network byte order
  char name[256] = {};   // the inbox name, zero-terminated
};

// Parses a path and resolves its host, waiting at most timeout_ms for the
// resolver. False with kErrorInvalidParameter (malformed path) or kErrorBadNetPath (does not resolve in time).
bool mailslot_resolve(const char* path, MailslotTarget* target, int timeout_ms = kHostLookupMaxMs);
// As above, with the error number in *error (0 when it succeeds).
bool mailslot_resolve(const char* path, MailslotTarget* target, int timeout_ms, int32_t* error);

// As mailslot_resolve for the host and the name that a path "\\HOST\mailslot\NAME"
// would hold ("." for this machine, "*" for every machine of the segment),
// without a path: kErrorInvalidParameter for an empty host or name, a host with a backslash, or
// either longer than 255 bytes.
bool mailslot_resolve_name(std::string_view host, std::string_view name, MailslotTarget* target,
                           int timeout_ms = kHostLookupMaxMs);
// As above, with the error number in *error (0 when it succeeds).
bool mailslot_resolve_name(std::string_view host, std::string_view name, MailslotTarget* target, int timeout_ms,
                           int32_t* error);

// How far mailslot_send_to came.
enum class MailslotSent {
  sent,
  not_opened,  // the target did not open, as mailslot_open reports (2, 170, ...)
  not_sent,    // it opened, and the message failed, as mailslot_send reports
};

// Writes one message to a resolved target without a handle and without any
// lookup: a local inbox gets a connection of its own for it, another machine
// one datagram. The last error as for mailslot_open and mailslot_send.
MailslotSent mailslot_send_to(const MailslotTarget& target, std::span<const std::byte> data, int32_t* written);
// As above, with the error number in *error (0 when it succeeds).
MailslotSent mailslot_send_to(const MailslotTarget& target, std::span<const std::byte> data, int32_t* written,
                              int32_t* error);

// How long mailslot_send_detached gives the resolver before it hands the
// write to its helper.
inline constexpr int kDetachedQuickLookupMs = 100;

// One message to the inbox name at host, in a single attempt, with a host
// lookup of up to timeout_ms that the caller waits for at most
// kDetachedQuickLookupMs. A host that the resolver answers in that moment
// (an address in any numeric form, this machine, a name that a hosts file
// consulted first holds, a quick name server) is written at once, as
// mailslot_resolve_name and mailslot_send_to would. Any other host is handed to a detached helper
// process: it looks the name up, sends the datagram and exits, by itself,
// within about timeout_ms; when the name does not resolve in time, the
// datagram goes to fallback instead, a dotted IPv4 address (nullptr or ""
// for none) that is used only when it can name another machine: not a
// loopback, unspecified, multicast or broadcast address, nor one of this
// machine's. A hand-off counts as sent, as any datagram does once the
// kernel has it (written: the message's length).
MailslotSent mailslot_send_detached(std::string_view host, std::string_view name, const char* fallback,
                                    std::span<const std::byte> data, int timeout_ms, int32_t* written);
// As above, with the error number in *error (0 when it succeeds).
MailslotSent mailslot_send_detached(std::string_view host, std::string_view name, const char* fallback,
                                    std::span<const std::byte> data, int timeout_ms, int32_t* written,
                                    int32_t* error);

// Sends one message through a writer handle; *written receives the count.
// Never waits for the reader. Returns false on failure (kErrorInvalidParameter when a network
// message exceeds kMailslotNetworkMax).
bool mailslot_send(int32_t writer, std::span<const std::byte> data, int32_t* written);
// As above, with the error number in *error (0 when it succeeds).
bool mailslot_send(int32_t writer, std::span<const std::byte> data, int32_t* written, int32_t* error);

// Sends one message to this machine's inbox NAME on a connection that the
// process keeps for the next message there, so that the reader takes it with
// one receive. For a writer that writes to one inbox again and again.
// Results as for mailslot_open and mailslot_send: kErrorFileNotFound when no such inbox
// exists, kErrorBusy when its queue is full, kErrorInvalidParameter for a name of 0 or more than 255
// bytes or a message over kMailslotLocalMax.
bool mailslot_send_kept(std::string_view name, std::span<const std::byte> data, int32_t* written);
// As above, with the error number in *error (0 when it succeeds).
bool mailslot_send_kept(std::string_view name, std::span<const std::byte> data, int32_t* written, int32_t* error);

// Reads the oldest waiting message of an inbox into buffer without waiting.
// Returns true with *count bytes read. Returns false with last error kErrorSemTimeout when
// nothing waits, kErrorInsufficientBuffer when the waiting message is larger than the buffer (it is
// removed), kErrorInvalidHandle for an unknown handle.
bool mailslot_read(int32_t inbox, std::span<std::byte> buffer, int32_t* count);
// As above, with the error number in *error (0 when it succeeds).
bool mailslot_read(int32_t inbox, std::span<std::byte> buffer, int32_t* count, int32_t* error);

// Port of the mailslot network service: from the environment variable
// KX_MAILSLOT_PORT when set to a valid port, else kMailslotDefaultPort.
// Reads the environment at every call; sends read it once per process.
uint16_t mailslot_network_port();

// Test seam: when set, paths naming a loopback address are sent over the
// network instead of being delivered locally, so that a loopback listener can
// stand in for another machine's service. Sends read KX_MAILSLOT_PORT once;
// this has them read it again.
void mailslot_set_loopback_is_remote(bool remote);

// Largest network datagram a writer sends: header, a name of at most 255
// bytes, kMailslotNetworkMax bytes of data (format in docs/mailslots.md).
inline constexpr std::size_t kMailslotDatagramMax = 6 + 255 + kMailslotNetworkMax;

// Why a network datagram cannot be delivered.
enum class DatagramFault { none, malformed, too_large };

// A decoded network datagram: views into the datagram's own bytes.
struct MailslotDatagram {
  std::string_view name;
  std::span<const std::byte> data;
};

// Decodes a datagram as a network writer sends it (the mailslot service calls
// this for every datagram it receives). Fills *out only when the result is
// DatagramFault::none.
DatagramFault mailslot_datagram_decode(std::span<const std::byte> datagram, MailslotDatagram* out);

// Who is there: a probe datagram that every mailslot service answers with its
// version and host name (format in docs/mailslots.md).
inline constexpr std::size_t kMailslotProbeSize = 7;
inline constexpr std::size_t kMailslotAnswerMax = 7 + 64 + 1 + 255;

// True when a received datagram is a probe.
bool mailslot_is_probe(std::span<const std::byte> datagram);

// Writes the answer to a probe into out; returns its length (texts are cut
// to their limits: version 64 bytes, host name 255).
std::size_t mailslot_probe_answer(std::string_view version, std::string_view host_name,
                                  std::span<std::byte, kMailslotAnswerMax> out);

// A mailslot service that answered a probe.
struct MailslotPeer {
  uint32_t address = 0;  // network byte order
  char host_name[256] = {};
  char version[65] = {};
};

// A service waits up to this long, at random, before it answers a probe, so
// that the answers to many machines asking at once do not all come at once.
inline constexpr int kMailslotAnswerSpreadMs = 250;
// A prober stops once no new machine has answered for this long: longer
// than the spread, so that no machine's answer falls into the gap.
inline constexpr int kMailslotProbeQuietMs = 2 * kMailslotAnswerSpreadMs;

// Sends a probe to the broadcast address of every IPv4 interface that is up
// (this machine's own service answers too) and collects the answers, one
// per address, while they come: until no new machine has answered for
// kMailslotProbeQuietMs, and at most timeout_ms. The list grows with the
// answers (discovery is not the message path): *out holds every machine
// that answered, sorted by address. Returns how many, or -1 when no probe
// could be sent (kErrorBadNetPath: no interface).
int32_t mailslot_probe(std::vector<MailslotPeer>* out, int timeout_ms);
// As above, with the error number in *error (0 when it succeeds).
int32_t mailslot_probe(std::vector<MailslotPeer>* out, int timeout_ms, int32_t* error);

// ---------------------------------------------------------------------------
// The keyed service's submission socket (mailslot_submit_linux.cpp). A
// service that holds a LAN key listens on it; every network write of a
// process on that machine, and its probes, go to it instead of the network.

// Where a keyed service listens: in the service's own runtime directory,
// so that no other user can take the name.
inline constexpr const char* kMailslotSubmitPath = "/run/kxmailslotd/submit";

// The path: KX_MAILSLOTD_SOCKET when set, else kMailslotSubmitPath.
std::string_view mailslot_submit_path();

// The service's side: a listening sequenced-packet socket at path (any user
// may connect) whose connections' requests carry their writer's
// credentials. Each connection queues what its writer sent as far as the
// writer's send buffer allows (net.unix.max_dgram_qlen plays no part): a
// writer whose requests the service has not taken yet waits for room. -1
// with errno.
int mailslot_submit_listen(const char* path);

// Takes a waiting connection without waiting (non-blocking, close-on-exec);
// -1 when none waits.
int mailslot_submit_accept(int listen_fd);

// Who wrote a request, as the kernel stamped it.
struct MailslotSubmitter {
  int32_t pid = 0;
  uint32_t uid = 0;
};

// Takes one request from a connection without waiting: its length (larger
// than buffer when it did not fit), 0 when the writer closed its end, or -1
// when none waits.
int32_t mailslot_submit_receive(int fd, std::span<std::byte> buffer, MailslotSubmitter* who);

// The longest request: kind, destination, the name's length, the name and
// the data.
inline constexpr std::size_t kMailslotSubmitRequestMax = 9 + 255 + static_cast<std::size_t>(kMailslotNetworkMax);

// A request taken in a batch, with its writer as the kernel stamped it.
struct MailslotRequest {
  MailslotSubmitter who;
  // One byte more than the longest request, so that a larger one shows.
  std::array<std::byte, kMailslotSubmitRequestMax + 1> bytes;
  std::size_t length = 0;  // the request's real length, also when larger than bytes
};

// Takes up to out.size() requests from a connection without waiting, with
// one system call; how many (0 when none waits). A request of length 0 is
// the writer's end closed.
std::size_t mailslot_submit_receive_batch(int fd, std::span<MailslotRequest> out);

// Answers on a connection, without waiting; false when it has no room or is closed.
bool mailslot_submit_reply(int fd, std::span<const std::byte> data);

// A message request: where it goes and what, as views into the request.
struct MailslotSubmitted {
  uint32_t address = 0;  // network byte order
  bool broadcast = false;
  uint16_t port = 0;  // network byte order
  std::string_view name;
  std::span<const std::byte> data;
};

// Decodes a message request ('M'); 0 when it is none or malformed.
std::size_t mailslot_submit_decode(std::span<const std::byte> request, MailslotSubmitted* out);

// The process id of the keyed service, as the kernel tells it in the
// service's answer to a question, waiting at most timeout_ms; 0 when no
// keyed service answers.
int32_t mailslot_submit_service_pid(int timeout_ms);

// Asks the keyed service to probe the LAN ('P'): a descriptor on which its
// answers come, each the answering address (4 bytes) followed by an answer
// as a probe gets it; -1 when no keyed service listens.
int mailslot_submit_probe();

// This machine's IPv4 interface addresses (network byte order), from the
// cached view; how many were written.
std::size_t ipv4_interface_addresses(std::span<uint32_t> out);

// The broadcast addresses that a write to host "*" goes to.
std::size_t ipv4_broadcast_addresses(std::span<uint32_t> out);

// Reads of the calling thread note the process that wrote each message
// (SO_PEERCRED of its connection), for mailslot_last_writer. Off by default.
void mailslot_note_writers(bool on);

// The process that wrote the message the calling thread read last, while
// mailslot_note_writers is on; 0 when unknown.
int32_t mailslot_last_writer();

// ---------------------------------------------------------------------------
// Windows across processes.
//
// A window belongs to the process that created it and to that process's user.
// Its handle is unique on the machine; any process of the same user finds it
// by its title. Messages are sent (the sender waits for the answer) or posted
// (queued without waiting). The owner watches window_descriptor() with any
// event loop: it is readable, level-triggered, while a message waits.

using WindowHandle = int32_t;

inline constexpr uint32_t kMsgRButtonDown = 0x0204;
inline constexpr uint32_t kMsgRButtonUp = 0x0205;

// Longest title a window can carry.
inline constexpr std::size_t kWindowTitleMax = 64;

// One message taken from a window's queue.
struct WindowMessage {
  uint32_t message;
  uint32_t wparam;
  int32_t lparam;
  bool sent;          // the sender waits for window_reply()
  int32_t reply_slot; // internal: which sender to answer
};

// Creates a window with a title (may be empty). Returns its handle, or 0.
WindowHandle window_create(const char* title);

// Destroys an own window; senders waiting for it receive the answer 0.
bool window_destroy(WindowHandle window);

// Changes the title of an own window. False when the title is too long.
bool window_set_title(WindowHandle window, const char* title);

// Descriptor that is readable while a message waits for an own window.
int window_descriptor(WindowHandle window);

// Takes the next waiting message without waiting; false when none waits.
// An earlier sent message that has not been answered is answered 0 first.
bool window_take(WindowHandle window, WindowMessage* message);
// As above, with the error number in *error (0 when it succeeds).
bool window_take(WindowHandle window, WindowMessage* message, int32_t* error);

// Answers a sent message taken with window_take().
void window_reply(WindowHandle window, const WindowMessage& message, int32_t answer);

// Finds the first window of this user whose title matches exactly; 0 if none.
WindowHandle window_find(const char* title);

// Sends a message and waits for the answer. Returns false (not delivered)
// when no such window exists or it belongs to another user, and with kErrorFileNotFound when
// the window's owner ends or destroys it before it took the message. *answer
// is 0 when the owner took the message and then ended, destroyed the window
// or took the next message without answering. With timeout_ms
// of 0 or more, the whole send (room in a full queue included) waits at most
// that long: false with kErrorSemTimeout when the owner has not answered by then; the
// message stays in its queue and the owner may still take it.
bool window_send(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam,
                 int32_t* answer, int timeout_ms = -1);
// As above, with the error number in *error (0 when it succeeds).
bool window_send(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam,
                 int32_t* answer, int timeout_ms, int32_t* error);

// Posts a message without waiting. False when no such window exists, it
// belongs to another user, or its queue is full.
bool window_post(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam);

// Posts a message that repeats an earlier one (a notification repeated until
// it is answered): the owner takes it as any post, but does not queue it
// while a post identical to it (message, parameters) still waits untaken,
// so a repeating sender never floods a busy owner. Results as window_post.
bool window_post_repeat(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam);

// Process id of a window's owner, or -1 (tests end relays by process id).
pid_t window_owner_pid(WindowHandle window);
// As above, with the error number in *error (0 when it succeeds).
pid_t window_owner_pid(WindowHandle window, int32_t* error);

// ---------------------------------------------------------------------------
// Programs

// Starts a program from a command line: the first word (quoted or not) names
// the program, the rest is handed over unsplit as its only argument. The name
// maps to the Linux program: letter case and a ".EXE" suffix do not matter
// (KX.EXE is kx). The program is looked for beside the caller's binary: the
// loaded program or library that holds the address `beside` (the one that
// holds the platform when beside is nullptr); then in the install's helper
// directory, first relative to that binary's directory, then at its
// configured absolute place; then in the absolute entries of PATH. Empty and
// relative entries are skipped, so that nothing is ever run from the
// working directory. It runs detached (a
// process group of its own, so that the terminal's Ctrl-C and hang-up do not
// reach it; no zombie left behind) and holds none of the starter's
// descriptors: standard input is /dev/null, standard output and error go to
// the file named by the environment variable KX_LOG_FILE (appended) or else
// to /dev/null. Returns 32 or more when it started, with its process id in
// *started when given; else an error number below 31 (kErrorFileNotFound: not found; kErrorAccessDenied:
// found, but no file of that name on the way is executable; 0 for any
// failure without a number of its own).
int32_t start_program(const char* command_line, pid_t* started = nullptr,
                      const void* beside = nullptr);

// A descriptor passed to a started program under a name (letters, digits,
// '-' and '_', at most 15 bytes). At most kPassedMax.
struct PassedDescriptor {
  int fd;
  const char* name;
};
inline constexpr std::size_t kPassedMax = 8;

// start_program that passes descriptors: in the program they are 3, 4, ...
// in their order, announced as socket activation announces them (LISTEN_FDS,
// LISTEN_PID, LISTEN_FDNAMES), and nothing else of the starter's is open.
int32_t start_program_passing(const char* command_line, std::span<const PassedDescriptor> passed,
                              pid_t* started = nullptr, const void* beside = nullptr);

// In a started program: the descriptor its starter passed under a name, or
// -1. The first call takes them all over (close-on-exec from then on) and
// removes their announcement from the environment, so that programs this
// one starts see none of it.
int inherited_descriptor(std::string_view name);

// Closes a descriptor that a platform call handed out.
void descriptor_close(int fd);

// ---------------------------------------------------------------------------
// Kept programs: started again when they die.
//
// A kept program is started with start_program_passing and a lifeline of
// its own, a pipe on which it tells its starter that it is ready
// (program_report_ready) and, before it ends orderly, that it ends
// (program_report_ending). When it ends without having said so (killed,
// crashed), a thread of the platform starts it again at once, with the same
// command line and the same descriptors, which the starter keeps open for as
// long as it keeps the program. One that dies before it is ready three times
// in a row is given up.

inline constexpr std::size_t kKeptCommandLineMax = 256;

// Starts a program and waits until it is ready, then keeps it. Returns a
// handle (> 0) with the process id in *started, or -1: the start's error
// number (kErrorFileNotFound no such program, kErrorAccessDenied not executable ...), kErrorSemTimeout not ready within
// ready_timeout_ms (it is killed), kErrorInvalidFunction it ended before it was ready, kErrorNotEnoughMemory the
// table is full, kErrorInvalidParameter a command line of more than kKeptCommandLineMax bytes or
// too many descriptors. beside is start_program's, and is used for every
// start again: the binary that holds it must stay loaded while it is kept.
int32_t keep_program(const char* command_line, std::span<const PassedDescriptor> passed,
                     int ready_timeout_ms, pid_t* started = nullptr,
                     const void* beside = nullptr);
// As above, with the error number in *error (0 when it succeeds).
int32_t keep_program(const char* command_line, std::span<const PassedDescriptor> passed,
                     int ready_timeout_ms, pid_t* started, const void* beside, int32_t* error);

// How a kept program stands.
enum class KeptState {
  ready,     // running, and said it is ready
  starting,  // being started again, not ready yet
  ended,     // ended orderly, or given up: not started again
};

// Its state and the process id of its current process (-1 once ended).
// ended for an unknown handle.
KeptState kept_program_state(int32_t kept, pid_t* pid = nullptr);

// Waits until a kept program is ready, its process running, or has ended,
// at most timeout_ms; true when ready. One whose process has just died
// counts as being started again.
bool kept_program_wait_ready(int32_t kept, int timeout_ms);

// How many times a kept program was started again.
int32_t kept_program_restarts(int32_t kept);

// Stops keeping a program and forgets it; the starter may close the passed
// descriptors afterwards. Returns a process watch of its process when it
// still runs (the caller closes it), else -1.
int kept_program_release(int32_t kept);

// In a kept program: tells the starter that it is ready, or that it is about
// to end orderly and must not be started again. Nothing without a starter
// that keeps it.
void program_report_ready();
void program_report_ending();

// A descriptor that becomes readable once a process has ended (whether or
// not it has been reaped) and names that process only, never a later one
// with the same id. -1 when the process is gone already (last error kErrorFileNotFound) or
// when this system cannot watch processes (kErrorGenFailure: no process descriptors).
int process_watch(pid_t pid);
// As above, with the error number in *error (0 when it succeeds).
int process_watch(pid_t pid, int32_t* error);

// True when the watched process has ended.
bool process_watch_ended(int watch);

// Ends the watched process at once (SIGKILL). False when it cannot be ended.
bool process_watch_kill(int watch);

// Closes a process watch.
void process_watch_close(int watch);

// Starts a helper process: a fork of this process joined to it by a message
// socket. In the caller it returns the helper's process id (-1 on failure)
// and *channel is the caller's end. In the helper it returns 0 and *channel
// is the helper's end; the helper holds no other descriptor of its parent's
// but standard input, output and error, and is killed when its parent ends.
pid_t helper_start(int* channel);

// Sends one message (not empty) on a helper channel without waiting: 1 sent,
// 0 not sent because the other side has not taken what came before, -1 the
// other side is gone.
int helper_send(int channel, std::span<const std::byte> message);

// Receives one message, waiting up to timeout_ms (-1 for ever): its size; 0
// when none came in time; -1 when the other side has gone. The channel is
// readable in an event loop while a message waits or once the other side
// has gone.
int helper_receive(int channel, std::span<std::byte> buffer, int timeout_ms);

// Closes the caller's end of a helper channel, ends the helper and reaps it.
void helper_end(int channel, pid_t helper);

// Directory of the binary (program or shared library) that contains this
// code, without a trailing slash. Empty view when unknown.
std::string_view own_binary_directory();

// Directory of the loaded binary that holds an address, without a trailing
// slash, into out; false when unknown.
bool binary_directory_of(const void* address, std::span<char> out);

// Directory of the running program, without a trailing slash: where a
// program finds the modules installed beside it, wherever the platform's
// own library lies. Empty view when unknown.
std::string_view program_directory();

// Loads a shared library by file name; nullptr on failure.
void* library_load(const char* file_name);

// Address of an exported symbol of a loaded library; nullptr when absent.
void* library_symbol(void* library, const char* name);

// The loader's own text for the last failure of library_load() or
// library_symbol() on this thread (it names the file or the symbol and why);
// empty when there was none since the last call of this function.
const char* library_error();

// ---------------------------------------------------------------------------
// Environment

// Name of the character set of the process's locale (LC_CTYPE), as the C
// library gives it once the program has set its locale from the environment
// (GUI toolkits do that at start): "UTF-8", "EUC-JP", "ANSI_X3.4-1968" for
// the C locale ... Texts that cross the library boundary are in this
// character set.
const char* locale_character_set();

// Value of an environment variable, or nullopt when it is absent. With
// ignore_case the name compares without regard to ASCII letter case.
std::optional<std::string_view> env_value(std::string_view name, bool ignore_case = false);

// ---------------------------------------------------------------------------
// Time

struct LocalTime {
  int hour;
  int minute;
  int second;
};

// Local time of day.
LocalTime local_time();

// Sleeps the calling thread.
void sleep_ms(uint32_t milliseconds);

// Monotonic clock in microseconds (benchmarks and timeouts).
int64_t monotonic_us();

// Creates a periodic timer descriptor that becomes readable every period
// (a period of 0 counts as 10 ms). Returns the descriptor or -1.
int timer_create(uint32_t period_ms);

// Consumes the expirations of a timer descriptor; returns how many passed.
uint64_t timer_consume(int timer);

// Stops a timer without losing its schedule: nothing expires (and nothing
// wakes a waiter) until timer_resume, which arms it again so that it next
// expires where it would have had it run on. False for a descriptor that is
// not a running timer of timer_create (at most 16 are paused at once).
bool timer_pause(int timer);

// Arms a paused timer again on its old schedule; expirations that fell in
// the pause are not counted. False when the timer was not paused.
bool timer_resume(int timer);

// Closes a timer descriptor.
void timer_close(int timer);

// Waits until one of the descriptors is readable or the timeout (ms, -1 for
// ever) passes. ready[i] tells which. Returns the number of ready descriptors,
// 0 on timeout, -1 on failure (an interrupting signal counts as 0).
int wait_readable(std::span<const int> descriptors, std::span<bool> ready, int timeout_ms);

// ---------------------------------------------------------------------------
// Host name and address

// Copies this machine's host name with its terminating zero into out.
// False when it does not fit (out is left zero-terminated) or is unavailable.
bool host_name(std::span<char> out);

// Resolves a host name or dotted address to its first IPv4 address (network
// byte order), waiting at most timeout_ms for the resolver, however long its
// name servers take. A bare name that the resolver does not know is tried as
// NAME.local (multicast DNS) in the time left. This machine's own name gives
// a non-loopback interface address where one exists. False (kErrorBadNetPath) when it does
// not resolve in time.
bool host_resolve_ipv4(const char* name, uint32_t* address, int timeout_ms = kHostLookupMaxMs);

// Dotted text of an IPv4 address (network byte order), zero-terminated.
void ipv4_text(uint32_t address, std::span<char, 16> out);

// The broadcast address of an interface's IPv4 address (all in network byte
// order), from its netmask and the broadcast address the interface reports
// (0: none): the reported one, unless it is missing or the address itself
// (an address added without one), else the subnet's; 0 when the subnet has
// none (/31, /32). A broadcast never goes to this machine alone.
uint32_t ipv4_broadcast_of(uint32_t address, uint32_t netmask, uint32_t reported);

// True when a host text names this machine: ".", "localhost", its host name
// (any letter case), a loopback address or one of its interface addresses.
// The machine's addresses come from a cached view that follows changes, so
// the question costs no interface listing.
bool host_is_this_machine(const char* host);

// ---------------------------------------------------------------------------
// Formatting into fixed buffers

// printf-style formatting into out; never writes past it and always
// terminates. Returns the length written, or -1 when the text did not fit
// (out then holds nothing usable).
[[gnu::format(printf, 2, 3)]] int format(std::span<char> out, const char* pattern, ...);

// ---------------------------------------------------------------------------
// Logging (programs only; the library never logs)

// Writes "program: text" to standard error and, where there is one, to the
// system log at priority err; not to the system log when standard error goes
// to the journal already (the line would be stored twice).
void log_error(const char* program, const char* text);

// True when standard error is the journal stream that the service manager
// announced in JOURNAL_STREAM.
bool stderr_is_journal();

// ---------------------------------------------------------------------------
// Service manager

// Sends a state ("READY=1", "STOPPING=1") to the service manager's
// notification socket (NOTIFY_SOCKET). False when there is none or the
// notice could not be sent; a program started otherwise simply goes on.
bool service_notify(const char* state);

}  // namespace plat
