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
#include <string>
#include <thread>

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

// A port at random below the range the system hands out for port 0, or 0 where that range leaves
// no room below it.
inline uint16_t port_below_ephemeral() {
  // The lowest port the system hands out for port 0 (32768 on Linux unless set otherwise).
  int lowest_ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> lowest_ephemeral;
  if (lowest_ephemeral <= 11000) return 0;
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below(10000, lowest_ephemeral - 1);
  return static_cast<uint16_t>(below(pick));
}

}  // namespace detail

inline uint16_t free_port() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t wanted = detail::port_below_ephemeral();
    if (wanted == 0) break;
    if (const uint16_t port = detail::bind_and_release(wanted); port != 0) return port;
  }
  return detail::bind_and_release(0);
}

// A socket listening on 127.0.0.1 at a port taken as free_port() takes one (so never one the
// system may hand to a program binding port 0), and that port; -1 and 0 when none could be had.
inline int listen_on_free_port(uint16_t& port, int backlog = 64) {
  auto listen_at = [&](uint16_t wanted) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wanted);
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
      return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
  };
  port = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t wanted = detail::port_below_ephemeral();
    if (wanted == 0) break;
    if (const int fd = listen_at(wanted); fd >= 0) return fd;
  }
  return listen_at(0);
}

// A loopback port on which something listens and never answers: connections complete in the
// kernel's queue and are never read.
class SilentListener {
 public:
  SilentListener() { fd_ = listen_on_free_port(port_); }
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

// A loopback port held by another program's HTTP server (bound without SO_REUSEPORT, so no second
// server can bind it): every connection gets one answer, 200 with a JSON body, whatever it asked.
class AnsweringListener {
 public:
  AnsweringListener() {
    fd_ = listen_on_free_port(port_);
    if (fd_ < 0) return;
    thread_ = std::thread([fd = fd_] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char request[4096];
        (void)::read(c, request, sizeof request);
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
                               "Connection: close\r\n\r\n{\"status\":\"ok\"}";
        (void)::write(c, ok.data(), ok.size());
        ::close(c);
      }
    });
  }
  AnsweringListener(const AnsweringListener&) = delete;
  AnsweringListener& operator=(const AnsweringListener&) = delete;
  ~AnsweringListener() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qel::testing
