// gRPC's core reads and writes its sockets with recvmsg and sendmsg and closes them with close.
// This library's definitions of the three take the C library's place for the whole program (the
// link exports them, so that the core's calls reach them): a socket with a hook attached is read,
// written and closed through it; every other descriptor goes straight to the system.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>

namespace qel_dashboard::socket_hooks {

class SocketHook {
 public:
  virtual ~SocketHook() = default;
  // In the place of the system's calls on the hooked descriptor.
  virtual ssize_t recvmsg(int fd, msghdr* message, int flags) = 0;
  virtual ssize_t sendmsg(int fd, const msghdr* message, int flags) = 0;
  // The descriptor is about to be closed (the hook is detached right after).
  virtual void closing(int fd) = 0;
};

// From now on until `fd` is closed (or detach), its reads and writes go through `hook`.
void attach(int fd, std::shared_ptr<SocketHook> hook);
void detach(int fd);

// The system's own calls, for hooks.
ssize_t system_recvmsg(int fd, msghdr* message, int flags);
ssize_t system_sendmsg(int fd, const msghdr* message, int flags);

}  // namespace qel_dashboard::socket_hooks
