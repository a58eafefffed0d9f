// A loopback server that takes every connection, reads what the client sends and never answers:
// the peer of a request that waits for a reply which does not come. Connections stay open until
// the server is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testing/free_port.h"

namespace qel::testing {

class SilentServer {
 public:
  SilentServer() {
    listener_ = listen_on_free_port(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int fd : connections_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t port() const { return port_; }  // 0 when the socket could not be set up
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections taken so far.
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    std::vector<char> sink(4096);
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          connections_.push_back(fd);
          ++accepted_;
        }
      }
      // What the clients send is read and dropped, so that none of them blocks on a full buffer; a
      // connection the client closed is closed here too.
      std::vector<int> open;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(fds[i].fd, sink.data(), sink.size(), MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(fds[i].fd);
            continue;
          }
        }
        open.push_back(fds[i].fd);
      }
      open.insert(open.end(), connections_.begin() + static_cast<long>(fds.size() - 1), connections_.end());
      connections_ = std::move(open);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> connections_;  // of the serving thread until it has ended
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qel::testing
