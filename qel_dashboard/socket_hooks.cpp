#include "qel_dashboard/socket_hooks.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace qel_dashboard {
// What a dashboard channel's sockets receive and send (client.cpp).
void scan_received(int fd, const msghdr* message, int flags, ssize_t got);
void scan_sent(int fd, const msghdr* message, ssize_t sent);
}  // namespace qel_dashboard

namespace qel_dashboard::socket_hooks {
namespace {

// The hooks by descriptor, in shards so that reads of different sockets seldom meet on a lock.
struct Shard {
  std::mutex mu;
  std::unordered_map<int, std::shared_ptr<SocketHook>> by_fd;
};
struct Hooks {
  std::atomic<size_t> count{0};
  std::array<Shard, 64> shards;
  Shard& of(int fd) { return shards[static_cast<unsigned>(fd) % shards.size()]; }
};
Hooks& hooks() {
  static Hooks* all = new Hooks();  // never destroyed: sockets may be read until the process ends
  return *all;
}

std::shared_ptr<SocketHook> hook_of(int fd) {
  Hooks& h = hooks();
  if (h.count.load(std::memory_order_acquire) == 0) return nullptr;
  Shard& s = h.of(fd);
  std::lock_guard lock(s.mu);
  const auto it = s.by_fd.find(fd);
  return it == s.by_fd.end() ? nullptr : it->second;
}

}  // namespace

void attach(int fd, std::shared_ptr<SocketHook> hook) {
  Hooks& h = hooks();
  Shard& s = h.of(fd);
  std::lock_guard lock(s.mu);
  if (s.by_fd.insert_or_assign(fd, std::move(hook)).second) h.count.fetch_add(1, std::memory_order_acq_rel);
}

void detach(int fd) {
  Hooks& h = hooks();
  Shard& s = h.of(fd);
  std::lock_guard lock(s.mu);
  if (s.by_fd.erase(fd) > 0) h.count.fetch_sub(1, std::memory_order_acq_rel);
}

ssize_t system_recvmsg(int fd, msghdr* message, int flags) { return ::syscall(SYS_recvmsg, fd, message, flags); }
ssize_t system_sendmsg(int fd, const msghdr* message, int flags) { return ::syscall(SYS_sendmsg, fd, message, flags); }

}  // namespace qel_dashboard::socket_hooks

namespace hooks = qel_dashboard::socket_hooks;

extern "C" ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  const auto hook = hooks::hook_of(fd);
  const ssize_t got = hook ? hook->recvmsg(fd, message, flags) : hooks::system_recvmsg(fd, message, flags);
  qel_dashboard::scan_received(fd, message, flags, got);
  return got;
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  const auto hook = hooks::hook_of(fd);
  const ssize_t sent = hook ? hook->sendmsg(fd, message, flags) : hooks::system_sendmsg(fd, message, flags);
  qel_dashboard::scan_sent(fd, message, sent);
  return sent;
}

extern "C" int close(int fd) {
  if (const auto hook = hooks::hook_of(fd)) {
    hook->closing(fd);
    hooks::detach(fd);
  }
  return static_cast<int>(::syscall(SYS_close, fd));
}
