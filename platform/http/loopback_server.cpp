#include "platform/http/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::http {
namespace {

// A worker pool that grows while tasks find no worker free, and lets a worker end after a while
// without work. Up to `at_once` workers start as soon as tasks wait for them; past that (up to
// `max`) one more starts each kStallTime in which tasks waited and none was taken up, the workers
// all held by tasks that do not end. So a burst of quick tasks (a thousand requests arriving
// together) is answered by the workers that keep up with it, not by a new thread for every task
// queued meanwhile (each costs its stack and an allocator arena), while tasks that hold their
// worker for long still each get one. Tasks past `max` wait their turn in order.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(size_t max, size_t at_once) : max_(max), at_once_(std::min(at_once, max)) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    std::vector<std::thread> ended;
    bool stall = false;  // the task waits with no worker free: the stall watcher looks
    {
      std::lock_guard lock(mutex_);
      ended = take_ended();
      tasks_.push_back(std::move(task));
      if (tasks_wait()) {
        if (workers_.size() < at_once_) {
          start_worker();
        } else if (!stopping_ && workers_.size() < max_) {
          // Started once, it watches until the pool shuts down (which joins it).
          if (!grower_.joinable()) grower_ = std::thread([this] { watch_for_stalls(); });
          stall = true;
        }
      }
    }
    wake_.notify_one();
    if (stall) stalled_.notify_one();
    for (auto& t : ended) t.join();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    stalled_.notify_all();
    if (grower_.joinable()) {
      auto grower = std::move(grower_);
      lock.unlock();
      grower.join();
      lock.lock();
    }
    while (!workers_.empty()) {
      auto worker = std::move(workers_.begin()->second);
      workers_.erase(workers_.begin());
      lock.unlock();
      worker.join();
      lock.lock();
    }
    for (auto& t : take_ended()) t.join();
  }

 private:
  static constexpr auto kIdleWorkerLife = std::chrono::seconds(10);
  static constexpr auto kStallTime = std::chrono::milliseconds(2);

  // With the lock held.
  void start_worker() {
    std::thread worker([this] { work(); });
    const auto id = worker.get_id();
    workers_.emplace(id, std::move(worker));
  }

  bool tasks_wait() const { return idle_ < tasks_.size(); }

  // Started once the pool holds `at_once` workers and tasks find none free: while tasks wait,
  // starts a worker after each kStallTime in which no task was taken up.
  void watch_for_stalls() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!tasks_wait() || workers_.size() >= max_) {
        stalled_.wait(lock, [&] { return stopping_ || (tasks_wait() && workers_.size() < max_); });
        continue;
      }
      const uint64_t taken = taken_;
      stalled_.wait_for(lock, kStallTime, [&] { return stopping_; });
      if (!stopping_ && taken_ == taken && tasks_wait() && workers_.size() < max_) start_worker();
    }
  }

  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    out.swap(ended_);
    return out;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, kIdleWorkerLife, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) {
        if (!woken && !stopping_) {
          // Idle too long: hand this thread to the next caller to join, unless shutdown has it.
          auto self = workers_.find(std::this_thread::get_id());
          if (self != workers_.end()) {
            ended_.push_back(std::move(self->second));
            workers_.erase(self);
          }
        }
        return;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      ++taken_;
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const size_t max_;
  const size_t at_once_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable stalled_;  // wakes the stall watcher
  std::deque<std::function<void()>> tasks_;
  std::unordered_map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> ended_;
  std::thread grower_;
  size_t idle_ = 0;
  uint64_t taken_ = 0;  // tasks taken up so far
  bool stopping_ = false;
};


// The library's own queue for accepted sockets: handing a socket to the watcher never waits, so
// it is done at once on the accepting thread.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

using Clock = std::chrono::steady_clock;

// The length of the request head at the start of `bytes` (through its empty line; lines may end in
// CR LF or LF alone), or 0 while it is incomplete. The search begins at `from` and, when it finds
// no end, leaves `from` where the next search must begin (at a line end whose next bytes have not
// arrived yet), so a head that arrives in many pieces is searched once in all, not once per piece.
size_t head_length(std::string_view bytes, size_t& from) {
  for (size_t i = bytes.find('\n', from); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    if (i + 2 >= bytes.size()) {
      from = i;
      return 0;
    }
  }
  from = bytes.size();
  return 0;
}

size_t head_length(std::string_view bytes) {
  size_t from = 0;
  return head_length(bytes, from);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_token_char(unsigned char c) {
  constexpr std::string_view kOther = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kOther.find(static_cast<char>(c)) != std::string_view::npos;
}

// The next line of a head, without its line end (CRLF or a bare LF), taken off the front of `head`.
std::string_view take_head_line(std::string_view& head) {
  const size_t end = head.find('\n');
  std::string_view line = head.substr(0, end);
  head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether the head (request line and field lines, through its empty line) may be read at all.
// Refused, as a request the library would read otherwise than its sender meant: a control
// character in the request line; a field line that continues the one before (obs-fold, which the
// library drops); a field name that is empty or holds anything but token characters, white space
// before the colon included (the library would not see "Content-Length : 5" and take the body for
// a second request); no colon; a control character but horizontal tab in a value (the library
// would cut a value at its NUL).
bool head_is_well_formed(std::string_view head) {
  bool first = true;
  while (!head.empty()) {
    const std::string_view line = take_head_line(head);
    if (first) {
      first = false;
      if (std::any_of(line.begin(), line.end(), [](unsigned char c) { return is_control(c); })) return false;
      continue;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_token_char(c); })) return false;
    const std::string_view value = line.substr(colon + 1);
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return is_control(c) && c != '\t'; })) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The head as the library is given it. Dropped: `Range` and `If-Range` (answers are always whole),
// and, when the connection is to close after this request, every `Connection` line, replaced by
// "Connection: close". Every "%" of a header value is written "%25", which the library's own
// decoding of header values turns back into "%", so handlers see the values as received.
struct PreparedHead {
  std::string text;
  bool announces_body = false;
};

// The head has passed head_is_well_formed: every field line holds a name and a colon.
PreparedHead prepare_head(std::string_view head, bool close) {
  std::vector<std::pair<std::string, std::string>> lines;  // lower-case name, line
  std::string_view request_line;
  bool first = true;
  PreparedHead out;
  while (!head.empty()) {
    const std::string_view line = take_head_line(head);
    if (first) {
      request_line = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string name = lower(line.substr(0, colon));
    if (name == "range" || name == "if-range") continue;
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "transfer-encoding" || (name == "content-length" && value != "0")) out.announces_body = true;
    lines.emplace_back(std::move(name), std::string(line));
  }
  close = close || out.announces_body;
  out.text.append(request_line).append("\r\n");
  for (const auto& [name, line] : lines) {
    if (close && name == "connection") continue;
    const size_t value_from = line.find(':') + 1;
    out.text.append(line, 0, value_from);
    for (size_t i = value_from; i < line.size(); ++i) {
      if (line[i] == '%') {
        out.text.append("%25");
      } else {
        out.text.push_back(line[i]);
      }
    }
    out.text.append("\r\n");
  }
  if (close) out.text.append("Connection: close\r\n");
  out.text.append("\r\n");
  return out;
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text.data(), text.size());
    port = ntohs(in->sin6_port);
  }
  ip = text.data();
}

// One request as the library reads it: the prepared head and whatever followed it, all already
// received; nothing more is read from the socket. What the library writes is kept in `out`, for
// the watcher to send: a worker never waits for the client.
class ReceivedStream : public httplib::Stream {
 public:
  ReceivedStream(int sock, std::string head, std::string_view rest, std::string& out)
      : sock_(sock), head_(std::move(head)), rest_(rest), out_(out) {}

  bool is_readable() const override { return used_ < head_.size() + rest_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = 0;
    if (used_ < head_.size()) {
      n = std::min(size, head_.size() - used_);
      std::memcpy(ptr, head_.data() + used_, n);
    } else {
      const size_t at = used_ - head_.size();
      n = std::min(size, rest_.size() - at);
      std::memcpy(ptr, rest_.data() + at, n);
    }
    used_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  size_t used() const { return used_; }

 private:
  int sock_;
  std::string head_;
  std::string_view rest_;
  std::string& out_;
  size_t used_ = 0;
};

// Where send_file_body leaves the body of the reply that this thread is making, while a
// LoopbackServer's worker makes one.
thread_local std::optional<FileBody>* answering_body = nullptr;

struct AnsweringBody {
  explicit AnsweringBody(std::optional<FileBody>* slot) { answering_body = slot; }
  ~AnsweringBody() { answering_body = nullptr; }
};

// Ends a connection: the reply already written leaves first, what the client still sends is
// dropped without a reset where possible.
void close_connection(int sock) {
  ::shutdown(sock, SHUT_WR);
  std::array<char, 4096> sink{};
  for (int i = 0; i < 16 && ::recv(sock, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(sock);
}

// A short answer sent without waiting (the watcher never blocks on one client), then the end.
void refuse_and_close(int sock, std::string_view status) {
  const std::string reply =
      "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(sock, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close_connection(sock);
}

}  // namespace

struct LoopbackServer::Connection {
  int sock = -1;
  std::string received;  // bytes received and not yet answered
  size_t searched = 0;   // where the search for the end of the head in `received` goes on
  Clock::time_point deadline;
  bool head_started = false;  // `deadline` is the head's (else the idle limit)
  bool peer_done = false;     // the client has closed its side
  bool registered = false;    // known to the watcher's epoll set
  size_t answered = 0;
  // The replies made and not yet sent: the bytes the library wrote, then a file body.
  std::string out;
  size_t out_sent = 0;
  std::optional<FileBody> body;
  size_t body_sent = 0;
  bool close_after = false;  // the connection ends once they are sent
  bool sending = false;      // watched for room to send (else for a head)

  enum class Sent { kAll, kBlocked, kBroken };
  // Sends what the socket takes now without waiting.
  Sent send_some() {
    while (out_sent < out.size()) {
      const ssize_t n = ::send(sock, out.data() + out_sent, out.size() - out_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out_sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Sent::kBlocked : Sent::kBroken;
      }
    }
    while (body && body_sent < body->size) {
      off_t offset = static_cast<off_t>(body_sent);
      const ssize_t n = ::sendfile(sock, *body->fd, &offset, std::min<size_t>(body->size - body_sent, 1 << 20));
      if (n > 0) {
        body_sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // 0: the file shrank; the connection ends short.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Sent::kBlocked : Sent::kBroken;
      }
    }
    return Sent::kAll;
  }
  // The replies are sent: nothing of them is kept.
  void sent() {
    out.clear();
    out_sent = 0;
    body.reset();
    body_sent = 0;
    sending = false;
  }

  void wait_for_next_head(const LoopbackLimits& limits) {
    searched = 0;
    head_started = !received.empty();
    deadline = Clock::now() + (head_started ? limits.head : limits.idle);
  }
};

// Collects request heads for every open connection on one thread (epoll) and hands each complete
// one to the worker pool; closes connections whose head is too slow, too large, or never begins.
struct LoopbackServer::Watcher {
  explicit Watcher(LoopbackServer& owner)
      : server(owner), pool(kLoopbackMaxWorkers, std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 32)) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
    thread = std::thread([this] { run(); });
  }

  ~Watcher() {
    stop();
    ::close(wake_fd);
    ::close(epoll_fd);
  }

  // Closes every watched connection and waits for the requests being answered; their connections
  // then close instead of coming back. The server (and this watcher) must still be whole meanwhile.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    wake();
    thread.join();
    pool.shutdown();
  }

  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof(one));
  }

  // Sends the connection's replies as far as the socket takes them now; the rest when it makes
  // room (kLoopbackWriteSeconds without any ends the connection). Then the connection ends, its
  // next complete head is answered, or it waits for its next head.
  void send(std::unique_ptr<Connection> c) {
    const size_t before = c->out_sent + c->body_sent;
    switch (c->send_some()) {
      case Connection::Sent::kAll:
        c->sent();
        if (c->close_after) {
          close_connection(c->sock);
        } else if (head_length(c->received) > 0) {
          pool.enqueue([this, raw = c.release()] { server.answer(std::unique_ptr<Connection>(raw)); });
        } else {
          c->wait_for_next_head(server.limits_);
          watch(std::move(c));
        }
        return;
      case Connection::Sent::kBlocked:
        if (!c->sending || c->out_sent + c->body_sent > before) {
          c->deadline = Clock::now() + std::chrono::seconds(kLoopbackWriteSeconds);
        }
        c->sending = true;
        watch(std::move(c));
        return;
      case Connection::Sent::kBroken:
        close_connection(c->sock);
        return;
    }
  }

  // Watches `connection` until its next request head is complete, or (while it is sending) until
  // its socket has room, or until its limit passes.
  void watch(std::unique_ptr<Connection> connection) {
    std::unique_lock lock(mutex);
    if (stopping) {
      lock.unlock();
      close_connection(connection->sock);
      return;
    }
    const int fd = connection->sock;
    const bool earliest = deadlines.empty() || connection->deadline < deadlines.begin()->first;
    deadlines.emplace(connection->deadline, fd);
    epoll_event ev{};
    ev.events = (connection->sending ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.fd = fd;
    const bool registered = connection->registered;
    connection->registered = true;
    waiting[fd] = std::move(connection);
    ::epoll_ctl(epoll_fd, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    lock.unlock();
    if (earliest) wake();
  }

  std::unique_ptr<Connection> take(int fd) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return nullptr;
    auto connection = std::move(it->second);
    waiting.erase(it);
    deadlines.erase({connection->deadline, fd});
    return connection;
  }

  enum class Next { kAnswer, kWait, kClose, kTooLarge };

  Next receive(Connection& c) const {
    const LoopbackLimits& limits = server.limits_;
    std::array<char, 16 * 1024> chunk;
    while (c.received.size() < limits.max_head_bytes) {
      const ssize_t n = ::recv(c.sock, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (!c.head_started) {
          c.head_started = true;
          c.deadline = Clock::now() + limits.head;
        }
        c.received.append(chunk.data(), static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        c.peer_done = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Next::kClose;
    }
    const size_t head = head_length(c.received, c.searched);
    if (head > 0) return head <= limits.max_head_bytes ? Next::kAnswer : Next::kTooLarge;
    if (c.received.size() >= limits.max_head_bytes) return Next::kTooLarge;
    return c.peer_done ? Next::kClose : Next::kWait;
  }

  void run() {
    std::array<epoll_event, 256> events{};
    for (;;) {
      int timeout_ms = -1;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        if (!deadlines.empty()) {
          const auto left = deadlines.begin()->first - Clock::now();
          timeout_ms = static_cast<int>(std::max<int64_t>(
              0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
      }
      const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout_ms);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd) {
          uint64_t count;
          (void)!::read(wake_fd, &count, sizeof(count));
          continue;
        }
        std::unique_ptr<Connection> c;
        {
          std::lock_guard lock(mutex);
          c = take(fd);
        }
        if (!c) continue;
        if (c->sending) {
          send(std::move(c));
          continue;
        }
        switch (receive(*c)) {
          case Next::kAnswer:
            pool.enqueue([this, raw = c.release()] { server.answer(std::unique_ptr<Connection>(raw)); });
            break;
          case Next::kWait:
            watch(std::move(c));
            break;
          case Next::kTooLarge:
            refuse_and_close(c->sock, "431 Request Header Fields Too Large");
            break;
          case Next::kClose:
            close_connection(c->sock);
            break;
        }
      }
      // Connections past their limit: a head begun but not finished in time, or none begun.
      std::vector<std::unique_ptr<Connection>> expired;
      {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
          const int fd = deadlines.begin()->second;
          deadlines.erase(deadlines.begin());
          auto it = waiting.find(fd);
          if (it == waiting.end()) continue;
          expired.push_back(std::move(it->second));
          waiting.erase(it);
        }
      }
      for (auto& c : expired) {
        if (c->sending) {
          close_connection(c->sock);  // no room for the reply for too long
        } else if (c->head_started) {
          refuse_and_close(c->sock, "408 Request Timeout");
        } else {
          close_connection(c->sock);
        }
      }
    }
    std::lock_guard lock(mutex);
    for (auto& [fd, c] : waiting) close_connection(fd);
    waiting.clear();
    deadlines.clear();
  }

  LoopbackServer& server;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::mutex mutex;
  std::unordered_map<int, std::unique_ptr<Connection>> waiting;
  std::set<std::pair<Clock::time_point, int>> deadlines;
  bool stopping = false;
  GrowingPool pool;
  std::thread thread;
};

LoopbackServer::LoopbackServer(LoopbackLimits limits)
    : limits_(limits), watcher_(std::make_unique<Watcher>(*this)) {
  new_task_queue = [] { return new InlineQueue(); };
}

// Workers still answering reach the watcher through `watcher_`: it is stopped while it is whole.
LoopbackServer::~LoopbackServer() { watcher_->stop(); }

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  const int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  // Nothing on this socket may wait: file bodies go out with sendfile, which has no flag for it.
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  auto connection = std::make_unique<Connection>();
  connection->sock = sock;
  connection->wait_for_next_head(limits_);
  watcher_->watch(std::move(connection));
  return true;
}

// Makes the replies to the requests whose heads have arrived whole, one after another, up to the
// first whose body is a file, then gives the connection to the watcher to send them. A head that
// may not be read is refused: 400, and the connection closes after the replies before it.
void LoopbackServer::answer(std::unique_ptr<Connection> c) {
  size_t start = 0;  // where the next request begins in `received`
  for (;;) {
    const std::string_view pending = std::string_view(c->received).substr(start);
    const size_t head = head_length(pending);
    if (head == 0) break;
    const std::string_view head_text = pending.substr(0, head);
    if (!head_is_well_formed(head_text)) {
      c->out.append("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      c->close_after = true;
      break;
    }
    const bool close = c->peer_done || ++c->answered >= keep_alive_max_count_;
    PreparedHead prepared = prepare_head(head_text, close);
    const bool closing = close || prepared.announces_body;
    const size_t prepared_size = prepared.text.size();
    ReceivedStream stream(c->sock, std::move(prepared.text), pending.substr(head), c->out);
    bool connection_closed = false;
    bool ok;
    {
      AnsweringBody slot(&c->body);
      ok = process_request(stream, closing, connection_closed, nullptr);
    }
    if (head_text.starts_with("HEAD ")) c->body.reset();  // its head alone was written
    // A head the library stopped reading part way (a request line it refused) ends the connection.
    if (!ok || closing || connection_closed || stream.used() < prepared_size) {
      c->close_after = true;
      break;
    }
    start += head + (stream.used() - prepared_size);
    if (c->body) break;  // the next reply follows this one's body
  }
  c->received.erase(0, start);
  watcher_->send(std::move(c));
}

FileBody file_body(files::OpenedFile file) {
  const auto size = static_cast<size_t>(file.size());
  std::shared_ptr<const int> fd(new int(file.release()), [](const int* p) {
    ::close(*p);
    delete p;
  });
  return {std::move(fd), size};
}

Status send_file_body(httplib::Response& res, FileBody body, const std::string& content_type) {
  if (!answering_body) return Err("a file body is sent only from a LoopbackServer's handler");
  res.set_header("Content-Type", content_type);
  res.set_header("Content-Length", std::to_string(body.size));
  *answering_body = std::move(body);
  return Ok();
}

Result<int> bind_loopback_server(LoopbackServer& server) {
  server.set_keep_alive_timeout(kLoopbackIdleSeconds);  // only told to clients, in "Keep-Alive"
  server.set_write_timeout(kLoopbackWriteSeconds, 0);
  // The reply's head and body leave in separate writes: with Nagle's rule on, the body waited for
  // the client's delayed acknowledgement of the head (about 40 ms for any small reply).
  server.set_tcp_nodelay(true);
  // The listening socket, to widen its backlog once the library has bound it. Only SO_REUSEADDR
  // as the library's own default sets (no SO_REUSEPORT: no other process may share the port).
  auto listening = std::make_shared<int>(-1);
  server.set_socket_options([listening](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listening = sock;
  });
  errno = 0;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0 || *listening < 0) return Err(std::string(std::strerror(errno ? errno : EADDRNOTAVAIL)));
  if (::listen(*listening, SOMAXCONN) != 0) return Err(std::string(std::strerror(errno)));
  return port;
}

namespace {

bool is_unreserved_or_sub_delim(char c) {
  constexpr std::string_view kOther = "-._~!$&'()*+,;=";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kOther.find(c) != std::string_view::npos;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// uri-host [ ":" port ]: an IP literal in brackets, or a name of unreserved characters, sub-delims
// and percent-escapes (which an IPv4 address is too).
bool is_host_value(std::string_view value) {
  std::string_view host = value, port;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    const std::string_view literal = value.substr(1, close - 1);
    if (!std::all_of(literal.begin(), literal.end(), [](char c) { return is_hex(c) || c == ':' || c == '.' || c == 'v' || c == 'V'; }))
      return false;
    host = value.substr(0, close + 1);
    const std::string_view after = value.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    port = after.empty() ? after : after.substr(1);
  } else {
    const size_t colon = value.rfind(':');
    host = value.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    if (host.empty()) return false;
    for (size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
        i += 2;
      } else if (!is_unreserved_or_sub_delim(host[i])) {
        return false;
      }
    }
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_token(std::string_view method) {
  constexpr std::string_view kDelimiters = "\"(),/:;<=>?@[\\]{}";
  return !method.empty() && std::all_of(method.begin(), method.end(), [&](char c) {
    return c > 0x20 && c < 0x7f && kDelimiters.find(c) == std::string_view::npos;
  });
}

}  // namespace

bool host_header_acceptable(const httplib::Request& req) {
  const size_t count = req.get_header_value_count("Host");
  if (count == 0) return true;
  if (count > 1) return false;
  return is_host_value(trim(req.get_header_value("Host")));
}

bool refused_for_unknown_method(const httplib::Request& req, const httplib::Response& res) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return res.status == 400 && is_token(req.method) &&
         std::find(std::begin(kKnown), std::end(kKnown), req.method) == std::end(kKnown) && !req.target.empty() &&
         (req.version == "HTTP/1.1" || req.version == "HTTP/1.0");
}

}  // namespace qel::http
