// SPDX-License-Identifier: MIT
// Small helpers shared by the mailslot tests of the platform.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "testsupport.h"

namespace mailslot_test {

inline std::string local_path(std::string_view name) { return "\\\\.\\mailslot\\" + std::string(name); }

inline std::span<const std::byte> bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Opens, writes one message, closes. False on any failure (last error kept).
inline bool write_message(const std::string& path, std::span<const std::byte> data) {
  int32_t writer = plat::mailslot_open(path.c_str());
  if (writer <= 0) return false;
  int32_t written = -1;
  bool ok = plat::mailslot_send(writer, data, &written);
  int32_t error = plat::last_error();
  plat::mailslot_close(writer);
  plat::set_last_error(error);
  return ok && written == static_cast<int32_t>(data.size());
}

// Reads one message as text; nullopt-like empty with ok=false on failure.
struct ReadResult {
  bool ok;
  int32_t error;
  std::string data;
};

inline ReadResult read_message(int32_t inbox, std::size_t capacity = plat::kMailslotLocalMax) {
  std::vector<std::byte> buffer(capacity);
  int32_t count = -1;
  if (!plat::mailslot_read(inbox, buffer, &count)) return {false, plat::last_error(), {}};
  return {true, 0, std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(count))};
}

// A writer that has connected and sent nothing yet, made by hand (the
// platform's own writers connect only when they write): the descriptor of a
// connection to this machine's inbox of a short name, or -1.
inline int raw_connect(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string abstract = "kx-mailslot/";
  for (char c : name) abstract += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  abstract.copy(address.sun_path + 1, abstract.size());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends one message on a connection made by raw_connect; false when the
// reader has shut it.
inline bool raw_send(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A child process that runs commands, one line each, and answers each with
// one line: a writer or a reader of its own process, whose steps the test
// orders. It says "ready" once start has run.
class Agent {
 public:
  using Run = std::function<std::string(const std::string&)>;
  Agent(const std::function<void()>& start, const Run& run) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // a forked child keeps both ends
    child_.emplace(kxtest::Child::fork_function([fds, start, run] {
      ::close(fds[1]);
      start();
      kxtest::say("ready");
      std::string line;
      char c;
      while (::read(fds[0], &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        kxtest::say(run(line));
        line.clear();
      }
      return 0;
    }));
    ::close(fds[0]);
    to_ = fds[1];
    ready_ = child_->wait_ready(10000);
  }
  ~Agent() {
    if (to_ >= 0) ::close(to_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool ready() const { return ready_; }
  // The answer to one command; "<no answer>" when the child gave none.
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (to_ < 0 || ::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<no answer>";
    return child_->read_line(10000).value_or("<no answer>");
  }
  kxtest::Child& child() { return *child_; }

 private:
  std::optional<kxtest::Child> child_;
  int to_ = -1;
  bool ready_ = false;
};

// A writer of its own process into inbox name: "kept TEXT" writes through a
// kept connection (mailslot_send_kept), "once TEXT" on a connection of its
// own (mailslot_send_to); it answers "ok" or the error.
inline std::unique_ptr<Agent> writer_process(const std::string& name) {
  return std::make_unique<Agent>([] {}, [name](const std::string& command) {
    const std::size_t space = command.find(' ');
    const std::string text = command.substr(space + 1);
    int32_t written = 0;
    bool ok = false;
    if (command.starts_with("kept ")) {
      ok = plat::mailslot_send_kept(name, bytes(text), &written);
    } else {
      plat::MailslotTarget target;
      ok = plat::mailslot_resolve(local_path(name).c_str(), &target) &&
           plat::mailslot_send_to(target, bytes(text), &written) == plat::MailslotSent::sent;
    }
    return ok ? std::string("ok") : "error " + std::to_string(plat::last_error());
  });
}

}  // namespace mailslot_test
