#include "platform/http/loopback_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qel::http {
namespace {

// A worker pool that starts a worker whenever a task finds none free (up to `max`), and lets a
// worker end after a while without work. Tasks past the limit wait their turn in order.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      ended = take_ended();
      tasks_.push_back(std::move(task));
      if (idle_ < tasks_.size() && workers_.size() < max_) start_worker();
    }
    wake_.notify_one();
    for (auto& t : ended) t.join();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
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

  void start_worker() {
    std::thread worker([this] { work(); });
    const auto id = worker.get_id();
    workers_.emplace(id, std::move(worker));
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
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::unordered_map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> ended_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

Result<int> bind_loopback_server(httplib::Server& server) {
  server.new_task_queue = [] { return new GrowingPool(kLoopbackMaxWorkers); };
  server.set_keep_alive_timeout(kLoopbackIdleSeconds);
  server.set_read_timeout(kLoopbackReadSeconds, 0);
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

}  // namespace qel::http
