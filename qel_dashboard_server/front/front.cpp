#include "qel_dashboard_server/front/front.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qel::dashboard_server::front {
namespace {

// What one side may have waiting to be written before the other side is read no more.
constexpr size_t kMostWaiting = 1u << 20;
constexpr size_t kReadPiece = 256u << 10;
// A listener that cannot take a connection (no descriptor left) rests this long.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);

enum class Side { listener, wake, client, core };

struct Connection;
struct Tag {
  Side side;
  Connection* connection;
};

// Bytes waiting to be written to one descriptor.
struct Outgoing {
  std::string bytes;
  size_t sent = 0;
  size_t waiting() const { return bytes.size() - sent; }
};

struct Connection {
  explicit Connection(FrameRules rules) : frames(std::move(rules)) {}
  int client = -1, core = -1;
  Tag client_tag{Side::client, this}, core_tag{Side::core, this};
  Pending from_client, from_core;
  Outgoing to_client, to_core;
  ConnectionFrames frames;
  bool client_eof = false, core_eof = false, core_write_shut = false;
  uint32_t client_events = 0, core_events = 0;
  bool closed = false;
};

// Reads once; false when the descriptor failed.
bool read_once(int fd, Pending& into, bool& eof) {
  char buf[kReadPiece];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      eof = true;
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Writes what it can; false when the descriptor failed.
bool write_some(int fd, Outgoing& out) {
  while (out.waiting() > 0) {
    const ssize_t n = ::send(fd, out.bytes.data() + out.sent, out.waiting(), MSG_NOSIGNAL);
    if (n > 0) {
      out.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (out.sent == out.bytes.size()) {
    out.bytes.clear();
    out.sent = 0;
  } else if (out.sent >= (1u << 20)) {
    out.bytes.erase(0, out.sent);
    out.sent = 0;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> split_address(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return std::nullopt;
  return std::make_pair(host, port);
}

}  // namespace

struct RequestFront::Loop {
  int epoll = -1, listener = -1, wake = -1, port = 0;
  FrameRules rules;
  std::function<void(int)> hand_to_core;
  Tag listener_tag{Side::listener, nullptr}, wake_tag{Side::wake, nullptr};
  std::mutex accept_m;
  bool accepting = true;  // guarded by accept_m
  std::atomic<bool> stopping{false};
  std::optional<std::chrono::steady_clock::time_point> listener_rests_until;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections;
  std::thread thread;

  ~Loop() {
    for (auto& [_, c] : connections) {
      if (c->client >= 0) ::close(c->client);
      if (c->core >= 0) ::close(c->core);
    }
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }

  void watch(int fd, Tag* tag, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    ::epoll_ctl(epoll, op, fd, &ev);
  }

  void run() {
    epoll_event events[64];
    while (!stopping.load()) {
      int timeout = -1;
      if (listener_rests_until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*listener_rests_until -
                                                                                std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      const int n = ::epoll_wait(epoll, events, 64, timeout);
      if (n < 0 && errno != EINTR) break;
      if (listener_rests_until && std::chrono::steady_clock::now() >= *listener_rests_until && listener >= 0) {
        listener_rests_until.reset();
        watch(listener, &listener_tag, EPOLLIN, EPOLL_CTL_MOD);
      }
      for (int i = 0; i < n; ++i) {
        auto* tag = static_cast<Tag*>(events[i].data.ptr);
        switch (tag->side) {
          case Side::listener:
            accept_all();
            break;
          case Side::wake: {
            uint64_t count;
            while (::read(wake, &count, sizeof count) > 0) {
            }
            break;
          }
          case Side::client:
          case Side::core:
            if (!tag->connection->closed) serve(*tag->connection, tag->side, events[i].events);
            break;
        }
      }
      {
        std::lock_guard lock(accept_m);
        if (!accepting && listener >= 0) {
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
          ::close(listener);
          listener = -1;
          listener_rests_until.reset();
        }
      }
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->second->closed) {
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void accept_all() {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          listener_rests_until = std::chrono::steady_clock::now() + kAcceptRest;
          watch(listener, &listener_tag, 0, EPOLL_CTL_MOD);
        }
        return;
      }
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(client);
        continue;
      }
      {
        std::lock_guard lock(accept_m);
        if (!accepting) {
          ::close(client);
          ::close(pair[0]);
          ::close(pair[1]);
          return;
        }
        hand_to_core(pair[1]);  // the core's from here on
      }
      auto c = std::make_unique<Connection>(rules);
      c->client = client;
      c->core = pair[0];
      c->client_events = EPOLLIN;
      c->core_events = EPOLLIN;
      watch(c->client, &c->client_tag, c->client_events, EPOLL_CTL_ADD);
      watch(c->core, &c->core_tag, c->core_events, EPOLL_CTL_ADD);
      Connection* raw = c.get();
      connections.emplace(raw, std::move(c));
    }
  }

  void close_connection(Connection& c) {
    if (c.client >= 0) ::close(c.client);
    if (c.core >= 0) ::close(c.core);
    c.client = c.core = -1;
    c.closed = true;
  }

  void core_gone(Connection& c) {
    c.core_eof = true;
    if (c.core >= 0) {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.core, nullptr);
      ::close(c.core);
      c.core = -1;
    }
    c.to_core = {};
  }

  void serve(Connection& c, Side side, uint32_t events) {
    if (events & EPOLLERR) return close_connection(c);
    if (side == Side::client) {
      if (events & (EPOLLIN | EPOLLHUP)) {
        if (!read_once(c.client, c.from_client, c.client_eof)) return close_connection(c);
        c.frames.from_client(c.from_client, c.to_core.bytes, c.to_client.bytes);
      }
      // A client gone both ways can be told nothing more.
      if (events & EPOLLHUP) return close_connection(c);
    } else {
      if (events & (EPOLLIN | EPOLLHUP)) {
        bool eof = false;
        // Whatever the core wrote before it closed is read to its end (a GOAWAY among it).
        for (;;) {
          const size_t before = c.from_core.size();
          if (!read_once(c.core, c.from_core, eof)) {
            eof = true;
            break;
          }
          const bool got = c.from_core.size() != before;
          c.frames.from_core(c.from_core, c.to_client.bytes, c.to_core.bytes);
          if (!(events & EPOLLHUP) || eof || !got || c.frames.broken()) break;
        }
        if (eof) core_gone(c);
      }
    }
    progress(c);
  }

  void progress(Connection& c) {
    if (c.frames.broken()) return close_connection(c);
    if (c.core >= 0 && c.to_core.waiting() > 0 && !write_some(c.core, c.to_core)) core_gone(c);
    if (c.to_client.waiting() > 0 && !write_some(c.client, c.to_client)) return close_connection(c);
    if (c.core_eof) {
      // Nothing more can come for the client: once it has what there was, the connection ends.
      if (c.to_client.waiting() == 0) return close_connection(c);
    } else if (c.client_eof && c.to_core.waiting() == 0 && !c.core_write_shut) {
      ::shutdown(c.core, SHUT_WR);
      c.core_write_shut = true;
    }
    const bool room = c.to_core.waiting() < kMostWaiting && c.to_client.waiting() < kMostWaiting;
    const uint32_t client_events = (!c.client_eof && room ? uint32_t{EPOLLIN} : 0u) | (c.to_client.waiting() > 0 ? uint32_t{EPOLLOUT} : 0u);
    if (client_events != c.client_events) {
      c.client_events = client_events;
      watch(c.client, &c.client_tag, client_events, EPOLL_CTL_MOD);
    }
    if (c.core >= 0) {
      const uint32_t core_events = (room ? uint32_t{EPOLLIN} : 0u) | (c.to_core.waiting() > 0 ? uint32_t{EPOLLOUT} : 0u);
      if (core_events != c.core_events) {
        c.core_events = core_events;
        watch(c.core, &c.core_tag, core_events, EPOLL_CTL_MOD);
      }
    }
  }
};

Result<std::unique_ptr<RequestFront>> RequestFront::start(const std::string& address, FrameRules rules,
                                                          std::function<void(int fd)> hand_to_core) {
  const auto parts = split_address(address);
  if (!parts) return Err("not a listening address: " + address, "io");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found); rc != 0) {
    return Err("not a listening address: " + address + " (" + ::gai_strerror(rc) + ")", "io");
  }
  auto loop = std::make_unique<Loop>();
  loop->rules = std::move(rules);
  loop->hand_to_core = std::move(hand_to_core);
  int err = 0;
  for (addrinfo* a = found; a && loop->listener < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      continue;
    }
    loop->listener = fd;
  }
  ::freeaddrinfo(found);
  if (loop->listener < 0) return Err("could not listen on " + address + ": " + std::strerror(err), "io");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(loop->listener, reinterpret_cast<sockaddr*>(&bound), &len);
  loop->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  loop->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->epoll < 0 || loop->wake < 0) return Err(std::string("could not start the listener: ") + std::strerror(errno), "io");
  loop->watch(loop->listener, &loop->listener_tag, EPOLLIN, EPOLL_CTL_ADD);
  loop->watch(loop->wake, &loop->wake_tag, EPOLLIN, EPOLL_CTL_ADD);
  std::unique_ptr<RequestFront> front(new RequestFront());
  Loop* raw = loop.get();
  front->loop_ = std::move(loop);
  raw->thread = std::thread([raw] { raw->run(); });
  return front;
}

RequestFront::~RequestFront() {
  if (!loop_) return;
  loop_->stopping.store(true);
  const uint64_t one = 1;
  (void)::write(loop_->wake, &one, sizeof one);
  if (loop_->thread.joinable()) loop_->thread.join();
}

int RequestFront::port() const { return loop_->port; }

void RequestFront::stop_accepting() {
  {
    std::lock_guard lock(loop_->accept_m);
    loop_->accepting = false;
  }
  const uint64_t one = 1;
  (void)::write(loop_->wake, &one, sizeof one);
}

}  // namespace qel::dashboard_server::front
