// Tasks: functions run on a pool of threads that grows whenever every worker is busy, so a
// task may block on I/O or on any wait of this runtime without starving other tasks. Idle
// workers retire after a while. spawn_blocking runs on a second pool of the same kind kept for
// long blocking work.
//
//   auto h = rt::spawn([] { return compute(); });   // JoinHandle<int>
//   Result<int> r = h.join();                       // or h.join(Deadline::after(5s))
//
// A task returning Result<U> gives a JoinHandle<U> whose join answers that result. A task
// that throws ends with the error "task panicked: <what>"; a task dropped unrun because its
// runtime shut down ends with "task cancelled". Dropping a JoinHandle detaches the task.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/runtime/channel.h"
#include "platform/runtime/wait.h"

namespace qel::rt {

Error task_cancelled_error();

namespace detail {

// A move-only callable taking nothing and answering nothing.
class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

struct PoolCore;

// A growing pool of worker threads.
class Pool {
 public:
  Pool(std::string name, Duration idle_timeout, const Clock& clock);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `t`; false (and `t` is dropped) once the pool is shut down.
  bool submit(Task t);
  // Drops queued tasks, then waits for the running ones to finish.
  void shutdown();
  size_t workers() const;
  size_t idle() const;

 private:
  std::shared_ptr<PoolCore> core_;
};

// Logs the panic and builds its error.
Error panic_error(const char* what);

template <class R>
struct UnwrapResult {
  using type = R;
};
template <class U>
struct UnwrapResult<Result<U>> {
  using type = U;
};

template <class T>
struct Outcome {
  Result<T> result;
};

template <class T, class F>
Result<T> run_catching(F& f) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return Result<T>();
    } else {
      return Result<T>(f());
    }
  } catch (const std::exception& e) {
    return Err(panic_error(e.what()));
  } catch (...) {
    return Err(panic_error("unknown exception"));
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // The task's result. A join that times out or is cancelled leaves the handle joinable.
  Result<T> join(const Until& u = {}) {
    if (joined_) return Err(Error("task already joined", errc::kClosed));
    auto r = rx_.recv(u);
    if (!r.ok()) {
      if (is_closed(r.error())) return Err(task_cancelled_error());
      return Err(std::move(r).error());
    }
    joined_ = true;
    return std::move(r->result);
  }
  // True once join would answer at once.
  bool is_finished() const { return rx_.is_ready(); }
  // Gives up the result; the task runs on.
  void detach() { rx_ = {}; }

 private:
  friend class Runtime;
  explicit JoinHandle(OneshotReceiver<detail::Outcome<T>> rx) : rx_(std::move(rx)) {}
  OneshotReceiver<detail::Outcome<T>> rx_;
  bool joined_ = false;
};

template <class F>
using TaskResult = typename detail::UnwrapResult<std::invoke_result_t<std::decay_t<F>&>>::type;

struct RuntimeOptions {
  std::string name = "qel-rt";  // worker thread names start with it
  // How long a worker waits for work before it retires (measured on `clock`).
  Duration idle_timeout = std::chrono::seconds(10);
  const Clock* clock = nullptr;  // the system clock when null; must outlive the runtime
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions opts = {});
  // Shuts down: queued tasks are dropped ("task cancelled"), running tasks are waited for.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <class F>
  JoinHandle<TaskResult<F>> spawn(F&& f) {
    return submit(tasks_, std::forward<F>(f));
  }
  template <class F>
  JoinHandle<TaskResult<F>> spawn_blocking(F&& f) {
    return submit(blocking_, std::forward<F>(f));
  }

  const Clock& clock() const { return *clock_; }
  // Live worker threads, and how many of them wait for work, over both pools.
  size_t worker_count() const;
  size_t idle_worker_count() const;
  void shutdown();

 private:
  template <class F>
  static JoinHandle<TaskResult<F>> submit(detail::Pool& pool, F&& f) {
    using T = TaskResult<F>;
    auto channel = oneshot<detail::Outcome<T>>();
    pool.submit(detail::Task([fn = std::forward<F>(f), tx = std::move(channel.first)]() mutable {
      (void)tx.send(detail::Outcome<T>{detail::run_catching<T>(fn)});
    }));
    // A refused task is dropped with its sender: the handle then reports "task cancelled".
    return JoinHandle<T>(std::move(channel.second));
  }

  const Clock* clock_;
  detail::Pool tasks_;
  detail::Pool blocking_;
};

// The process-wide runtime, created on first use and never destroyed.
Runtime& default_runtime();

template <class F>
JoinHandle<TaskResult<F>> spawn(F&& f) {
  return default_runtime().spawn(std::forward<F>(f));
}
template <class F>
JoinHandle<TaskResult<F>> spawn_blocking(F&& f) {
  return default_runtime().spawn_blocking(std::forward<F>(f));
}

}  // namespace qel::rt
