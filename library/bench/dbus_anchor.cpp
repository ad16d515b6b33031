// SPDX-License-Identifier: MIT
#include "dbus_anchor.h"
#include "on_path.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

// Runs a private D-Bus bus and an echo service as child processes, so that a benchmark can make
// blocking calls through them. StartDbusAnchor creates a temporary directory, tries dbus-broker
// and then dbus-daemon, and returns the name of the bus that came up, or nullptr with the reason
// in the note. DbusCalls sends numbered calls over the client connection and checks the echoes;
// StopDbusAnchor ends the children and removes the files. All of it works on one global state, so
// one anchor can exist at a time and the order is start, calls, stop.
constexpr const char* kName = "kx.bench.Echo";
constexpr const char* kPath = "/kx/bench/Echo";
constexpr const char* kInterface = "kx.bench.Echo";
constexpr const char* kMethod = "Echo";
constexpr int kReadyMs = 10000;
constexpr int kCallTimeoutMs = 2000;

// How the bus child failed before it ran the bus; the bus's own failures
// are its exit status.
constexpr int kExitNoNamespace = 125;
constexpr int kExitNoExec = 126;

constexpr const char* kJournal = "/run/systemd/journal/socket";

enum class Bus { kBroker, kDaemon };

// Process-wide, so that the signal handler reaches it.
struct State {
  // An empty string means there is no directory and nothing to remove.
  char dir[64];
  // As large as sun_path, so that ListenSocket can copy the whole array.
  char socket_path[sizeof(sockaddr_un::sun_path)];
  char config_path[128];
  char address[160];
  // Both pids are volatile because the signal handler reads and changes them too; -1 stands for no
  // child.
  volatile pid_t bus;
  volatile pid_t service;
  DBusConnection* client;
  // Runs on across DbusCalls batches: after a first batch of 100 calls, numbered 0 to 99, the next
  // starts at 100.
  dbus_int32_t next;
};
State state{{}, {}, {}, {}, -1, -1, nullptr, 0};

void Note(char* note, std::size_t size, const char* text) { std::snprintf(note, size, "%s", text); }

// Only async-signal-safe calls: it also runs from the signal handler.
void Reap(volatile pid_t* pid, int signal) {
  // The guard matters: kill with -1 would signal every process we may reach, and with 0 our own
  // process group.
  if (*pid <= 0) return;
  ::kill(*pid, signal);
  // Waits again when a signal interrupts the wait. The -1 stored afterwards makes another Reap of
  // the same child do nothing.
  while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  *pid = -1;
}

void RemoveFiles() {
  // The files go before the directory, since rmdir removes only an empty one. A file that is
  // already gone does no harm.
  if (state.dir[0] == '\0') return;
  ::unlink(state.socket_path);
  ::unlink(state.config_path);
  ::rmdir(state.dir);
}

void StopChildren() {
  Reap(&state.service, SIGKILL);
  // The launcher takes the broker with it; dbus-daemon just ends.
  Reap(&state.bus, SIGTERM);
}

// Cleans up, then restores the default action and raises the signal again, so that whoever waits
// for this process sees it end by that signal.
void OnSignal(int signal) {
  StopChildren();
  RemoveFiles();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void CatchSignals(bool on) {
  // Switching off sets the default action, not a handler that was there before.
  for (int s : kSignals) ::signal(s, on ? OnSignal : SIG_DFL);
}

// dbus-broker-launch writes its log to the journal's socket and will not run
// without one. Where there is none, the bus child gets a mount namespace of
// its own with a stand-in socket whose datagrams a grandchild reads and drops.
bool JournalListening() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kJournal);
  // Connecting a datagram socket sends nothing and succeeds only if a live socket is bound at the
  // path; a leftover file is refused.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool WriteFile(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto length = static_cast<ssize_t>(std::strlen(text));
  // The id maps in /proc must be written with a single write, so a short count is a failure and
  // not continued.
  const bool ok = ::write(fd, text, length) == length;
  ::close(fd);
  return ok;
}

bool PrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without the right to, a user namespace that maps us to ourselves.
    const uid_t uid = ::getuid();
    // The ids are read before unshare, because inside the new user namespace they read as the
    // overflow id until the maps are written.
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    char map[64];
    // The fields are the id inside, the id outside and the length of the range: user 1000 gives
    // "1000 1000 1".
    std::snprintf(map, sizeof map, "%u %u 1\n", uid, uid);
    if (!WriteFile("/proc/self/uid_map", map)) return false;
    // Without privileges, the kernel accepts a gid map only after setgroups is denied. The result
    // is not checked because the gid_map write fails if this was needed.
    WriteFile("/proc/self/setgroups", "deny\n");
    std::snprintf(map, sizeof map, "%u %u 1\n", gid, gid);
    if (!WriteFile("/proc/self/gid_map", map)) return false;
  }
  // Private propagation keeps the tmpfs mounted next from showing up in the namespace we came
  // from.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool StandInJournal() {
  if (!PrivateMounts()) return false;
  struct stat st{};
  // Covers as little as possible. Without /run/systemd the tmpfs has to go over /run itself, so
  // that the directories can be made inside it. In the other case the first mkdir finds its
  // directory in place, which is fine.
  const bool has_systemd_dir = ::stat("/run/systemd", &st) == 0 && S_ISDIR(st.st_mode);
  if (::mount("tmpfs", has_systemd_dir ? "/run/systemd" : "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return false;
  }
  ::mkdir("/run/systemd", 0755);
  ::mkdir("/run/systemd/journal", 0755);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kJournal);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  // Taken before the fork: if the parent ends before the death signal is set, the child sees a
  // different parent pid and leaves by itself.
  const pid_t parent = ::getpid();
  const pid_t drain = ::fork();
  if (drain < 0) return false;
  if (drain == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(0);
    static char sink[65536];
    // Reading on keeps the socket's queue from filling up and blocking the launcher's log writes.
    // This process's copy of fd keeps the socket open after the parent closes its own.
    while (::recv(fd, sink, sizeof sink, 0) >= 0 || errno == EINTR) {
    }
    _exit(0);
  }
  ::close(fd);
  return true;
}

// The bus child: takes the listening socket as fd 3, the way socket
// activation hands it over, and becomes the bus.
[[noreturn]] void RunBus(Bus bus, int listen_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (bus == Bus::kBroker && !JournalListening() && !StandInJournal()) _exit(kExitNoNamespace);
  // When the descriptor is already 3, dup2 would change nothing and exec would close it, so the
  // close-on-exec flag is cleared by hand. A real dup2 copy starts without the flag.
  if (listen_fd == 3) {
    ::fcntl(3, F_SETFD, 0);
  } else if (::dup2(listen_fd, 3) != 3) {
    _exit(kExitNoExec);
  }
  char pid[16];
  // The receiver accepts the socket only if LISTEN_PID is its own pid; exec keeps the pid, so ours
  // is right.
  std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
  ::setenv("LISTEN_PID", pid, 1);
  ::setenv("LISTEN_FDS", "1", 1);
  ::unsetenv("LISTEN_FDNAMES");
  ::unsetenv("NOTIFY_SOCKET");
  // The launcher connects to the bus it serves as a client of its own.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", state.address, 1);
  char config_option[160];
  std::snprintf(config_option, sizeof config_option, "--config-file=%s", state.config_path);
  if (bus == Bus::kBroker) {
    ::execlp("dbus-broker-launch", "dbus-broker-launch", "--scope", "user", config_option, nullptr);
  } else {
    ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", "--nosyslog", config_option, nullptr);
  }
  // Reached only when exec failed. _exit skips the exit handlers and stdio buffers inherited from
  // the parent.
  _exit(kExitNoExec);
}

// The service child: owns the name and says so on ready_fd (or why not),
// then answers Echo with its argument until the bus goes away.
[[noreturn]] void RunService(int ready_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(state.address, &error);
  // A private connection must be registered with the bus before it can ask for a name.
  // DO_NOT_QUEUE makes a taken name fail at once instead of waiting for its owner to leave.
  if (!connection || !dbus_bus_register(connection, &error) ||
      dbus_bus_request_name(connection, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
          DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    char why[256];
    const int length = std::snprintf(why, sizeof why, "the D-Bus service cannot own %s: %s", kName,
                                     dbus_error_is_set(&error) ? error.message : "the name is taken");
    // snprintf returns the length before cutting, so it is limited to the 255 bytes that are
    // really there. The terminator is not sent, because a lone zero byte means ready.
    if (::write(ready_fd, why, std::min<std::size_t>(length, sizeof why - 1)) < 0) _exit(1);
    _exit(1);
  }
  // The one byte is the terminator of the empty literal, the zero that AwaitReady looks for.
  if (::write(ready_fd, "", 1) != 1) _exit(1);
  ::close(ready_fd);
  // Blocks until there is traffic and returns false once the connection is lost, which ends the
  // service. One read can bring several messages, so the inner loop empties the queue first.
  while (dbus_connection_read_write(connection, -1)) {
    while (DBusMessage* call = dbus_connection_pop_message(connection)) {
      dbus_int32_t value = 0;
      // Other messages, such as the bus's own signals, are released without an answer.
      if (dbus_message_is_method_call(call, kInterface, kMethod) &&
          dbus_message_get_args(call, nullptr, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID)) {
        DBusMessage* reply = dbus_message_new_method_return(call);
        if (reply && dbus_message_append_args(reply, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID)) {
          dbus_connection_send(connection, reply, nullptr);
          dbus_connection_flush(connection);
        }
        if (reply) dbus_message_unref(reply);
      }
      dbus_message_unref(call);
    }
  }
  _exit(0);
}

// Why a child that ended did so, for the note.
void DescribeEnd(const char* what, int status, char* note, std::size_t size) {
  // The two reserved statuses are tested before the general case: 126 reads as "could not be
  // started", while 1 reads as "exited with status 1".
  if (WIFEXITED(status) && WEXITSTATUS(status) == kExitNoNamespace) {
    std::snprintf(note, size, "%s needs a log socket and no mount namespace could be made for a stand-in", what);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kExitNoExec) {
    std::snprintf(note, size, "%s could not be started", what);
  } else if (WIFEXITED(status)) {
    std::snprintf(note, size, "%s exited with status %d", what, WEXITSTATUS(status));
  } else {
    std::snprintf(note, size, "%s ended by signal %d", what, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
}

bool WriteConfig() {
  FILE* file = std::fopen(state.config_path, "we");
  if (!file) return false;
  // Socket activation: both take the listening socket from fd 3.
  std::fprintf(file,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>systemd:</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
  // The short text is still in the stdio buffer here, so a full disk shows up in the result of
  // fclose.
  return std::fclose(file) == 0;
}

int ListenSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, state.socket_path, sizeof address.sun_path);
  // The socket listens before any child exists, so a client that connects before the bus runs
  // waits in the backlog instead of being refused.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the service owns its name (a zero byte on ready_fd, else the
// reason), or the bus or the service ends.
bool AwaitReady(const char* bus_program, int ready_fd, char* note, std::size_t size) {
  pollfd ready{ready_fd, POLLIN, 0};
  // At most 200 rounds, each waiting up to 50 ms for the pipe before looking at both children.
  for (int waited = 0; waited < kReadyMs; waited += 50) {
    if (::poll(&ready, 1, 50) == 1) {
      // Leaves one byte free for the terminator put behind a reason.
      const ssize_t got = ::read(ready_fd, note, size - 1);
      if (got == 1 && note[0] == '\0') return true;
      if (got > 0) {
        note[got] = '\0';
        // The bus ending first is the cause; the service only lost it.
        int status = 0;
        if (::waitpid(state.bus, &status, WNOHANG) == state.bus) {
          // The child is already reaped and its pid may be reused, so StopChildren must not signal
          // it.
          state.bus = -1;
          DescribeEnd(bus_program, status, note, size);
        }
        return false;
      }
    }
    int status = 0;
    // The bus is looked at before the service, since a dead bus takes the service down with it.
    if (::waitpid(state.bus, &status, WNOHANG) == state.bus) {
      state.bus = -1;
      DescribeEnd(bus_program, status, note, size);
      return false;
    }
    if (::waitpid(state.service, &status, WNOHANG) == state.service) {
      state.service = -1;
      DescribeEnd("the D-Bus service", status, note, size);
      return false;
    }
  }
  std::snprintf(note, size, "%s did not answer within %d s", bus_program, kReadyMs / 1000);
  return false;
}

bool StartOn(Bus bus, char* note, std::size_t size) {
  const char* program = bus == Bus::kBroker ? "dbus-broker-launch" : "dbus-daemon";
  const int listen_fd = ListenSocket();
  if (listen_fd < 0) {
    std::snprintf(note, size, "no socket for the bus at %s: %s", state.socket_path, std::strerror(errno));
    return false;
  }
  std::fflush(nullptr);  // nothing buffered is written twice by a child
  state.bus = ::fork();
  if (state.bus == 0) RunBus(bus, listen_fd);
  ::close(listen_fd);
  int ready[2];
  // The pipe is made after the bus is forked, so neither the bus nor its log reader holds a write
  // end that would hide the service's end of file.
  if (state.bus < 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
    Note(note, size, "fork or pipe failed");
    StopChildren();
    return false;
  }
  state.service = ::fork();
  if (state.service == 0) {
    ::close(ready[0]);
    RunService(ready[1]);
  }
  ::close(ready[1]);
  const bool up = state.service > 0 && AwaitReady(program, ready[0], note, size);
  ::close(ready[0]);
  DBusError error;
  dbus_error_init(&error);
  if (up) {
    state.client = dbus_connection_open_private(state.address, &error);
    if (state.client && dbus_bus_register(state.client, &error)) return true;
    std::snprintf(note, size, "the client cannot connect: %s", dbus_error_is_set(&error) ? error.message : "?");
    dbus_error_free(&error);
  }
  // libdbus wants a private connection closed before its last reference is dropped.
  if (state.client) {
    dbus_connection_close(state.client);
    dbus_connection_unref(state.client);
    state.client = nullptr;
  }
  StopChildren();
  ::unlink(state.socket_path);
  return false;
}

}  // namespace

const char* StartDbusAnchor(char* note, std::size_t note_size) {
  note[0] = '\0';
  const bool broker = OnPath("dbus-broker-launch");
  const bool daemon = OnPath("dbus-daemon");
  if (!broker && !daemon) {
    Note(note, note_size, "neither dbus-broker nor dbus-daemon is installed");
    return nullptr;
  }
  std::snprintf(state.dir, sizeof state.dir, "/tmp/signal_bench.XXXXXX");
  if (!::mkdtemp(state.dir)) {
    std::snprintf(note, note_size, "no temporary directory: %s", std::strerror(errno));
    // Marks that there is no directory, so that a later cleanup leaves the file system alone.
    state.dir[0] = '\0';
    return nullptr;
  }
  std::snprintf(state.socket_path, sizeof state.socket_path, "%s/bus", state.dir);
  std::snprintf(state.config_path, sizeof state.config_path, "%s/bus.conf", state.dir);
  std::snprintf(state.address, sizeof state.address, "unix:path=%s", state.socket_path);
  // The handler removes files by these paths, so it is installed once they are complete and before
  // the first child starts.
  CatchSignals(true);
  if (!WriteConfig()) {
    std::snprintf(note, note_size, "cannot write %s: %s", state.config_path, std::strerror(errno));
  } else if (broker && StartOn(Bus::kBroker, note, note_size)) {
    return "dbus-broker";
  } else if (daemon) {
    char why[256];
    if (broker) {
      // The reason is copied because the next StartOn may overwrite the note.
      std::snprintf(why, sizeof why, "dbus-broker could not run here (%s)", note);
    } else {
      Note(why, sizeof why, "dbus-broker is not installed");
    }
    if (StartOn(Bus::kDaemon, note, note_size)) {
      // A note can therefore come with success too: it then says why the preferred bus is not the
      // one in use.
      Note(note, note_size, why);
      return "dbus-daemon";
    }
  }
  // Reached when no bus came up; removes the files and takes the signal handlers out again.
  StopDbusAnchor();
  return nullptr;
}

bool DbusCalls(int count) {
  for (int i = 0; i < count; ++i) {
    DBusMessage* call = dbus_message_new_method_call(kName, kPath, kInterface, kMethod);
    const dbus_int32_t sent = state.next++;
    if (!call || !dbus_message_append_args(call, DBUS_TYPE_INT32, &sent, DBUS_TYPE_INVALID)) return false;
    DBusError error;
    dbus_error_init(&error);
    // One call at a time, each waiting at most 2000 ms for its reply. Our reference to the call is
    // dropped right after, whatever the outcome.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(state.client, call, kCallTimeoutMs, &error);
    dbus_message_unref(call);
    dbus_int32_t answer = -1;
    const bool ok = reply && dbus_message_get_args(reply, &error, DBUS_TYPE_INT32, &answer, DBUS_TYPE_INVALID) &&
                    answer == sent;
    if (reply) dbus_message_unref(reply);
    if (!ok) {
      // The error is set when the call or the reading of its argument failed; if it is not, the
      // echo had a different number.
      std::fprintf(stderr, "signal_bench: D-Bus call failed: %s\n",
                   dbus_error_is_set(&error) ? error.message : "wrong answer");
      dbus_error_free(&error);
      return false;
    }
  }
  return true;
}

// Each step skips what is not there, so it also serves a start that got only part of the way, and
// a second call does nothing more.
void StopDbusAnchor() {
  if (state.client) {
    dbus_connection_close(state.client);
    dbus_connection_unref(state.client);
    state.client = nullptr;
  }
  StopChildren();
  RemoveFiles();
  // The handlers stay until the children and files are gone, so a signal during the cleanup still
  // finishes it.
  CatchSignals(false);
  state.dir[0] = '\0';
}

}  // namespace bench
