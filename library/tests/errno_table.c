/* SPDX-License-Identifier: MIT */
/* errno_table: the causes of docs/library.md's table, as an application
 * meets them through the public headers alone. Every call runs with errno
 * set to a mark first: a success must leave the mark, a failure must set
 * the documented cause.
 *
 *   errno_table main     every row that the build's relay serves
 *   errno_table missing  KXInit without a relay program       ENOENT
 *   errno_table exits    KXInit whose relay ends at once      ECHILD
 *   errno_table slow     KXInit whose relay is never ready    ETIMEDOUT
 *   errno_table noexec   KXInit whose relay is not executable EACCES
 *
 * Exit status 0 when every row holds. */
#define _GNU_SOURCE
#include <kxcall.h>
#include <kxwin.h>

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
  MARK = 4242, /* errno before every call; a success leaves it */
  ANY = -1,    /* a step of the test itself, not a call of the library */
  INTERVAL = 20,
  OPEN = 41,         /* opened here and used throughout */
  ELSEWHERE = 42,    /* open in another process */
  FAKE = 43,         /* a window with the relay's title that answers 7 */
  NEVER = 44,        /* never opened */
  KILLED = 45,       /* its relay is killed */
  STOPPED = 46,      /* its relay is stopped and resumed */
  FULL = 47,         /* its relay is stopped while its inbox fills */
  ENDED = 48,        /* its relay ends by itself */
  LONG = 49,         /* opened with the longest interval */
  WAIT_MS = 5000,
  BOUND_MS = 3500 /* the 2 s bound of a signal, and room for a busy machine */
};

static int failures = 0;

static void check(const char* row, int32_t got, int got_errno, int32_t want, int want_errno) {
  if (got == want && (got_errno == want_errno || want_errno == ANY)) return;
  fprintf(stderr, "FAIL %s: got %d errno %d (%s), want %d errno %d (%s)\n", row, (int)got,
          got_errno, got_errno == MARK ? "untouched" : strerror(got_errno), (int)want,
          want_errno, want_errno == MARK ? "untouched" : strerror(want_errno));
  ++failures;
}

/* One row: the call, its result and errno (MARK: untouched). */
#define ROW(row, call, want, want_errno)               \
  do {                                                 \
    errno = MARK;                                      \
    const int32_t got_ = (call);                       \
    const int errno_ = errno;                          \
    check(row, got_, errno_, (want), (want_errno));    \
  } while (0)

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* The relay of a channel as a process descriptor (KXWinOwnerDescriptor of
 * its window), waiting for the window to appear. */
static int relay_of(int channel) {
  char title[16];
  snprintf(title, sizeof title, "PelmW%03d", channel);
  for (int i = 0; i < 500; ++i) {
    const int32_t window = KXWinFind(title);
    if (window != 0) return KXWinOwnerDescriptor(window);
    usleep(10000);
  }
  return -1;
}

/* 1 once no window carries a title (a relay that took SIGNAL_TERMINATE is
 * on its way out). */
static int window_gone(const char* title) {
  for (int i = 0; i < 500; ++i) {
    if (KXWinFind(title) == 0) return 1;
    usleep(10000);
  }
  return 0;
}

static void signal_process(int process, int signo) {
  syscall(SYS_pidfd_send_signal, process, signo, NULL, 0);
}

static int ended(int process, int timeout_ms) {
  struct pollfd readable = {.fd = process, .events = POLLIN, .revents = 0};
  return poll(&readable, 1, timeout_ms) == 1;
}

/* Waits for the next notification of a channel at window; 0 on timeout. */
static int notified(int32_t window, int channel, int32_t* x, int32_t* y) {
  struct pollfd readable = {.fd = KXWinDescriptor(window), .events = POLLIN, .revents = 0};
  const long deadline = now_ms() + WAIT_MS;
  while (now_ms() < deadline) {
    while (KXWinTakeNotification(window, x, y) == 1) {
      if (*y / *x == channel) return 1;
    }
    poll(&readable, 1, 100);
  }
  return 0;
}

/* A receive of the next message of a channel: takes its notifications and
 * acknowledges each (KXConvID) until the receive finds a message. A relay
 * repeats a notification until it is acknowledged, so a repeat of one
 * already read may come first: the receive then finds nothing (0). */
#define RECEIVE_ROW(row, window, channel, call, want, want_errno)       \
  do {                                                                  \
    int32_t got_ = 0;                                                   \
    int errno_ = MARK;                                                  \
    for (int i = 0; i < 20 && got_ == 0; ++i) {                         \
      int32_t x_ = 0, y_ = 0;                                           \
      if (!notified((window), (channel), &x_, &y_)) break;              \
      ROW("KXConvID", KXConvID(x_, y_), (channel), MARK);               \
      errno = MARK;                                                     \
      got_ = (call);                                                    \
      errno_ = errno;                                                   \
    }                                                                   \
    check(row, got_, errno_, (want), (want_errno));                     \
  } while (0)

/* A child that holds a channel of its own until the pipe closes. */
static pid_t hold_channel_elsewhere(void) {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    const int32_t window = KXWinCreate("errno-table-elsewhere");
    const char answer = window != 0 && KXInit(ELSEWHERE, window, INTERVAL) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    char c;
    (void)!read(hold[0], &c, 1);
    KXEnd(ELSEWHERE);
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char answer = 'n';
  (void)!read(ready[0], &answer, 1);
  close(ready[0]);
  if (answer != 'y') {
    fprintf(stderr, "FAIL another process could not open channel %d\n", ELSEWHERE);
    ++failures;
  }
  return child; /* hold[1] stays open until this process closes it at exit */
}

/* A child that owns a window with the relay title of FAKE and answers 7 to
 * everything sent to it: a window that is no relay. */
static pid_t fake_relay_window(void) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    char title[16];
    snprintf(title, sizeof title, "PelmW%03d", FAKE);
    const int32_t window = KXWinCreate(title);
    (void)!write(ready[1], window != 0 ? "y" : "n", 1);
    struct pollfd readable = {.fd = KXWinDescriptor(window), .events = POLLIN, .revents = 0};
    for (;;) {
      poll(&readable, 1, -1);
      KXWinMessage m;
      while (KXWinTake(window, &m) == 1)
        if (m.sent) KXWinReply(window, &m, 7);
    }
  }
  close(ready[1]);
  char answer = 'n';
  (void)!read(ready[0], &answer, 1);
  close(ready[0]);
  return answer == 'y' ? child : -1;
}

static void arguments(int32_t window) {
  static char large[60002];
  memset(large, 'a', sizeof large - 1);
  char long_host[109];
  memset(long_host, 'h', 108);
  long_host[108] = '\0';
  char buffer[16];
  char info[KX_RECVINFO_SIZE];

  ROW("KXInit channel 0", KXInit(0, window, INTERVAL), -1, EINVAL);
  ROW("KXInit channel 256", KXInit(256, window, INTERVAL), -1, EINVAL);
  ROW("KXInit window 0", KXInit(OPEN, 0, INTERVAL), -1, EINVAL);
  ROW("KXInit no such window", KXInit(OPEN, 12345, INTERVAL), -1, EINVAL);
  ROW("no relay for no window", KXWinFind("PelmW041"), 0, ANY);
  ROW("KXInit interval -1", KXInit(OPEN, window, -1), -1, EINVAL);
  ROW("KXInit interval INT_MIN", KXInit(OPEN, window, INT_MIN), -1, EINVAL);
  ROW("no relay for a negative interval", KXWinFind("PelmW041"), 0, ANY);
  ROW("KXEnd channel 0", KXEnd(0), -1, EINVAL);
  ROW("KXEnd channel 256", KXEnd(256), -1, EINVAL);

  ROW("KXSendData channel 0", KXSendData(NULL, 0, "x", 0), -1, EINVAL);
  ROW("KXSendData channel 256", KXSendData(NULL, 256, "x", 0), -1, EINVAL);
  ROW("KXSendData negative length", KXSendData(NULL, OPEN, "x", -1), -1, EINVAL);
  ROW("KXSendData NULL data", KXSendData(NULL, OPEN, NULL, 0), -1, EINVAL);
  ROW("KXSendData host too long", KXSendData(long_host, OPEN, "x", 0), -1, EINVAL);
  long start = now_ms();
  ROW("KXSendData empty host", KXSendData("", OPEN, "x", 0), -1, EINVAL);
  ROW("KXSendDataSync empty host", KXSendDataSync("", OPEN, "x", 0, 100), -1, EINVAL);
  ROW("empty host refused at once", now_ms() - start < BOUND_MS / 10, 1, ANY);
  ROW("KXSendData 60001 bytes", KXSendData(NULL, OPEN, large, 60001), -1, EMSGSIZE);
  ROW("KXSendData text of 60001", KXSendData(NULL, OPEN, large, 0), -1, EMSGSIZE);
  ROW("KXSendData 321 bytes away", KXSendData("ALPHA", OPEN, large, 321), -1, EMSGSIZE);
  ROW("KXSendDataSync channel 0", KXSendDataSync(NULL, 0, "x", 0, 100), -1, EINVAL);
  ROW("KXSendDataSync NULL data", KXSendDataSync(NULL, OPEN, NULL, 0, 100), -1, EINVAL);
  ROW("KXSendDataSync 60001 bytes", KXSendDataSync(NULL, OPEN, large, 60001, 100), -1, EMSGSIZE);

  ROW("KXConvID x 0", KXConvID(0, -10), -1, EINVAL);
  ROW("KXConvID y 0", KXConvID(-10, 0), -1, EINVAL);
  ROW("KXConvID x positive", KXConvID(10, -10), -1, EINVAL);

  ROW("KXRecvData NULL buffer", KXRecvData(OPEN, NULL, 16, " "), -1, EINVAL);
  ROW("KXRecvData NULL fill", KXRecvData(OPEN, buffer, 16, NULL), -1, EINVAL);
  ROW("KXRecvData channel 0", KXRecvData(0, buffer, 16, " "), -1, EINVAL);
  ROW("KXRecvData channel 256", KXRecvData(256, buffer, 16, " "), -1, EINVAL);
  ROW("KXRecvData not open", KXRecvData(NEVER, buffer, 16, " "), -1, EBADF);
  ROW("KXRecvDataInfo NULL record", KXRecvDataInfo(OPEN, buffer, 16, " ", NULL), -1, EINVAL);
  ROW("KXRecvDataInfo not open", KXRecvDataInfo(NEVER, buffer, 16, " ", info), -1, EBADF);
}

static void nobody_there(void) {
  ROW("KXSendData no relay", KXSendData(NULL, NEVER, "x", 0), -1, ENOENT);
  ROW("KXSendDataSync no relay", KXSendDataSync(NULL, NEVER, "x", 0, 100), -1, ENOENT);
  ROW("KXSendData host unknown", KXSendData("no-such-host.invalid", OPEN, "x", 0), -1,
      EHOSTUNREACH);
  ROW("KXConvID no relay", KXConvID(-10, -10 * NEVER), NEVER, ESRCH);
  ROW("KXEnd no relay", KXEnd(NEVER), -1, ESRCH);
}

static void open_channel(int32_t window) {
  char buffer[16];
  char info[KX_RECVINFO_SIZE];
  ROW("KXInit", KXInit(OPEN, window, INTERVAL), 0, MARK);
  ROW("KXInit open here", KXInit(OPEN, window, INTERVAL), -1, EEXIST);
  ROW("KXInit open elsewhere", KXInit(ELSEWHERE, window, INTERVAL), -1, EADDRINUSE);
  ROW("KXRecvData nothing waits", KXRecvData(OPEN, buffer, 16, " "), 0, MARK);

  ROW("KXSendData", KXSendData(NULL, OPEN, "hello", 0), 0, MARK);
  RECEIVE_ROW("KXRecvData", window, OPEN, KXRecvData(OPEN, buffer, 16, " "), 5, MARK);

  ROW("KXSendDataSync", KXSendDataSync(NULL, OPEN, "hello", 0, -1), 0, MARK);
  RECEIVE_ROW("KXRecvDataInfo", window, OPEN, KXRecvDataInfo(OPEN, buffer, 16, " ", info), 5,
              MARK);

  /* A negative length is refused before anything is read: the message
   * waits on for the next receive. */
  ROW("KXRecvData negative length, nothing waits", KXRecvData(OPEN, buffer, -1, " "), -1, EINVAL);
  ROW("KXSendData", KXSendData(NULL, OPEN, "kept", 0), 0, MARK);
  int32_t x = 0, y = 0;
  ROW("notified", notified(window, OPEN, &x, &y), 1, ANY);
  ROW("KXRecvData negative length", KXRecvData(OPEN, buffer, -1, " "), -1, EINVAL);
  ROW("KXRecvDataInfo negative length", KXRecvDataInfo(OPEN, buffer, INT_MIN, " ", info), -1, EINVAL);
  ROW("KXConvID", KXConvID(x, y), OPEN, MARK);
  /* The message waits in the library inbox (a notification that came
   * before it was forwarded brings another). */
  int32_t got = 0;
  int got_errno = MARK;
  for (int i = 0; i < 20 && got == 0; ++i) {
    errno = MARK;
    got = KXRecvData(OPEN, buffer, 16, " ");
    got_errno = errno;
    if (got == 0 && notified(window, OPEN, &x, &y)) KXConvID(x, y);
  }
  check("KXRecvData after the refused ones", got, got_errno, 4, MARK);
  ROW("the message kept", memcmp(buffer, "kept", 4), 0, ANY);
}

/* Any interval that is not negative is kept as asked, the longest too. */
static void long_interval(int32_t window) {
  ROW("KXInit interval INT_MAX", KXInit(LONG, window, INT_MAX), 0, MARK);
  ROW("KXEnd interval INT_MAX", KXEnd(LONG), 0, MARK);
  ROW("KXInit interval 0", KXInit(LONG, window, 0), 0, MARK);
  ROW("KXEnd interval 0", KXEnd(LONG), 0, MARK);
}

static void not_a_relay(void) {
  const pid_t fake = fake_relay_window();
  if (fake < 0) {
    fprintf(stderr, "FAIL no window titled like a relay\n");
    ++failures;
    return;
  }
  ROW("KXConvID answered 7", KXConvID(-10, -10 * FAKE), FAKE, EPROTO);
  ROW("KXEnd answered 7", KXEnd(FAKE), -1, EPROTO);
  kill(fake, SIGKILL);
  waitpid(fake, NULL, 0);
}

static void killed_relay(int32_t window) {
  char buffer[16];
  int32_t x = 0, y = 0;
  ROW("KXInit", KXInit(KILLED, window, INTERVAL), 0, MARK);
  const int relay = relay_of(KILLED);
  ROW("relay descriptor", relay >= 0, 1, ANY);
  ROW("KXSendData", KXSendData(NULL, KILLED, "hello", 0), 0, MARK);
  ROW("notified", notified(window, KILLED, &x, &y), 1, ANY);
  ROW("KXConvID", KXConvID(x, y), KILLED, MARK);
  signal_process(relay, SIGKILL);
  ROW("relay descriptor readable", ended(relay, WAIT_MS), 1, ANY);
  close(relay);
  /* The library starts another relay on the same queue: the read is
   * acknowledged to it, and nothing of the channel's use changes. */
  ROW("KXRecvData relay killed", KXRecvData(KILLED, buffer, 16, " "), 5, MARK);
  const int successor = relay_of(KILLED);
  ROW("successor descriptor", successor >= 0, 1, ANY);
  ROW("KXSendData to the successor", KXSendData(NULL, KILLED, "again", 0), 0, MARK);
  ROW("notified by the successor", notified(window, KILLED, &x, &y), 1, ANY);
  ROW("KXConvID successor", KXConvID(x, y), KILLED, MARK);
  /* Killed once more and ended at once: the dying relay never takes the
   * signal; the one started in its place does, and has ended on return. */
  signal_process(successor, SIGKILL);
  ROW("KXEnd right after the kill", KXEnd(KILLED), 0, MARK);
  ROW("successor ended", ended(successor, 0), 1, ANY);
  ROW("no relay left", KXWinFind("PelmW045"), 0, ANY);
  close(successor);
}

/* A relay that ends by itself (SIGNAL_TERMINATE from elsewhere, as its
 * dialog's button ends it) is not replaced: the channel is gone. */
static void ended_relay(int32_t window) {
  char buffer[16];
  int32_t x = 0, y = 0, answer = 0;
  ROW("KXInit", KXInit(ENDED, window, INTERVAL), 0, MARK);
  const int relay = relay_of(ENDED);
  ROW("KXSendData", KXSendData(NULL, ENDED, "hello", 0), 0, MARK);
  ROW("notified", notified(window, ENDED, &x, &y), 1, ANY);
  const int32_t terminate = (int32_t)(((uint32_t)(uint16_t)-1000 << 16) | (uint16_t)-10);
  ROW("told to end", KXWinSend(KXWinFind("PelmW048"), KXWIN_RBUTTONUP, 0, terminate, &answer), 0, ANY);
  ROW("relay ended", ended(relay, WAIT_MS), 1, ANY);
  close(relay);
  ROW("KXConvID relay gone", KXConvID(x, y), ENDED, ESRCH);
  ROW("KXRecvData relay gone", KXRecvData(ENDED, buffer, 16, " "), -1, ESRCH);
  ROW("KXEnd relay gone", KXEnd(ENDED), -1, ESRCH);
  ROW("KXInit after", KXInit(ENDED, window, INTERVAL), 0, MARK);
  ROW("KXEnd", KXEnd(ENDED), 0, MARK);
}

struct end_call {
  int32_t channel;
  int32_t result;
  int result_errno;
};

static void* end_in_thread(void* argument) {
  struct end_call* call = argument;
  errno = MARK;
  call->result = KXEnd(call->channel);
  call->result_errno = errno;
  return NULL;
}

static void stopped_relay(int32_t window) {
  char buffer[16];
  int32_t x = 0, y = 0;
  ROW("KXInit", KXInit(STOPPED, window, INTERVAL), 0, MARK);
  const int relay = relay_of(STOPPED);
  ROW("KXSendData", KXSendData(NULL, STOPPED, "hello", 0), 0, MARK);
  ROW("notified", notified(window, STOPPED, &x, &y), 1, ANY);

  signal_process(relay, SIGSTOP);
  long start = now_ms();
  ROW("KXConvID relay stopped", KXConvID(x, y), STOPPED, ETIMEDOUT);
  ROW("KXConvID within the bound", now_ms() - start < BOUND_MS, 1, ANY);
  start = now_ms();
  ROW("KXRecvData relay stopped", KXRecvData(STOPPED, buffer, 16, " "), -1, ETIMEDOUT);
  ROW("KXRecvData within the bound", now_ms() - start < BOUND_MS, 1, ANY);
  signal_process(relay, SIGCONT);

  ROW("KXSendData after", KXSendData(NULL, STOPPED, "again", 0), 0, MARK);
  RECEIVE_ROW("KXRecvData after", window, STOPPED, KXRecvData(STOPPED, buffer, 16, " "), 5, MARK);
  ROW("the message after", memcmp(buffer, "again", 5), 0, ANY);

  /* A KXEnd that timed out reaches the relay once it runs again. While it
   * waits in another thread, the channel is busy for this one. */
  signal_process(relay, SIGSTOP);
  start = now_ms();
  struct end_call ending = {STOPPED, 0, MARK};
  pthread_t thread;
  if (pthread_create(&thread, NULL, end_in_thread, &ending) != 0) {
    fprintf(stderr, "FAIL no thread\n");
    ++failures;
    return;
  }
  int32_t busy = 0;
  int busy_errno = EEXIST;
  while (busy_errno == EEXIST && now_ms() - start < BOUND_MS) {
    sched_yield();
    errno = MARK;
    busy = KXInit(STOPPED, window, INTERVAL);
    busy_errno = errno;
  }
  check("KXInit while KXEnd runs", busy, busy_errno, -1, EBUSY);
  ROW("KXEnd while KXEnd runs", KXEnd(STOPPED), -1, EBUSY);
  pthread_join(thread, NULL);
  check("KXEnd relay stopped", ending.result, ending.result_errno, -1, ETIMEDOUT);
  ROW("KXEnd within the bound", now_ms() - start < BOUND_MS, 1, ANY);
  signal_process(relay, SIGCONT);
  ROW("relay ends once resumed", ended(relay, WAIT_MS), 1, ANY);
  close(relay);
  ROW("KXEnd after", KXEnd(STOPPED), -1, ESRCH);
}

static void full_inbox(int32_t window) {
  ROW("KXInit", KXInit(FULL, window, INTERVAL), 0, MARK);
  const int relay = relay_of(FULL);
  signal_process(relay, SIGSTOP);
  int32_t sent = 0;
  int cause = 0;
  for (int i = 0; i < 200000; ++i) {
    errno = MARK;
    sent = KXSendData(NULL, FULL, "x", 0);
    cause = errno;
    if (sent != 0) break;
  }
  check("KXSendData queue full", sent, cause, -1, EAGAIN);
  signal_process(relay, SIGKILL);
  ended(relay, WAIT_MS);
  close(relay);
  /* Its successor takes the full queue over, and the signal. */
  ROW("KXEnd relay killed", KXEnd(FULL), 0, MARK);
}

static int run_main(void) {
  const pid_t elsewhere = hold_channel_elsewhere();
  const int32_t window = KXWinCreate("errno-table");
  if (window == 0) return 2;
  arguments(window);
  nobody_there();
  open_channel(window);
  long_interval(window);
  not_a_relay();
  killed_relay(window);
  ended_relay(window);
  stopped_relay(window);
  full_inbox(window);
  errno = MARK;
  KXEndAll();
  check("KXEndAll", 0, errno, 0, MARK);
  ROW("KXEndAll ended the relay", window_gone("PelmW041"), 1, ANY);
  KXWinDestroy(window);
  (void)elsewhere;
  return failures == 0 ? 0 : 1;
}

/* KXInit whose relay program is missing, ends or is never ready. */
static int run_opening(int want_errno) {
  const int32_t window = KXWinCreate("errno-table-opening");
  if (window == 0) return 2;
  ROW("KXInit relay fails", KXInit(OPEN, window, INTERVAL), -1, want_errno);
  ROW("no relay window left", KXWinFind("PelmW041"), 0, ANY);
  KXWinDestroy(window);
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const char* mode = argc == 2 ? argv[1] : "";
  if (strcmp(mode, "main") == 0) return run_main();
  if (strcmp(mode, "missing") == 0) return run_opening(ENOENT);
  if (strcmp(mode, "exits") == 0) return run_opening(ECHILD);
  if (strcmp(mode, "slow") == 0) return run_opening(ETIMEDOUT);
  if (strcmp(mode, "noexec") == 0) return run_opening(EACCES);
  fprintf(stderr, "usage: %s main|missing|exits|slow|noexec\n", argv[0]);
  return 2;
}
