// SPDX-License-Identifier: MIT
// The overloads of platform.h that hand a call's error back by value: each
// makes the call and, when it failed, passes on the last error it set.
#include <vector>

#include "platform.h"

namespace plat {
namespace {

// The result of a call, with its error in *error: the last error when it
// failed, 0 when it succeeded.
template <typename Result>
Result with_error(Result result, bool failed, int32_t* error) {
  if (error) *error = failed ? last_error() : 0;
  return result;
}

}  // namespace

bool mailslot_hold(const char* path, HeldInbox* held, int32_t* error) {
  const bool held_now = mailslot_hold(path, held);
  return with_error(held_now, !held_now, error);
}

bool mailslot_create_private(PrivateInbox* out, int32_t* error) {
  const bool created = mailslot_create_private(out);
  return with_error(created, !created, error);
}

int mailslot_claim(const char* path, int32_t* error) {
  const int claimed = mailslot_claim(path);
  return with_error(claimed, claimed < 0, error);
}

pid_t mailslot_owner_pid(const char* path, int32_t* error) {
  const pid_t owner = mailslot_owner_pid(path);
  return with_error(owner, owner < 0, error);
}

bool mailslot_send(int32_t writer, std::span<const std::byte> data, int32_t* written, int32_t* error) {
  const bool sent = mailslot_send(writer, data, written);
  return with_error(sent, !sent, error);
}

bool mailslot_read(int32_t inbox, std::span<std::byte> buffer, int32_t* count, int32_t* error) {
  const bool read = mailslot_read(inbox, buffer, count);
  return with_error(read, !read, error);
}

int32_t mailslot_probe(std::vector<MailslotPeer>* out, int timeout_ms, int32_t* error) {
  const int32_t count = mailslot_probe(out, timeout_ms);
  return with_error(count, count < 0, error);
}

bool window_send(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam, int32_t* answer,
                 int timeout_ms, int32_t* error) {
  const bool answered = window_send(window, message, wparam, lparam, answer, timeout_ms);
  return with_error(answered, !answered, error);
}

pid_t window_owner_pid(WindowHandle window, int32_t* error) {
  const pid_t owner = window_owner_pid(window);
  return with_error(owner, owner < 0, error);
}

int32_t keep_program(const char* command_line, std::span<const PassedDescriptor> passed, int ready_timeout_ms,
                     pid_t* started, const void* beside, int32_t* error) {
  const int32_t kept = keep_program(command_line, passed, ready_timeout_ms, started, beside);
  return with_error(kept, kept <= 0, error);
}

int process_watch(pid_t pid, int32_t* error) {
  const int watch = process_watch(pid);
  return with_error(watch, watch < 0, error);
}

int32_t mailslot_create(const char* path, bool local_only, int32_t* error) {
  const int32_t handle = mailslot_create(path, local_only);
  return with_error(handle, handle <= 0, error);
}

bool mailslot_close(int32_t handle, int32_t* error) {
  const bool closed = mailslot_close(handle);
  return with_error(closed, !closed, error);
}

bool mailslot_resolve(const char* path, MailslotTarget* target, int timeout_ms, int32_t* error) {
  const bool resolved = mailslot_resolve(path, target, timeout_ms);
  return with_error(resolved, !resolved, error);
}

bool mailslot_resolve_name(std::string_view host, std::string_view name, MailslotTarget* target, int timeout_ms,
                           int32_t* error) {
  const bool resolved = mailslot_resolve_name(host, name, target, timeout_ms);
  return with_error(resolved, !resolved, error);
}

MailslotSent mailslot_send_to(const MailslotTarget& target, std::span<const std::byte> data, int32_t* written,
                              int32_t* error) {
  const MailslotSent sent = mailslot_send_to(target, data, written);
  return with_error(sent, sent != MailslotSent::sent, error);
}

MailslotSent mailslot_send_detached(std::string_view host, std::string_view name, const char* fallback,
                                    std::span<const std::byte> data, int timeout_ms, int32_t* written,
                                    int32_t* error) {
  const MailslotSent sent = mailslot_send_detached(host, name, fallback, data, timeout_ms, written);
  return with_error(sent, sent != MailslotSent::sent, error);
}

bool mailslot_send_kept(std::string_view name, std::span<const std::byte> data, int32_t* written, int32_t* error) {
  const bool sent = mailslot_send_kept(name, data, written);
  return with_error(sent, !sent, error);
}

bool window_take(WindowHandle window, WindowMessage* message, int32_t* error) {
  const bool taken = window_take(window, message);
  return with_error(taken, !taken, error);
}

}  // namespace plat
