#include "qel_dashboard_server/front/front.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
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
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "qel_dashboard/socket_hooks.h"

namespace qel::dashboard_server::front {
namespace {

namespace hooks = qel_dashboard::socket_hooks;

// What may wait for the client, the front's own answers among it, before the connection is ended.
constexpr size_t kMostWaiting = 1u << 20;
// The most of the core's bytes taken at one write, and read from the client at one read.
constexpr size_t kTakePiece = 256u << 10;
// A listener that cannot take a connection (no descriptor left) rests this long.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// How long a connection the front ended is read (and dropped) before the core is told it ended.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr uint32_t kEnhanceYourCalm = 11;
// Epoll data of a handed-over connection's watch carries this bit with its id (no pointer has it).
constexpr uint64_t kHandedOver = uint64_t{1} << 63;

std::optional<std::pair<std::string, std::string>> split_address(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return std::nullopt;
  return std::make_pair(host, port);
}

// Empties a buffer; a large one gives its memory back (an idle connection keeps little).
void let_go(std::string& bytes) {
  if (bytes.capacity() > (64u << 10)) {
    std::string().swap(bytes);
  } else {
    bytes.clear();
  }
}

size_t iov_total(const msghdr* m) {
  size_t total = 0;
  for (size_t i = 0; i < m->msg_iovlen; ++i) total += m->msg_iov[i].iov_len;
  return total;
}

// The core learns from the TCP_INQ message how much more there is to read: what the system holds
// plus what the front has ready and did not fit.
void report_waiting(msghdr* m, size_t capacity, size_t extra, bool have_system_count) {
  if (capacity == 0 || m->msg_control == nullptr) return;
  if (!have_system_count) m->msg_controllen = 0;
  for (cmsghdr* c = m->msg_controllen > 0 ? CMSG_FIRSTHDR(m) : nullptr; c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int waiting;
      std::memcpy(&waiting, CMSG_DATA(c), sizeof waiting);
      waiting = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(waiting, 0)) + extra, INT32_MAX));
      std::memcpy(CMSG_DATA(c), &waiting, sizeof waiting);
      return;
    }
  }
  if (have_system_count && extra == 0) return;
  if (capacity - m->msg_controllen < CMSG_SPACE(sizeof(int))) return;
  auto* c = reinterpret_cast<cmsghdr*>(static_cast<char*>(m->msg_control) + m->msg_controllen);
  std::memset(c, 0, CMSG_SPACE(sizeof(int)));
  c->cmsg_level = SOL_TCP;
  c->cmsg_type = TCP_CM_INQ;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // Unknown what the system holds: one more read asks it.
  const int waiting = static_cast<int>(std::min<size_t>(have_system_count ? extra : extra + 1, INT32_MAX));
  std::memcpy(CMSG_DATA(c), &waiting, sizeof waiting);
  m->msg_controllen += CMSG_SPACE(sizeof(int));
}

}  // namespace

// The timers and write watches of the connections handed to the core, kept on the first
// worker's thread; gone (and doing nothing) once the front stopped.
struct Watches;

// A connection the core serves: its reads and writes pass through the frames' reading in the
// core's own calls (qel_dashboard/socket_hooks.h), so no byte waits for another thread.
class HandedOver : public hooks::SocketHook, public std::enable_shared_from_this<HandedOver> {
 public:
  HandedOver(FrameRules rules, uint64_t id, int fd, std::shared_ptr<Watches> watches)
      : ended_closed_(rules.ended_connection_closed), frames_(std::move(rules)), id_(id), fd_(fd), watches_(std::move(watches)) {}

  ssize_t recvmsg(int fd, msghdr* message, int flags) override;
  ssize_t sendmsg(int fd, const msghdr* message, int flags) override;
  void closing(int fd) override;

  // The client can take more (a watch asked for it).
  void writable();
  // The time to read and drop what the client sends after its connection was ended ran out.
  void drained();

 private:
  size_t copy_ready(msghdr* message);
  ssize_t drop_what_comes(int fd, int flags);
  void flush_locked();
  void end_locked();

  const std::function<void()> ended_closed_;
  std::mutex mu_;
  ConnectionFrames frames_;
  const uint64_t id_;
  const int fd_;
  const std::shared_ptr<Watches> watches_;
  Pending from_client_, from_core_;
  std::string ready_;       // what goes on to the core, not yet read by it
  size_t ready_at_ = 0;
  std::string out_;         // what goes to the client, not yet taken by the system
  size_t out_at_ = 0;
  bool watched_ = false;    // a write watch is asked for
  bool registered_ = false; // the descriptor is in the watches' epoll set
  bool ended_ = false;      // the front ended it: its last words go out, what comes is dropped
  bool write_shut_ = false;
  bool dead_ = false;       // the system failed a write: the core's calls go to it as they are
  bool closed_ = false;
  std::atomic<bool> drained_{false};  // the time to drain an ended connection ran out
};

struct Watches {
  std::mutex mu;
  bool alive = true;  // guarded by mu
  int epoll = -1, wake = -1;
  std::unordered_map<uint64_t, std::weak_ptr<HandedOver>> by_id;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<HandedOver>>> drains;

  // A one-shot watch for the client's socket to take more; false once the front stopped.
  void watch_writable(int fd, uint64_t id, bool& registered) {
    std::lock_guard lock(mu);
    if (!alive) return;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.u64 = id | kHandedOver;
    if (registered && ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev) == 0) return;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0 || (errno == EEXIST && ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev) == 0)) {
      registered = true;
    }
  }
  void drain_later(std::weak_ptr<HandedOver> c) {
    std::lock_guard lock(mu);
    if (!alive) return;
    drains.emplace_back(std::chrono::steady_clock::now() + kDrainTime, std::move(c));
    const uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }
  void add(uint64_t id, std::weak_ptr<HandedOver> c) {
    std::lock_guard lock(mu);
    by_id.emplace(id, std::move(c));
  }
  void forget(uint64_t id) {
    std::lock_guard lock(mu);
    by_id.erase(id);
  }
  std::shared_ptr<HandedOver> find(uint64_t id) {
    std::lock_guard lock(mu);
    const auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second.lock();
  }
};

size_t HandedOver::copy_ready(msghdr* message) {
  size_t copied = 0;
  for (size_t i = 0; i < message->msg_iovlen && ready_at_ < ready_.size(); ++i) {
    const size_t k = std::min(message->msg_iov[i].iov_len, ready_.size() - ready_at_);
    std::memcpy(message->msg_iov[i].iov_base, ready_.data() + ready_at_, k);
    ready_at_ += k;
    copied += k;
  }
  if (ready_at_ == ready_.size()) {
    let_go(ready_);
    ready_at_ = 0;
  }
  return copied;
}

// An ended connection's reads: what the client sends is dropped, the core hears of nothing but
// its end. At most a piece at a time: a client that keeps sending is read on at its next edge,
// and once the time to drain ran out (its shutdown is an edge too), the core reads the end.
ssize_t HandedOver::drop_what_comes(int fd, int flags) {
  if (drained_.load()) return 0;
  char buf[16384];
  for (size_t dropped = 0; dropped < kTakePiece;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, flags);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
  errno = EAGAIN;
  return -1;
}

ssize_t HandedOver::recvmsg(int fd, msghdr* message, int flags) {
  if (flags & (MSG_PEEK | MSG_ERRQUEUE)) return hooks::system_recvmsg(fd, message, flags);
  const size_t capacity = message->msg_control ? message->msg_controllen : 0;
  bool drop;
  {
    std::lock_guard lock(mu_);
    if (dead_ && !ended_) return hooks::system_recvmsg(fd, message, flags);
    drop = ended_;
    if (!drop && ready_at_ < ready_.size()) {
      message->msg_flags = 0;
      const size_t copied = copy_ready(message);
      report_waiting(message, capacity, ready_.size() - ready_at_, false);
      return static_cast<ssize_t>(copied);
    }
  }
  if (drop) {
    message->msg_controllen = 0;
    return drop_what_comes(fd, flags);
  }
  // What the system gives goes through this thread's buffer (no connection keeps one), as much at
  // a time as the core asked for: the core learns of no more than the system holds.
  thread_local const std::unique_ptr<char[]> scratch(new char[kTakePiece]);
  const size_t ask = std::clamp<size_t>(iov_total(message), 1, kTakePiece);
  for (size_t taken = 0;;) {
    iovec piece{scratch.get(), ask};
    msghdr read{};
    read.msg_iov = &piece;
    read.msg_iovlen = 1;
    read.msg_control = message->msg_control;
    read.msg_controllen = capacity;
    const ssize_t n = hooks::system_recvmsg(fd, &read, flags);
    message->msg_controllen = read.msg_controllen;
    message->msg_flags = read.msg_flags;
    if (n <= 0) return n;
    std::lock_guard lock(mu_);
    if (ended_) {
      message->msg_controllen = 0;
      return drop_what_comes(fd, flags);
    }
    from_client_.append(scratch.get(), static_cast<size_t>(n));
    taken += static_cast<size_t>(n);
    frames_.from_client(from_client_, ready_, out_);
    // A read that took a piece and brought the core nothing (frames the front drops) returns with
    // a frame the core ignores: the core's thread is the core's again between pieces.
    if (taken >= kTakePiece && ready_at_ == ready_.size() && !frames_.broken()) frames_.nothing_for_core(ready_);
    // The front's own answers wait while a frame of the core's is under way; a client that asks
    // for more of them than that and reads nothing is not served on.
    if (!frames_.broken() && out_.size() - out_at_ + frames_.answers_waiting() > kMostWaiting) {
      frames_.end_connection(kEnhanceYourCalm);
      frames_.from_core(from_core_, out_, ready_);  // takes nothing more; lets the GOAWAY out
    }
    if (frames_.broken()) {
      end_locked();
      message->msg_controllen = 0;
      return drop_what_comes(fd, flags);
    }
    flush_locked();
    if (ready_at_ < ready_.size()) {
      const size_t copied = copy_ready(message);
      report_waiting(message, capacity, ready_.size() - ready_at_, true);
      return static_cast<ssize_t>(copied);
    }
    // Nothing for the core yet (the rest of a frame is to come): the system is asked again, and
    // says when it has no more.
  }
}

ssize_t HandedOver::sendmsg(int fd, const msghdr* message, int flags) {
  std::lock_guard lock(mu_);
  const size_t total = iov_total(message);
  if (dead_ && !ended_) return hooks::system_sendmsg(fd, message, flags);
  if (ended_ || closed_) return static_cast<ssize_t>(total);  // the client hears no more of the core
  flush_locked();
  if (dead_) return hooks::system_sendmsg(fd, message, flags);
  if (out_at_ < out_.size()) {
    errno = EAGAIN;  // the core waits for the socket to take more, as the watch does
    return -1;
  }
  size_t taken = 0;
  for (size_t i = 0; i < message->msg_iovlen && taken < kTakePiece; ++i) {
    const size_t k = std::min(message->msg_iov[i].iov_len, kTakePiece - taken);
    from_core_.append(static_cast<const char*>(message->msg_iov[i].iov_base), k);
    taken += k;
  }
  // Window given back for frames the client never sees goes with the core's next read.
  frames_.from_core(from_core_, out_, ready_);
  if (frames_.broken()) end_locked();
  flush_locked();
  return static_cast<ssize_t>(taken);
}

void HandedOver::flush_locked() {
  while (out_at_ < out_.size() && !dead_) {
    const ssize_t n = ::send(fd_, out_.data() + out_at_, out_.size() - out_at_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_at_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!watched_) {
        watched_ = true;
        watches_->watch_writable(fd_, id_, registered_);
      }
      return;
    }
    dead_ = true;  // the core learns of it from its own calls
  }
  let_go(out_);
  out_at_ = 0;
  if (ended_ && !write_shut_ && !dead_) {
    ::shutdown(fd_, SHUT_WR);
    write_shut_ = true;
  }
}

void HandedOver::end_locked() {
  if (ended_) return;
  ended_ = true;
  ready_.clear();
  ready_at_ = 0;
  watches_->drain_later(weak_from_this());
  flush_locked();
}

void HandedOver::closing(int) {
  bool ended;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ended = ended_;
    watches_->forget(id_);
  }
  // Its buffers go with the hook, right after; the core's state of it goes with the close.
  if (ended && ended_closed_) ended_closed_();
}

void HandedOver::writable() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  watched_ = false;
  flush_locked();
}

void HandedOver::drained() {
  std::lock_guard lock(mu_);
  // The core reads the end of the connection and closes it.
  drained_.store(true);
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

// One thread's connections still greeting, on an epoll set of its own; the first also holds the
// listener and the watches of the connections handed over.
struct Worker {
  int epoll = -1, wake = -1;
  std::mutex inbox_m;
  std::vector<int> inbox;  // accepted clients handed over by the first worker; guarded by inbox_m
  std::unordered_map<uint64_t, int> greeters;  // the clients that have not yet greeted, by serial
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> deadlines;  // in the order they began
  std::thread thread;

  ~Worker() {
    for (auto& [_, fd] : greeters) ::close(fd);
    std::lock_guard lock(inbox_m);
    for (const int fd : inbox) ::close(fd);
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }

  void poke() const {
    const uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }
};

// Epoll data of the listener and of a worker's wake; a greeter's is its serial (from 1 up).
constexpr uint64_t kListenerTag = 0, kWakeTag = ~kHandedOver;

struct RequestFront::Loop {
  int listener = -1, port = 0;
  FrameRules rules;
  std::function<void(int)> hand_to_core;
  std::mutex accept_m;
  bool accepting = true;  // guarded by accept_m
  std::atomic<bool> stopping{false};
  std::optional<std::chrono::steady_clock::time_point> listener_rests_until;  // the first worker's
  std::vector<std::unique_ptr<Worker>> workers;
  size_t next_worker = 0;
  std::atomic<uint64_t> serial{0};
  std::shared_ptr<Watches> watches = std::make_shared<Watches>();

  ~Loop() {
    if (listener >= 0) ::close(listener);
  }

  static void watch(int epoll, int fd, uint64_t tag, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll, op, fd, &ev);
  }

  void run(Worker& w) {
    const bool first = &w == workers.front().get();
    epoll_event events[64];
    while (!stopping.load()) {
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> until;
      if (first && listener_rests_until) until = listener_rests_until;
      if (!w.deadlines.empty()) until = until ? std::min(*until, w.deadlines.front().first) : w.deadlines.front().first;
      if (first) {
        std::lock_guard lock(watches->mu);
        if (!watches->drains.empty()) {
          until = until ? std::min(*until, watches->drains.front().first) : watches->drains.front().first;
        }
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
        watch(w.epoll, listener, kListenerTag, EPOLLIN, EPOLL_CTL_MOD);
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kListenerTag) {
          accept_all(w);
        } else if (tag == kWakeTag) {
          uint64_t count;
          while (::read(w.wake, &count, sizeof count) > 0) {
          }
          take_inbox(w);
        } else if (tag & kHandedOver) {
          if (auto c = watches->find(tag & ~kHandedOver)) c->writable();
        } else {
          greet(w, tag, events[i].events);
        }
      }
      const auto after = std::chrono::steady_clock::now();
      // A connection that has not said its preface and SETTINGS in time is closed.
      while (!w.deadlines.empty() && w.deadlines.front().first <= after) {
        const uint64_t serial_of = w.deadlines.front().second;
        w.deadlines.pop_front();
        if (const auto it = w.greeters.find(serial_of); it != w.greeters.end()) {
          ::close(it->second);
          w.greeters.erase(it);
        }
      }
      if (first) {
        std::vector<std::shared_ptr<HandedOver>> due;
        {
          std::lock_guard lock(watches->mu);
          while (!watches->drains.empty() && watches->drains.front().first <= after) {
            if (auto c = watches->drains.front().second.lock()) due.push_back(std::move(c));
            watches->drains.pop_front();
          }
        }
        for (const auto& c : due) c->drained();
        std::lock_guard lock(accept_m);
        if (!accepting && listener >= 0) {
          ::epoll_ctl(w.epoll, EPOLL_CTL_DEL, listener, nullptr);
          ::close(listener);
          listener = -1;
          listener_rests_until.reset();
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
          watch(w.epoll, listener, kListenerTag, 0, EPOLL_CTL_MOD);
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

  // A new client: it reaches the core once it has greeted, or shown that it does not greet. Its
  // bytes are only looked at (edge-triggered), the core reads them all.
  void adopt(Worker& w, int client) {
    const uint64_t s = ++serial;
    w.greeters.emplace(s, client);
    w.deadlines.emplace_back(std::chrono::steady_clock::now() + rules.greeting_limit, s);
    watch(w.epoll, client, s, EPOLLIN | EPOLLRDHUP | EPOLLET, EPOLL_CTL_ADD);
  }

  void greet(Worker& w, uint64_t s, uint32_t events) {
    const auto it = w.greeters.find(s);
    if (it == w.greeters.end()) return;
    const int fd = it->second;
    char buf[kLongestGreeting];
    ssize_t n;
    do {
      n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    const bool failed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (events & EPOLLERR);
    const bool greeted = n > 0 && greeting_of(std::string_view(buf, static_cast<size_t>(n))) == Greeting::whole;
    // One that said all it will say without a greeting never greets.
    if (!failed && !greeted && !(events & (EPOLLRDHUP | EPOLLHUP))) return;
    ::epoll_ctl(w.epoll, EPOLL_CTL_DEL, fd, nullptr);
    w.greeters.erase(it);
    if (failed || !greeted || !hand_over(fd)) ::close(fd);
  }

  // Gives the core a greeted connection, its reads and writes passing through the frames'
  // reading from here on; false when no more go to the core.
  bool hand_over(int fd) {
    std::lock_guard lock(accept_m);
    if (!accepting) return false;
    const uint64_t id = ++serial;
    auto c = std::make_shared<HandedOver>(rules, id, fd, watches);
    watches->add(id, c);
    hooks::attach(fd, std::move(c));
    hand_to_core(fd);  // the core's from here on
    return true;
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
  // A few threads wait for the greetings, so that a slow one keeps no other waiting.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 2);
  for (size_t i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    w->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->epoll < 0 || w->wake < 0) return Err(std::string("could not start the listener: ") + std::strerror(errno), "io");
    Loop::watch(w->epoll, w->wake, kWakeTag, EPOLLIN, EPOLL_CTL_ADD);
    loop->workers.push_back(std::move(w));
  }
  Worker& first = *loop->workers.front();
  loop->watches->epoll = first.epoll;
  loop->watches->wake = first.wake;
  Loop::watch(first.epoll, loop->listener, kListenerTag, EPOLLIN, EPOLL_CTL_ADD);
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
  // Connections the core still serves go on without watches (their epoll set closes with the
  // workers).
  std::lock_guard lock(loop_->watches->mu);
  loop_->watches->alive = false;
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
