#include "qel_dashboard_server/front/front.h"

#include <fcntl.h>
#include <pthread.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <tuple>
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
// How long a connection the front ended is read (and dropped) before it is closed.
constexpr auto kDrainTime = std::chrono::seconds(2);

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
  bool client_eof = false, core_eof = false, core_write_shut = false, client_write_shut = false;
  uint32_t client_events = 0, core_events = 0;
  bool closed = false;
  bool draining = false;  // ended by the front: its last words go out, what comes is read and dropped
  uint64_t serial = 0;  // which connection of its worker this is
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

// One thread's connections, on an epoll set of its own; the first also holds the listener.
struct Worker {
  int epoll = -1, wake = -1;
  Tag wake_tag{Side::wake, nullptr};
  std::mutex inbox_m;
  std::vector<int> inbox;  // accepted clients handed over by the first worker; guarded by inbox_m
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections;
  // Connections still to greet, and connections draining, by their deadlines (all alike long, so
  // in the order they began).
  std::deque<std::tuple<std::chrono::steady_clock::time_point, uint64_t, Connection*>> greeting, draining;
  uint64_t serial = 0;  // the last connection's
  std::thread thread;

  ~Worker() {
    for (auto& [_, c] : connections) {
      if (c->client >= 0) ::close(c->client);
      if (c->core >= 0) ::close(c->core);
    }
    std::lock_guard lock(inbox_m);
    for (const int fd : inbox) ::close(fd);
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }

  void watch(int fd, Tag* tag, uint32_t events, int op) const {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    ::epoll_ctl(epoll, op, fd, &ev);
  }

  void poke() const {
    const uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }
};

struct RequestFront::Loop {
  int listener = -1, port = 0;
  FrameRules rules;
  std::function<void(int)> hand_to_core;
  Tag listener_tag{Side::listener, nullptr};
  std::mutex accept_m;
  bool accepting = true;  // guarded by accept_m
  std::atomic<bool> stopping{false};
  std::optional<std::chrono::steady_clock::time_point> listener_rests_until;  // the first worker's
  std::vector<std::unique_ptr<Worker>> workers;
  size_t next_worker = 0;

  ~Loop() {
    if (listener >= 0) ::close(listener);
  }

  void run(Worker& w) {
    const bool first = &w == workers.front().get();
    epoll_event events[64];
    while (!stopping.load()) {
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> until;
      if (first && listener_rests_until) until = listener_rests_until;
      for (const auto* q : {&w.greeting, &w.draining}) {
        if (!q->empty()) until = until ? std::min(*until, std::get<0>(q->front())) : std::get<0>(q->front());
      }
      int timeout = -1;
      if (until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      }
      const int n = ::epoll_wait(w.epoll, events, 64, timeout);
      if (n < 0 && errno != EINTR) break;
      if (first && listener_rests_until && std::chrono::steady_clock::now() >= *listener_rests_until && listener >= 0) {
        listener_rests_until.reset();
        w.watch(listener, &listener_tag, EPOLLIN, EPOLL_CTL_MOD);
      }
      for (int i = 0; i < n; ++i) {
        auto* tag = static_cast<Tag*>(events[i].data.ptr);
        switch (tag->side) {
          case Side::listener:
            accept_all(w);
            break;
          case Side::wake: {
            uint64_t count;
            while (::read(w.wake, &count, sizeof count) > 0) {
            }
            take_inbox(w);
            break;
          }
          case Side::client:
          case Side::core:
            if (!tag->connection->closed) serve(w, *tag->connection, tag->side, events[i].events);
            break;
        }
      }
      // A connection that has not said its preface and SETTINGS in time is closed.
      const auto after = std::chrono::steady_clock::now();
      while (!w.greeting.empty() && std::get<0>(w.greeting.front()) <= after) {
        auto [_, serial_of, c] = w.greeting.front();
        w.greeting.pop_front();
        const auto it = w.connections.find(c);
        if (it != w.connections.end() && c->serial == serial_of && c->core < 0 && !c->closed && !c->draining) {
          close_connection(*c);
        }
      }
      while (!w.draining.empty() && std::get<0>(w.draining.front()) <= after) {
        auto [_, serial_of, c] = w.draining.front();
        w.draining.pop_front();
        const auto it = w.connections.find(c);
        if (it != w.connections.end() && c->serial == serial_of && !c->closed) close_connection(*c);
      }
      if (first) {
        std::lock_guard lock(accept_m);
        if (!accepting && listener >= 0) {
          ::epoll_ctl(w.epoll, EPOLL_CTL_DEL, listener, nullptr);
          ::close(listener);
          listener = -1;
          listener_rests_until.reset();
        }
      }
      for (auto it = w.connections.begin(); it != w.connections.end();) {
        if (it->second->closed) {
          it = w.connections.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void accept_all(Worker& w) {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          listener_rests_until = std::chrono::steady_clock::now() + kAcceptRest;
          w.watch(listener, &listener_tag, 0, EPOLL_CTL_MOD);
        }
        return;
      }
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Worker& to = *workers[next_worker++ % workers.size()];
      if (&to == &w) {
        adopt(w, client);
      } else {
        {
          std::lock_guard lock(to.inbox_m);
          to.inbox.push_back(client);
        }
        to.poke();
      }
    }
  }

  void take_inbox(Worker& w) {
    std::vector<int> taken;
    {
      std::lock_guard lock(w.inbox_m);
      taken.swap(w.inbox);
    }
    for (const int fd : taken) adopt(w, fd);
  }

  // A new client: it reaches the core once it has greeted (front/frames.h).
  void adopt(Worker& w, int client) {
    auto c = std::make_unique<Connection>(rules);
    c->client = client;
    c->serial = ++w.serial;
    c->client_events = EPOLLIN;
    w.watch(c->client, &c->client_tag, c->client_events, EPOLL_CTL_ADD);
    Connection* raw = c.get();
    w.greeting.emplace_back(std::chrono::steady_clock::now() + rules.greeting_limit, raw->serial, raw);
    w.connections.emplace(raw, std::move(c));
  }

  // Gives the core its end of a greeted connection; false when no more go to the core.
  bool hand_over(Worker& w, Connection& c) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return false;
    {
      std::lock_guard lock(accept_m);
      if (!accepting) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
      }
      hand_to_core(pair[1]);  // the core's from here on
    }
    c.core = pair[0];
    c.core_events = EPOLLIN;
    w.watch(c.core, &c.core_tag, c.core_events, EPOLL_CTL_ADD);
    return true;
  }

  void close_connection(Connection& c) {
    if (c.client >= 0) ::close(c.client);
    if (c.core >= 0) ::close(c.core);
    c.client = c.core = -1;
    c.closed = true;
  }

  void core_gone(Worker& w, Connection& c) {
    c.core_eof = true;
    if (c.core >= 0) {
      ::epoll_ctl(w.epoll, EPOLL_CTL_DEL, c.core, nullptr);
      ::close(c.core);
      c.core = -1;
    }
    c.to_core = {};
  }

  void serve(Worker& w, Connection& c, Side side, uint32_t events) {
    if (events & EPOLLERR) return close_connection(c);
    if (c.draining) return drain(w, c, events);
    if (side == Side::client) {
      if (events & (EPOLLIN | EPOLLHUP)) {
        if (!read_once(c.client, c.from_client, c.client_eof)) return close_connection(c);
        c.frames.from_client(c.from_client, c.to_core.bytes, c.to_client.bytes);
        if (c.core < 0 && !c.core_eof && c.frames.greeted() && !c.frames.broken() && !hand_over(w, c)) {
          return close_connection(c);
        }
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
        if (eof) core_gone(w, c);
      }
    }
    progress(w, c);
  }

  // A connection the front ends: the core's side closes at once; the client's gets what waits
  // for it (a GOAWAY), then the end of the stream, and what it still sends is read and dropped
  // until it closes too or a short time passed, so that closing does not reset the connection
  // before the client has read the GOAWAY.
  void start_draining(Worker& w, Connection& c) {
    c.draining = true;
    if (c.core >= 0) core_gone(w, c);
    w.draining.emplace_back(std::chrono::steady_clock::now() + kDrainTime, c.serial, &c);
    c.client_events = EPOLLIN | (c.to_client.waiting() > 0 ? uint32_t{EPOLLOUT} : 0u);
    w.watch(c.client, &c.client_tag, c.client_events, EPOLL_CTL_MOD);
    drain(w, c, 0);
  }

  void drain(Worker& w, Connection& c, uint32_t events) {
    if (c.to_client.waiting() > 0) {
      if (!write_some(c.client, c.to_client)) return close_connection(c);
      if (c.to_client.waiting() == 0) {
        ::shutdown(c.client, SHUT_WR);
        c.client_events = EPOLLIN;
        w.watch(c.client, &c.client_tag, c.client_events, EPOLL_CTL_MOD);
      }
    } else if (!c.client_write_shut) {
      ::shutdown(c.client, SHUT_WR);
    }
    c.client_write_shut = c.to_client.waiting() == 0;
    if (events & (EPOLLIN | EPOLLHUP)) {
      char buf[16384];
      for (;;) {
        const ssize_t n = ::read(c.client, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return close_connection(c);
        break;
      }
    }
  }

  void progress(Worker& w, Connection& c) {
    if (c.frames.broken()) return start_draining(w, c);
    if (c.core >= 0 && c.to_core.waiting() > 0 && !write_some(c.core, c.to_core)) core_gone(w, c);
    if (c.to_client.waiting() > 0 && !write_some(c.client, c.to_client)) return close_connection(c);
    if (c.core_eof) {
      // Nothing more can come for the client: once it has what there was, the connection ends.
      if (c.to_client.waiting() == 0) return close_connection(c);
    } else if (c.client_eof && c.core < 0) {
      return close_connection(c);  // gone before it greeted
    } else if (c.client_eof && c.to_core.waiting() == 0 && !c.core_write_shut) {
      ::shutdown(c.core, SHUT_WR);
      c.core_write_shut = true;
    }
    const bool room = c.to_core.waiting() < kMostWaiting && c.to_client.waiting() < kMostWaiting;
    // The front's own answers wait for the core's frame under way: the core is read on while they
    // do, the client no more once they are many.
    const bool client_room = room && c.to_client.waiting() + c.frames.answers_waiting() < kMostWaiting;
    const uint32_t client_events = (!c.client_eof && client_room ? uint32_t{EPOLLIN} : 0u) | (c.to_client.waiting() > 0 ? uint32_t{EPOLLOUT} : 0u);
    if (client_events != c.client_events) {
      c.client_events = client_events;
      w.watch(c.client, &c.client_tag, client_events, EPOLL_CTL_MOD);
    }
    if (c.core >= 0) {
      const uint32_t core_events = (room ? uint32_t{EPOLLIN} : 0u) | (c.to_core.waiting() > 0 ? uint32_t{EPOLLOUT} : 0u);
      if (core_events != c.core_events) {
        c.core_events = core_events;
        w.watch(c.core, &c.core_tag, core_events, EPOLL_CTL_MOD);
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
  // A few threads carry the bytes, each its own connections, so that no connection waits behind
  // another's.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  for (size_t i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    w->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->epoll < 0 || w->wake < 0) return Err(std::string("could not start the listener: ") + std::strerror(errno), "io");
    w->watch(w->wake, &w->wake_tag, EPOLLIN, EPOLL_CTL_ADD);
    loop->workers.push_back(std::move(w));
  }
  loop->workers.front()->watch(loop->listener, &loop->listener_tag, EPOLLIN, EPOLL_CTL_ADD);
  std::unique_ptr<RequestFront> front(new RequestFront());
  Loop* raw = loop.get();
  front->loop_ = std::move(loop);
  for (auto& w : raw->workers) {
    Worker* wp = w.get();
    wp->thread = std::thread([raw, wp] {
      ::pthread_setname_np(::pthread_self(), "dashboard-front");
      raw->run(*wp);
    });
  }
  return front;
}

RequestFront::~RequestFront() {
  if (!loop_) return;
  loop_->stopping.store(true);
  for (auto& w : loop_->workers) w->poke();
  for (auto& w : loop_->workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

int RequestFront::port() const { return loop_->port; }

void RequestFront::stop_accepting() {
  {
    std::lock_guard lock(loop_->accept_m);
    loop_->accepting = false;
  }
  loop_->workers.front()->poke();
}

}  // namespace qel::dashboard_server::front
