#include "qel_dashboard_server/front/front.h"

#include <fcntl.h>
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
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qel::dashboard_server::front {
namespace {

using Clock = std::chrono::steady_clock;

// What one side may have waiting to be written before the other side is read no more.
constexpr size_t kMostWaiting = 1u << 20;
// What one turn takes from a session for one side, and reads from one descriptor: a connection
// with much to move yields to the others of its thread between turns.
constexpr size_t kTurnBytes = 256u << 10;
constexpr size_t kReadPiece = 64u << 10;
// A listener that cannot take a connection (no descriptor left) rests this long.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// How often a thread looks for connections past their greeting time and held-back windows.
constexpr auto kSweep = std::chrono::milliseconds(50);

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
  explicit Connection(const FrameRules& rules) : frames(rules) {}
  int client = -1, core = -1;
  Tag client_tag{Side::client, this}, core_tag{Side::core, this};
  ConnectionFrames frames;
  Outgoing to_client, to_core;
  uint32_t client_events = 0, core_events = 0;
  Clock::time_point greet_by;
  bool core_gone = false;
  bool closed = false;
};

// Reads once into `buf`; the count read, 0 at the end, -1 when nothing is there, -2 on failure.
ssize_t read_once(int fd, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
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

void watch(int epoll, int fd, Tag* tag, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  ::epoll_ctl(epoll, op, fd, &ev);
}

void wake_up(int fd) {
  const uint64_t one = 1;
  (void)::write(fd, &one, sizeof one);
}

}  // namespace

// One thread and the connections it serves.
struct Worker {
  RequestFront::Loop& loop;
  int epoll = -1, wake = -1;
  Tag wake_tag{Side::wake, nullptr};
  std::mutex incoming_m;
  std::vector<int> incoming;  // accepted, not yet taken by the thread
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections;
  std::thread thread;

  explicit Worker(RequestFront::Loop& l) : loop(l) {}
  ~Worker() {
    for (auto& [_, c] : connections) {
      if (c->client >= 0) ::close(c->client);
      if (c->core >= 0) ::close(c->core);
    }
    for (const int fd : incoming) ::close(fd);
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }

  void run();
  void take_incoming();
  void serve(Connection& c, Side side, uint32_t events);
  void pump(Connection& c);
  bool reach_core(Connection& c);
  void close_connection(Connection& c);
  void core_gone(Connection& c);
  void sweep();
};

struct RequestFront::Loop {
  int epoll = -1, listener = -1, wake = -1, port = 0;
  FrameRules rules;
  std::function<void(int)> hand_to_core;
  Tag listener_tag{Side::listener, nullptr}, wake_tag{Side::wake, nullptr};
  std::mutex accept_m;
  bool accepting = true;  // guarded by accept_m
  std::atomic<bool> stopping{false};
  std::optional<Clock::time_point> listener_rests_until;
  std::vector<std::unique_ptr<Worker>> workers;
  size_t next_worker = 0;
  std::thread thread;

  ~Loop() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }

  void run() {
    epoll_event events[16];
    while (!stopping.load()) {
      int timeout = -1;
      if (listener_rests_until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*listener_rests_until - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      const int n = ::epoll_wait(epoll, events, 16, timeout);
      if (n < 0 && errno != EINTR) break;
      if (listener_rests_until && Clock::now() >= *listener_rests_until && listener >= 0) {
        listener_rests_until.reset();
        watch(epoll, listener, &listener_tag, EPOLLIN, EPOLL_CTL_MOD);
      }
      for (int i = 0; i < n; ++i) {
        auto* tag = static_cast<Tag*>(events[i].data.ptr);
        if (tag->side == Side::listener) {
          accept_all();
        } else {
          uint64_t count;
          while (::read(wake, &count, sizeof count) > 0) {
          }
        }
      }
      std::lock_guard lock(accept_m);
      if (!accepting && listener >= 0) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
        ::close(listener);
        listener = -1;
        listener_rests_until.reset();
      }
    }
  }

  void accept_all() {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          listener_rests_until = Clock::now() + kAcceptRest;
          watch(epoll, listener, &listener_tag, 0, EPOLL_CTL_MOD);
        }
        return;
      }
      {
        std::lock_guard lock(accept_m);
        if (!accepting) {
          ::close(client);
          return;
        }
      }
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Worker& w = *workers[next_worker++ % workers.size()];
      {
        std::lock_guard lock(w.incoming_m);
        w.incoming.push_back(client);
      }
      wake_up(w.wake);
    }
  }
};

void Worker::run() {
  epoll_event events[64];
  auto next_sweep = Clock::now() + kSweep;
  while (!loop.stopping.load()) {
    const int n = ::epoll_wait(epoll, events, 64, static_cast<int>(kSweep.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      auto* tag = static_cast<Tag*>(events[i].data.ptr);
      if (tag->side == Side::wake) {
        uint64_t count;
        while (::read(wake, &count, sizeof count) > 0) {
        }
        take_incoming();
      } else if (!tag->connection->closed) {
        serve(*tag->connection, tag->side, events[i].events);
      }
    }
    if (Clock::now() >= next_sweep) {
      sweep();
      next_sweep = Clock::now() + kSweep;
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

void Worker::take_incoming() {
  std::vector<int> fds;
  {
    std::lock_guard lock(incoming_m);
    fds.swap(incoming);
  }
  for (const int fd : fds) {
    auto c = std::make_unique<Connection>(loop.rules);
    c->client = fd;
    c->greet_by = Clock::now() + loop.rules.greeting_time;
    c->client_events = EPOLLIN;
    watch(epoll, c->client, &c->client_tag, c->client_events, EPOLL_CTL_ADD);
    Connection* raw = c.get();
    connections.emplace(raw, std::move(c));
    pump(*raw);  // the front's SETTINGS go out at once
  }
}

void Worker::sweep() {
  const auto now = Clock::now();
  for (auto& [_, c] : connections) {
    if (c->closed) continue;
    // A connection that has not said hello in time is closed; it never reached the core.
    if (!c->frames.greeted() && now >= c->greet_by) {
      close_connection(*c);
      continue;
    }
    if (!c->frames.holding_back()) continue;
    c->frames.retry_held();
    pump(*c);
  }
}

void Worker::close_connection(Connection& c) {
  if (c.client >= 0) ::close(c.client);
  if (c.core >= 0) ::close(c.core);
  c.client = c.core = -1;
  c.closed = true;
}

void Worker::core_gone(Connection& c) {
  c.core_gone = true;
  c.frames.core_closed();
  if (c.core >= 0) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.core, nullptr);
    ::close(c.core);
    c.core = -1;
  }
  c.to_core = {};
}

bool Worker::reach_core(Connection& c) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return false;
  {
    std::lock_guard lock(loop.accept_m);
    if (!loop.accepting) {
      ::close(pair[0]);
      ::close(pair[1]);
      return false;
    }
    loop.hand_to_core(pair[1]);  // the core's from here on
  }
  c.core = pair[0];
  c.core_events = EPOLLIN;
  watch(epoll, c.core, &c.core_tag, c.core_events, EPOLL_CTL_ADD);
  return true;
}

void Worker::serve(Connection& c, Side side, uint32_t events) {
  char buf[kReadPiece];
  if (side == Side::client) {
    if (events & EPOLLERR) return close_connection(c);
    if (events & (EPOLLIN | EPOLLHUP)) {
      const ssize_t n = read_once(c.client, buf, sizeof buf);
      // A client that is gone can be told nothing more; what it had not ended is no request.
      if (n == 0 || n == -2) return close_connection(c);
      if (n > 0) c.frames.from_client(std::string_view(buf, static_cast<size_t>(n)));
    }
  } else {
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      // Whatever the core wrote before it closed is read (a GOAWAY among it), within one turn's bytes.
      size_t taken = 0;
      bool gone = false;
      while (taken < kTurnBytes) {
        const ssize_t n = read_once(c.core, buf, sizeof buf);
        if (n == -1) break;
        if (n <= 0) {
          gone = true;
          break;
        }
        taken += static_cast<size_t>(n);
        c.frames.from_core(std::string_view(buf, static_cast<size_t>(n)));
      }
      if (gone) core_gone(c);
    }
  }
  pump(c);
}

void Worker::pump(Connection& c) {
  if (c.closed) return;
  if (c.frames.greeted() && c.core < 0 && !c.core_gone && !reach_core(c)) core_gone(c);
  bool more_client = false, more_core = false;
  for (int round = 0; round < 4; ++round) {
    more_core = false;
    if (c.core >= 0 && c.to_core.waiting() < kTurnBytes) {
      const size_t before = c.to_core.bytes.size();
      c.frames.take_for_core(c.to_core.bytes, kTurnBytes);
      more_core = c.to_core.bytes.size() - before >= kTurnBytes / 2;
    }
    if (c.core >= 0 && c.to_core.waiting() > 0 && !write_some(c.core, c.to_core)) core_gone(c);
    const size_t before = c.to_client.bytes.size();
    if (c.to_client.waiting() < kTurnBytes) c.frames.take_for_client(c.to_client.bytes, kTurnBytes);
    more_client = c.to_client.bytes.size() - before >= kTurnBytes / 2;
    if (c.to_client.waiting() > 0 && !write_some(c.client, c.to_client)) return close_connection(c);
    // Only while everything went out and a session may have more.
    if (!(more_client || more_core) || c.to_client.waiting() > 0 || c.to_core.waiting() > 0) break;
  }
  if (c.frames.finished() && c.to_client.waiting() == 0) return close_connection(c);
  const bool room = c.to_core.waiting() < kMostWaiting && c.to_client.waiting() < kMostWaiting;
  const uint32_t client_events = (room ? uint32_t{EPOLLIN} : 0u) |
                                 (c.to_client.waiting() > 0 || more_client ? uint32_t{EPOLLOUT} : 0u);
  if (client_events != c.client_events) {
    c.client_events = client_events;
    watch(epoll, c.client, &c.client_tag, client_events, EPOLL_CTL_MOD);
  }
  if (c.core >= 0) {
    const uint32_t core_events = (c.to_client.waiting() < kMostWaiting ? uint32_t{EPOLLIN} : 0u) |
                                 (c.to_core.waiting() > 0 || more_core ? uint32_t{EPOLLOUT} : 0u);
    if (core_events != c.core_events) {
      c.core_events = core_events;
      watch(epoll, c.core, &c.core_tag, core_events, EPOLL_CTL_MOD);
    }
  }
}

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
  if (!loop->rules.held) loop->rules.held = std::make_shared<HeldBytes>();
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
  watch(loop->epoll, loop->listener, &loop->listener_tag, EPOLLIN, EPOLL_CTL_ADD);
  watch(loop->epoll, loop->wake, &loop->wake_tag, EPOLLIN, EPOLL_CTL_ADD);
  // A few threads, each serving its own connections: the core has threads of its own.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
  for (size_t i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>(*loop);
    w->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    w->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->epoll < 0 || w->wake < 0) return Err(std::string("could not start the listener: ") + std::strerror(errno), "io");
    watch(w->epoll, w->wake, &w->wake_tag, EPOLLIN, EPOLL_CTL_ADD);
    loop->workers.push_back(std::move(w));
  }
  std::unique_ptr<RequestFront> front(new RequestFront());
  Loop* raw = loop.get();
  front->loop_ = std::move(loop);
  for (auto& w : raw->workers) {
    Worker* wp = w.get();
    wp->thread = std::thread([wp] { wp->run(); });
  }
  raw->thread = std::thread([raw] { raw->run(); });
  return front;
}

RequestFront::~RequestFront() {
  if (!loop_) return;
  loop_->stopping.store(true);
  wake_up(loop_->wake);
  if (loop_->thread.joinable()) loop_->thread.join();
  for (auto& w : loop_->workers) {
    wake_up(w->wake);
    if (w->thread.joinable()) w->thread.join();
  }
  loop_->workers.clear();
}

int RequestFront::port() const { return loop_->port; }

void RequestFront::stop_accepting() {
  {
    std::lock_guard lock(loop_->accept_m);
    loop_->accepting = false;
  }
  wake_up(loop_->wake);
}

}  // namespace qel::dashboard_server::front
