// SPDX-License-Identifier: MIT
// Starting programs detached, and finding the binary this code lives in.
#include "platform.h"
#include "platform_internal.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <mutex>
#include <unistd.h>

extern char** environ;

namespace plat {
namespace {

constexpr std::size_t kPathMax = PATH_MAX;
constexpr int32_t kStarted = 33;  // any value of 32 or more means "started"
// Callers take 31 and more for "started", so no failure may report 31 (the
// general failure number); 0 stands for "out of resources" instead.
constexpr int32_t kStartFailed = 0;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What a look for a program found at a path.
enum class Found { kNone, kNotExecutable, kExecutable };

Found program_file(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return Found::kNone;
  return access(path, X_OK) == 0 ? Found::kExecutable : Found::kNotExecutable;
}


// "KX.EXE" and "kx.exe" are the Linux program "kx". Only the file name is
// mapped; directories in front of it stay as they are.
bool linux_program_name(std::string_view word, std::span<char> out) {
  if (word.size() >= 4 && strncasecmp(word.data() + word.size() - 4, ".exe", 4) == 0)
    word.remove_suffix(4);
  if (word.size() + 1 > out.size()) return false;
  const std::size_t file_start = word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1;
  for (std::size_t i = 0; i < word.size(); ++i) {
    out[i] = i >= file_start ? detail::AsciiLower(word[i]) : word[i];
  }
  out[word.size()] = '\0';
  return true;
}

// True when directory holds the program; *unexecutable is set when it holds
// a file of that name that may not be executed.
bool find_in(std::string_view directory, const char* name, std::span<char> out, bool* unexecutable) {
  if (directory.empty()) return false;
  if (format(out, "%.*s/%s", static_cast<int>(directory.size()), directory.data(), name) < 0)
    return false;
  const Found found = program_file(out.data());
  if (found == Found::kNotExecutable) *unexecutable = true;
  return found == Found::kExecutable;
}

// Where the build installs helper programs such as the relay: a path relative
// to the library's directory (so that a staged or moved install finds its own
// helpers) and the absolute directory configured for the install.
#if !defined(KX_HELPER_DIR) || !defined(KX_HELPER_DIR_FROM_LIBRARY) || !defined(KX_HELPER_DIR_FROM_PLATFORM)
#error "the build defines KX_HELPER_DIR, KX_HELPER_DIR_FROM_LIBRARY and KX_HELPER_DIR_FROM_PLATFORM"
#endif

// A bare name is looked up beside the caller's binary (the build tree, where
// programs and libraries share one directory; an application that ships the
// library and its relay side by side), in the helper directory of the
// install, and then only in the absolute entries of PATH. Empty or relative
// PATH entries name the working directory or something below it; a program
// planted there must never run with the caller's rights. 0 found, else 2
// (nothing of that name) or 5 (only files that may not be executed).
int32_t find_program(const char* name, std::span<char> out, const void* beside) {
  bool unexecutable = false;
  const auto not_found = [&] { return unexecutable ? kErrorAccessDenied : kErrorFileNotFound; };
  if (std::strchr(name, '/')) {
    if (format(out, "%s", name) < 0) return kErrorFileNotFound;
    const Found found = program_file(out.data());
    return found == Found::kExecutable ? 0 : found == Found::kNotExecutable ? kErrorAccessDenied : kErrorFileNotFound;
  }
  std::array<char, kPathMax> caller{};
  const bool from_caller = beside != nullptr && binary_directory_of(beside, caller);
  std::string_view own = from_caller ? std::string_view(caller.data()) : own_binary_directory();
  // The helper directory as the install places it from a public library,
  // or from the platform's private directory.
  const char* helper_from_own = from_caller ? KX_HELPER_DIR_FROM_LIBRARY : KX_HELPER_DIR_FROM_PLATFORM;
  if (!own.empty()) {
    std::array<char, kPathMax> helper{};
    if (find_in(own, name, out, &unexecutable)) return 0;
    if (format(helper, "%.*s/%s", static_cast<int>(own.size()), own.data(), helper_from_own) >= 0 &&
        find_in(helper.data(), name, out, &unexecutable))
      return 0;
  }
  if (find_in(KX_HELPER_DIR, name, out, &unexecutable)) return 0;
  auto path = env_value("PATH");
  std::string_view dirs = path ? *path : std::string_view("/usr/local/bin:/usr/bin:/bin");
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.starts_with('/') && find_in(dir, name, out, &unexecutable)) return 0;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return not_found();
}

int32_t start_error(int err) {
  const int32_t code = detail::error_from_errno(err);
  const bool own_number = code == kErrorFileNotFound || code == kErrorAccessDenied || code == kErrorNotEnoughMemory;
  return own_number ? code : kStartFailed;
}

// What the children tell the starter through the report pipe.
struct Report {
  int32_t kind;
  int32_t value;
};
constexpr int32_t kReportPid = 1;        // the program's process id, from the first child
constexpr int32_t kReportExecError = 2;  // exec failed with this errno

void report(int fd, int32_t kind, int32_t value) {
  const Report record{kind, value};
  ssize_t ignored = write(fd, &record, sizeof record);
  (void)ignored;
}

// Standard output and error of a started program: the file named by
// KX_LOG_FILE when set, else nothing (programs write their log lines to the
// system log as well). Never the starter's own: a pipeline that started the
// application must end when the application does, not when its relays do.
void redirect_output(const char* log_path) {
  int out = -1;
  if (log_path[0] != '\0') out = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0) return;
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
}

// The environment of a program started with passed descriptors: the
// starter's, less any announcement of its own, plus ours. LISTEN_PID holds
// digits that only the program's own process can fill in.
constexpr std::size_t kEnvironmentMax = 4096;
constexpr std::string_view kListenPid = "LISTEN_PID=";
constexpr std::size_t kPidDigits = 10;

struct PassingEnvironment {
  std::array<char*, kEnvironmentMax> entries{};
  std::array<char, 32> fds{};
  std::array<char, kListenPid.size() + kPidDigits + 1> pid{};
  std::array<char, kPassedMax * 17 + 32> names{};
};

bool is_announcement(const char* entry) {
  for (std::string_view name : {"LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES="})
    if (std::strncmp(entry, name.data(), name.size()) == 0) return true;
  return false;
}

bool valid_passed_name(const char* name) {
  const std::size_t length = name == nullptr ? 0 : std::strlen(name);
  if (length == 0 || length > 15) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

bool build_environment(std::span<const PassedDescriptor> passed, PassingEnvironment* out) {
  std::size_t count = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (is_announcement(*entry)) continue;
    if (count + 4 >= out->entries.size()) return false;
    out->entries[count++] = *entry;
  }
  if (format(out->fds, "LISTEN_FDS=%zu", passed.size()) < 0) return false;
  std::copy(kListenPid.begin(), kListenPid.end(), out->pid.begin());
  std::size_t at = static_cast<std::size_t>(format(out->names, "LISTEN_FDNAMES="));
  for (std::size_t i = 0; i < passed.size(); ++i) {
    const int n = format(std::span(out->names).subspan(at), "%s%s", i == 0 ? "" : ":", passed[i].name);
    if (n < 0) return false;
    at += static_cast<std::size_t>(n);
  }
  out->entries[count++] = out->fds.data();
  out->entries[count++] = out->pid.data();
  out->entries[count++] = out->names.data();
  out->entries[count] = nullptr;
  return true;
}

// In the program's process: its own id into LISTEN_PID, async-signal-safe.
void fill_listen_pid(PassingEnvironment& environment) {
  std::array<char, kPidDigits> reversed{};
  std::size_t n = 0;
  for (auto pid = static_cast<unsigned long>(getpid()); n == 0 || pid != 0; pid /= 10)
    reversed[n++] = static_cast<char>('0' + pid % 10);
  for (std::size_t i = 0; i < n; ++i) environment.pid[kListenPid.size() + i] = reversed[n - 1 - i];
  environment.pid[kListenPid.size() + n] = '\0';
}

// Puts the passed descriptors at 3, 4, ... (without close-on-exec), first
// moving them and the report pipe above that range so that none overwrites
// another. Returns the report pipe's new number, or -1.
int place_passed(std::span<const PassedDescriptor> passed, int report_fd) {
  const int first_free = STDERR_FILENO + 1 + static_cast<int>(passed.size());
  std::array<int, kPassedMax> moved{};
  for (std::size_t i = 0; i < passed.size(); ++i) {
    moved[i] = fcntl(passed[i].fd, F_DUPFD_CLOEXEC, first_free);
    if (moved[i] < 0) return -1;
  }
  const int report = fcntl(report_fd, F_DUPFD_CLOEXEC, first_free);
  if (report < 0) return -1;
  for (std::size_t i = 0; i < passed.size(); ++i) {
    if (dup2(moved[i], STDERR_FILENO + 1 + static_cast<int>(i)) < 0) return -1;
  }
  return report;
}

// Runs in the forked children: async-signal-safe calls only.
[[noreturn]] void exec_detached(const char* path, char* const argv[], const char* log_path,
                                int report_fd, std::span<const PassedDescriptor> passed,
                                PassingEnvironment* environment) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaction(s, &dfl, nullptr);
  // A process group of its own, not a session: the terminal's signals go to
  // its foreground group and its hang-up to the session's leader, so neither
  // reaches the program; and it stays in the starter's session, which is the
  // scheduler's group where the kernel groups by session (autogroup). A
  // program in a session of its own is a group of its own there, weighed
  // against the whole session it serves, and on a busy machine it is woken
  // late and on another processor: a library signal took 2-6 times a socket
  // pair's round trip instead of 1.3.
  setpgid(0, 0);
  pid_t grandchild = fork();
  if (grandchild != 0) {
    if (grandchild > 0) report(report_fd, kReportPid, grandchild);
    _exit(grandchild < 0 ? 1 : 0);
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) dup2(devnull, STDIN_FILENO);
  redirect_output(log_path);
  const int first_free = STDERR_FILENO + 1 + static_cast<int>(passed.size());
  if (!passed.empty()) {
    const int placed = place_passed(passed, report_fd);
    if (placed < 0) {
      report(report_fd, kReportExecError, errno);
      _exit(126);
    }
    report_fd = placed;
    fill_listen_pid(*environment);
  }
  // The program outlives its starter: it must not keep the starter's files,
  // sockets or pipes open, whether or not they were opened close-on-exec,
  // but those passed to it. The report pipe stays; exec closes it.
  if (report_fd > first_free) close_range(static_cast<unsigned>(first_free), static_cast<unsigned>(report_fd) - 1, 0);
  close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  execve(path, argv, passed.empty() ? environ : environment->entries.data());
  report(report_fd, kReportExecError, errno);
  _exit(127);
}

}  // namespace

bool binary_directory_of(const void* address, std::span<char> out) {
  Dl_info info{};
  std::array<char, kPathMax> file{};
  bool found = false;
  // A program's own name comes without a directory; /proc/self/exe has it.
  if (dladdr(address, &info) && info.dli_fname && std::strchr(info.dli_fname, '/')) {
    found = realpath(info.dli_fname, file.data()) != nullptr;
  }
  if (!found) {
    ssize_t n = readlink("/proc/self/exe", file.data(), file.size() - 1);
    found = n > 0;
    if (found) file[static_cast<std::size_t>(n)] = '\0';
  }
  if (!found) return false;
  char* slash = std::strrchr(file.data(), '/');
  if (!slash) return false;
  *slash = '\0';
  return format(out, "%s", file[0] ? file.data() : "/") >= 0;
}

std::string_view own_binary_directory() {
  static std::array<char, kPathMax> directory{};
  static bool known = false;
  if (known) return directory.data();
  if (!binary_directory_of(reinterpret_cast<const void*>(&own_binary_directory), directory)) return {};
  known = true;
  return directory.data();
}

std::string_view program_directory() {
  static std::array<char, kPathMax> directory{};
  static bool known = false;
  if (known) return directory.data();
  std::array<char, kPathMax> file{};
  const ssize_t n = readlink("/proc/self/exe", file.data(), file.size() - 1);
  if (n <= 0) return {};
  file[static_cast<std::size_t>(n)] = '\0';
  char* slash = std::strrchr(file.data(), '/');
  if (!slash) return {};
  *slash = '\0';
  format(directory, "%s", file[0] ? file.data() : "/");
  known = true;
  return directory.data();
}

int32_t start_program(const char* command_line, pid_t* started, const void* beside) {
  return start_program_passing(command_line, {}, started, beside);
}

int32_t start_program_passing(const char* command_line, std::span<const PassedDescriptor> passed,
                              pid_t* started, const void* beside) {
  if (started) *started = -1;
  if (passed.size() > kPassedMax) return kStartFailed;
  for (const PassedDescriptor& descriptor : passed)
    if (descriptor.fd < 0 || !valid_passed_name(descriptor.name)) return kStartFailed;
  if (!command_line) return kStartFailed;
  const char* p = command_line;
  while (is_blank(*p)) ++p;
  const char* word = p;
  const char* word_end;
  if (*p == '"') {
    word = ++p;
    while (*p && *p != '"') ++p;
    word_end = p;
    if (*p == '"') ++p;
  } else {
    while (*p && !is_blank(*p)) ++p;
    word_end = p;
  }
  while (is_blank(*p)) ++p;
  if (word_end == word) return kErrorFileNotFound;

  std::array<char, 256> name{};
  if (!linux_program_name(std::string_view(word, static_cast<std::size_t>(word_end - word)), name))
    return kErrorFileNotFound;
  std::array<char, kPathMax> path{};
  if (const int32_t missing = find_program(name.data(), path, beside); missing != 0) return missing;

  // Everything the children need is prepared before fork: they may not allocate.
  std::array<char, 4096> argument{};
  if (format(argument, "%s", p) < 0) return kStartFailed;
  char* argv[] = {name.data(), argument.data(), nullptr};
  std::array<char, kPathMax> log_path{};
  if (auto log = env_value("KX_LOG_FILE"); log && log->size() < log_path.size())
    std::copy(log->begin(), log->end(), log_path.begin());

  // Process-wide: a start is no message path, and its stack stays small.
  static std::mutex environment_mutex;
  static PassingEnvironment environment;
  std::unique_lock environment_lock(environment_mutex, std::defer_lock);
  if (!passed.empty()) {
    environment_lock.lock();
    if (!build_environment(passed, &environment)) return kStartFailed;
  }

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return kStartFailed;
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return kErrorNotEnoughMemory;
  }
  if (child == 0) exec_detached(path.data(), argv, log_path.data(), report[1], passed, &environment);
  close(report[1]);
  int status = 0;
  detail::retry_interrupted([&] { return waitpid(child, &status, 0); });
  // The first child reports the program's process id; the pipe then closes
  // without more data once exec succeeded.
  pid_t program = -1;
  int exec_errno = 0;
  Report record{};
  for (;;) {
    const ssize_t n = detail::retry_interrupted([&] { return read(report[0], &record, sizeof record); });
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == kReportPid) program = record.value;
    if (record.kind == kReportExecError) exec_errno = record.value == 0 ? EIO : record.value;
  }
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return kErrorNotEnoughMemory;
  if (exec_errno != 0) return start_error(exec_errno);
  if (started) *started = program;
  return kStarted;
}

namespace {

// The descriptors this program was started with, by name.
struct Inherited {
  std::array<std::array<char, 16>, kPassedMax> names{};
  std::size_t count = 0;
};

Inherited take_inherited() {
  Inherited inherited;
  const auto pid = env_value("LISTEN_PID");
  const auto fds = env_value("LISTEN_FDS");
  const auto names = env_value("LISTEN_FDNAMES");
  std::array<char, 16> own{};
  format(own, "%d", static_cast<int>(getpid()));
  const bool ours = pid && fds && *pid == std::string_view(own.data());
  std::size_t count = 0;
  if (ours) {
    for (char c : *fds) {
      if (c < '0' || c > '9' || count > kPassedMax) {
        count = kPassedMax + 1;
        break;
      }
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
  }
  if (ours && count <= kPassedMax) {
    std::string_view rest = names ? *names : std::string_view{};
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t colon = rest.find(':');
      const std::string_view name = rest.substr(0, colon);
      if (name.size() < inherited.names[i].size())
        std::copy(name.begin(), name.end(), inherited.names[i].begin());
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      fcntl(STDERR_FILENO + 1 + static_cast<int>(i), F_SETFD, FD_CLOEXEC);
    }
    inherited.count = count;
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return inherited;
}

}  // namespace

int inherited_descriptor(std::string_view name) {
  static const Inherited inherited = take_inherited();
  for (std::size_t i = 0; i < inherited.count; ++i) {
    if (name == std::string_view(inherited.names[i].data())) return STDERR_FILENO + 1 + static_cast<int>(i);
  }
  return -1;
}

void descriptor_close(int fd) {
  if (fd >= 0) close(fd);
}

int process_watch(pid_t pid) {
  if (pid <= 0) {
    set_last_error(kErrorInvalidParameter);
    return -1;
  }
  // A process descriptor names this process and no later one of the same id.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return detail::fail_from_errno(errno);  // 2: the process is gone already
  }
  // pidfd_open descriptors are close-on-exec already.
  return fd;
}

bool process_watch_ended(int watch) {
  pollfd readable{watch, POLLIN, 0};
  return detail::retry_interrupted([&] { return poll(&readable, 1, 0); }) > 0;
}

bool process_watch_kill(int watch) {
  return syscall(SYS_pidfd_send_signal, watch, SIGKILL, nullptr, 0) == 0;
}

void process_watch_close(int watch) {
  if (watch >= 0) close(watch);
}

}  // namespace plat
