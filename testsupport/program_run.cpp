// SPDX-License-Identifier: MIT
#include "program_run.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kxtest {
namespace {

void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunSetup& setup) {
  RunResult result;
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 ||
      pipe2(err.data(), O_CLOEXEC) != 0)
    return result;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool removed = false;
    for (const auto& name : setup.unset_env) removed |= entry.substr(0, entry.find('=')) == name;
    if (!removed) env.emplace_back(entry);
  }
  env.insert(env.end(), setup.env.begin(), setup.env.end());
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    int output = out[1];
    if (!setup.output_path.empty()) output = open(setup.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output < 0) _exit(126);
    if (!setup.input_descriptor) {
      dup2(in[0], STDIN_FILENO);
    } else if (*setup.input_descriptor == kClosedInput) {
      close(STDIN_FILENO);
    } else {
      dup2(*setup.input_descriptor, STDIN_FILENO);
    }
    dup2(output, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close_if_open(in[0]);
  close_if_open(out[1]);
  close_if_open(err[1]);
  if (pid < 0) {
    close_if_open(in[1]);
    close_if_open(out[0]);
    close_if_open(err[0]);
    return result;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (setup.input.empty() || setup.input_descriptor) close_if_open(in[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(setup.timeout_ms);
  bool killed = false;
  while (out[0] >= 0 || err[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    std::array<pollfd, 3> watched{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}}};
    if (poll(watched.data(), watched.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out[0] : err[0];
      if (fd < 0 || !(watched[static_cast<std::size_t>(i)].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::array<char, 4096> chunk;
      const ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n > 0) {
        (i == 0 ? result.output : result.error).append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_if_open(fd);
      }
    }
    if (in[1] >= 0 && (watched[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in[1], setup.input.data() + written, setup.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == setup.input.size()) close_if_open(in[1]);
    }
  }
  close_if_open(in[1]);
  close_if_open(out[0]);
  close_if_open(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed) result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace kxtest
