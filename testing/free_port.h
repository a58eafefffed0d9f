// A loopback TCP port that was free a moment ago, for a stand-in that is told its port.
//
// It is taken at random below the range the system hands out for port 0, then checked by binding
// it. A port bound to 0 and released would be the very one the system hands to the next program
// that binds port 0 meanwhile, such as the program under test reserving a port for its model
// server in another test running at the same time; the two servers would then take turns at one
// port, each answering the other's requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace qel::testing {

namespace detail {

// Binds 127.0.0.1:port (0: any) and releases it; the port bound, or 0 when it could not be bound.
inline uint16_t bind_and_release(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

}  // namespace detail

inline uint16_t free_port() {
  // The lowest port the system hands out for port 0 (32768 on Linux unless set otherwise).
  int lowest_ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> lowest_ephemeral;
  if (lowest_ephemeral > 11000) {
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> below(10000, lowest_ephemeral - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (const uint16_t port = detail::bind_and_release(static_cast<uint16_t>(below(pick))); port != 0) return port;
    }
  }
  return detail::bind_and_release(0);
}

// A loopback port on which something listens and never answers: connections complete in the
// kernel's queue and are never read.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qel::testing
