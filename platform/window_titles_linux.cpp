// SPDX-License-Identifier: MIT
// Window titles: the names that publish them and finding a window by title.
//
// A window's title is published by a socket bound, never listening, to
// "kx-title/<uid>/<handle>/<title form>"; the name vanishes with the socket.
// A find asks the kernel for the bound unix socket names together with the
// user that created each socket (sock_diag), so that it needs neither the
// owner's help nor a connection, and a name bound by another user is simply
// not ours, however many of them there are. Where the kernel cannot answer
// that way, the find reads /proc/net/unix instead and asks the owners.
#include "platform_internal.h"
#include "window_internal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>

namespace plat {
namespace detail {
namespace {

// Marks a title name that carries a hash of the title instead of the title
// itself, for titles whose escaped form does not fit in a socket name.
constexpr char kHashedTitleMark = '#';

// "kx-title/<uid>/": every title name of one user starts with it.
NameBuffer title_name_prefix(uid_t uid) {
  NameBuffer name;
  name.append(kTitlePrefix);
  name.append_decimal(uid);
  name.append("/");
  return name;
}

// Title bytes kept as they are in a socket name: printable ASCII, except
// the escape character and the hash mark (so that an escaped title never
// looks like a hashed one). Everything else becomes %XX, which keeps
// /proc/net/unix one line per socket and readable for any title encoding.
constexpr bool kept_verbatim(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '%' && c != kHashedTitleMark;
}

// Appends the title's form in its socket name to name: the escaped title
// when it fits, else the hash mark and a 64-bit hash of the title. The form
// depends only on the title and the room left, so the finder, which builds
// the same prefix, always derives the same text.
void append_title_form(NameBuffer& name, std::string_view title) {
  NameBuffer escaped = name;
  for (unsigned char c : title) {
    if (kept_verbatim(c)) {
      const char one = static_cast<char>(c);
      escaped.append({&one, 1});
    } else {
      const char three[3] = {'%', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 0xf]};
      escaped.append({three, 3});
    }
  }
  if (!escaped.overflow) {
    name = escaped;
    return;
  }
  const uint64_t hash = detail::Fnv1a64(title);
  name.append({&kHashedTitleMark, 1});
  name.append_hex8(static_cast<uint32_t>(hash >> 32));
  name.append_hex8(static_cast<uint32_t>(hash));
}

// The form of a title as it follows the handle in a title name of uid.
// Built with the same room as title_name, so both agree on escaping or
// hashing.
NameBuffer title_form(uid_t uid, std::string_view title) {
  NameBuffer full = title_name(uid, 1, title);
  const std::size_t skip = title_name_prefix(uid).length + 9;  // handle and '/'
  NameBuffer form;
  form.append(full.view().substr(skip));
  return form;
}

// The handle of a title name "<prefix><8 hex digits>/<form>", else 0.
WindowHandle handle_in_name(std::string_view name, std::string_view prefix, std::string_view form) {
  if (name.size() != prefix.size() + 9 + form.size() || name.substr(0, prefix.size()) != prefix) {
    return 0;
  }
  std::string_view rest = name.substr(prefix.size());
  if (rest[8] != '/' || rest.substr(9) != form) return 0;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + 8, value, 16);
  if (error != std::errc() || end != rest.data() + 8) return 0;
  const auto handle = static_cast<WindowHandle>(value);
  return handle > 0 ? handle : 0;
}

// What a find learnt from the kernel.
enum class Listing { kAnswered, kUnavailable };

// Walks the kernel's list of unix sockets (sock_diag) and keeps the lowest
// handle among the title names that match and whose socket was created by
// uid. kUnavailable when the kernel does not list sockets this way, or does
// not say who created them.
Listing find_in_socket_list(uid_t uid, std::string_view prefix, std::string_view form,
                            WindowHandle* lowest) {
  *lowest = 0;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Listing::kUnavailable;
  UniqueFd socket_list(fd);
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  ssize_t n = retry_interrupted([&] { return ::send(fd, &query, sizeof query, 0); });
  if (n != static_cast<ssize_t>(sizeof query)) return Listing::kUnavailable;

  // The kernel fills one page-sized batch per read; this holds several.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    n = retry_interrupted([&] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
    if (n <= 0) return Listing::kUnavailable;
    int left = static_cast<int>(n);
    // The C library's NLMSG_OK compares the header's unsigned length with the
    // signed count it is given, whichever type that count has.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return Listing::kAnswered;
      if (h->nlmsg_type == NLMSG_ERROR) return Listing::kUnavailable;
      const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      int attributes = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *socket));
      std::string_view name;
      bool has_uid = false;
      uid_t creator = 0;
      for (auto* a = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(a, attributes);
           a = RTA_NEXT(a, attributes)) {
        const char* data = static_cast<const char*>(RTA_DATA(a));
        const std::size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == UNIX_DIAG_NAME && size > 1 && data[0] == '\0') {
          name = {data + 1, size - 1};  // abstract: the leading zero byte
        } else if (a->rta_type == UNIX_DIAG_UID && size == sizeof(uint32_t)) {
          uint32_t value;
          std::memcpy(&value, data, sizeof value);
          creator = value;
          has_uid = true;
        }
      }
      const WindowHandle h_found = name.empty() ? 0 : handle_in_name(name, prefix, form);
      if (h_found == 0) continue;
      if (!has_uid) return Listing::kUnavailable;  // a kernel that does not say who
      if (creator != uid) continue;  // planted by another user
      if (*lowest == 0 || h_found < *lowest) *lowest = h_found;
    }
#pragma GCC diagnostic pop
  }
}

// One line of /proc/net/unix ends with the socket's name, an abstract name
// shown with '@' for its leading zero byte. Returns the handle when the line
// is a title name with the wanted prefix and title form, else 0.
WindowHandle handle_in_line(std::string_view line, std::string_view prefix, std::string_view form) {
  const std::size_t at = line.find(prefix);
  if (at == std::string_view::npos || at == 0 || line[at - 1] != '@') return 0;
  return handle_in_name(line.substr(at), prefix, form);
}

// Handles of the title names that match, lowest first (at most
// kFindCandidates of them): the same answer for every finder, whatever order
// the kernel lists the sockets in.
constexpr std::size_t kFindCandidates = 16;
struct Candidates {
  std::array<WindowHandle, kFindCandidates> handles{};
  std::size_t count = 0;

  void add(WindowHandle h) {
    if (std::find(handles.begin(), handles.begin() + count, h) != handles.begin() + count) return;
    if (count < kFindCandidates) {
      handles[count++] = h;
    } else if (h < handles[kFindCandidates - 1]) {
      handles[kFindCandidates - 1] = h;
    } else {
      return;
    }
    std::sort(handles.begin(), handles.begin() + count);
  }
};

// The way of kernels without sock_diag for unix sockets: the text list of
// every socket, which names no creator.
Candidates scan_unix_sockets(std::string_view prefix, std::string_view form) {
  Candidates found;
  const int fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  UniqueFd file(fd);
  // A line is at most about 190 bytes; the buffer holds many.
  std::array<char, 16384> buffer;
  std::size_t held = 0;
  auto consider = [&](std::string_view line) {
    const WindowHandle h = handle_in_line(line, prefix, form);
    if (h > 0) found.add(h);
  };
  for (;;) {
    const ssize_t n = retry_interrupted([&] { return ::read(fd, buffer.data() + held, buffer.size() - held); });
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (;;) {
      const void* newline = std::memchr(buffer.data() + start, '\n', held - start);
      if (newline == nullptr) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer.data());
      consider({buffer.data() + start, end - start});
      start = end + 1;
    }
    std::memmove(buffer.data(), buffer.data() + start, held - start);
    held -= start;
    if (held == buffer.size()) held = 0;  // not a line of this file
  }
  if (held > 0) consider({buffer.data(), held});
  return found;
}

WindowHandle find_by_scan(std::string_view prefix, std::string_view form) {
  const Candidates found = scan_unix_sockets(prefix, form);
  // The text list does not say who bound a name, and any local user can bind
  // one that claims our user and a title. When several windows match, the
  // first one whose owner really is of our user wins, so that a name planted
  // by another user cannot hide ours.
  if (found.count == 1) return found.handles[0];
  for (std::size_t i = 0; i < found.count; ++i) {
    if (window_owner_pid(found.handles[i]) > 0) return found.handles[i];
  }
  return 0;
}

}  // namespace

// "kx-title/<uid>/<handle>/<title form>".
NameBuffer title_name(uid_t uid, WindowHandle handle, std::string_view title) {
  NameBuffer name = title_name_prefix(uid);
  name.append_hex8(static_cast<uint32_t>(handle));
  name.append("/");
  append_title_form(name, title);
  return name;
}

}  // namespace detail

WindowHandle window_find(const char* title) {
  using namespace detail;
  if (title == nullptr || !title_fits(title)) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  const uid_t uid = ::geteuid();
  const NameBuffer prefix = title_name_prefix(uid);
  const NameBuffer form = title_form(uid, title);
  WindowHandle found = 0;
  if (find_in_socket_list(uid, prefix.view(), form.view(), &found) == Listing::kUnavailable) {
    found = find_by_scan(prefix.view(), form.view());
  }
  if (found == 0) set_last_error(kErrorFileNotFound);
  return found;
}

}  // namespace plat
