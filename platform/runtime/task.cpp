#include "platform/runtime/task.h"

#include <pthread.h>

#include <deque>
#include <system_error>
#include <thread>

#include "common/footprint.h"
#include "common/log.h"

namespace qel::rt {

Error task_cancelled_error() { return Error("task cancelled", errc::kTaskCancelled); }

namespace detail {

Error panic_error(const char* what) {
  QEL_ERROR("runtime", "task panicked: {}", what);
  return Error(std::string("task panicked: ") + what, errc::kPanicked);
}

struct PoolCore {
  PoolCore(std::string n, Duration t, const Clock& c) : name(std::move(n)), idle_timeout(t), clock(&c) {}

  const std::string name;
  const Duration idle_timeout;
  const Clock* clock;

  mutable std::mutex m;
  std::deque<Task> queue;
  size_t workers = 0;  // live threads
  size_t idle = 0;     // threads waiting for work
  bool stopping = false;
  WaitList idle_waiters;
  std::condition_variable none_left;
};

namespace {

thread_local const PoolCore* current_pool = nullptr;

void worker_main(std::shared_ptr<PoolCore> core) {
  current_pool = core.get();
  pthread_setname_np(pthread_self(), core->name.substr(0, 15).c_str());
  Parker parker;
  std::unique_lock lk(core->m);
  for (;;) {
    if (!core->queue.empty()) {
      Task task = std::move(core->queue.front());
      core->queue.pop_front();
      lk.unlock();
      try {
        task();
      } catch (...) {
        QEL_ERROR("runtime", "a task let an exception escape");
      }
      task = Task();  // destroy the task's state before taking the lock again
      lk.lock();
      continue;
    }
    if (core->stopping) break;
    const Deadline retire_at = Deadline::after(core->idle_timeout, *core->clock);
    ++core->idle;
    while (core->queue.empty() && !core->stopping && !retire_at.expired()) {
      core->idle_waiters.add(&parker);
      lk.unlock();
      retire_at.park(parker);
      lk.lock();
      core->idle_waiters.remove(&parker);
    }
    --core->idle;
    if (core->queue.empty()) break;  // idle too long, or stopping
  }
  if (--core->workers == 0) core->none_left.notify_all();
}

}  // namespace

Pool::Pool(std::string name, Duration idle_timeout, const Clock& clock)
    : core_(std::make_shared<PoolCore>(std::move(name), idle_timeout, clock)) {}

Pool::~Pool() { shutdown(); }

bool Pool::submit(Task t) {
  // The task runs under the call its submitter ran for (common/footprint.h).
  if (auto call = footprint::current()) {
    t = Task([inner = std::move(t), call = std::move(call)]() mutable {
      const footprint::Scope under(std::move(call));
      inner();
    });
  }
  Task refused;  // destroyed after the lock is released
  std::lock_guard lk(core_->m);
  if (core_->stopping) return false;
  core_->queue.push_back(std::move(t));
  // Every queued task needs a waiting worker of its own; start one when there are too few.
  if (core_->queue.size() > core_->idle) {
    try {
      std::thread(worker_main, core_).detach();
      ++core_->workers;
    } catch (const std::system_error& e) {
      QEL_ERROR("runtime", "cannot start a worker thread: {}", e.what());
      if (core_->workers == 0) {
        refused = std::move(core_->queue.back());
        core_->queue.pop_back();
        return false;
      }
    }
  }
  // One waiting worker per task: waking them all would have every idle worker race for the lock
  // to find the one task taken.
  core_->idle_waiters.wake_one();
  return true;
}

void Pool::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lk(core_->m);
    core_->stopping = true;
    dropped.swap(core_->queue);
    core_->idle_waiters.wake_all();
  }
  dropped.clear();  // outside the lock: dropping a task settles its handle
  if (current_pool == core_.get()) {
    QEL_WARN("runtime", "pool {} shut down from one of its own tasks; not waiting", core_->name);
    return;
  }
  std::unique_lock lk(core_->m);
  core_->none_left.wait(lk, [&] { return core_->workers == 0; });
}

size_t Pool::workers() const {
  std::lock_guard lk(core_->m);
  return core_->workers;
}

size_t Pool::idle() const {
  std::lock_guard lk(core_->m);
  return core_->idle;
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions opts)
    : clock_(opts.clock ? opts.clock : &system_clock()),
      tasks_(opts.name + "-worker", opts.idle_timeout, *clock_),
      blocking_(opts.name + "-blocking", opts.idle_timeout, *clock_) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  tasks_.shutdown();
  blocking_.shutdown();
}

size_t Runtime::worker_count() const { return tasks_.workers() + blocking_.workers(); }
size_t Runtime::idle_worker_count() const { return tasks_.idle() + blocking_.idle(); }

Runtime& default_runtime() {
  static Runtime* runtime = new Runtime();  // never destroyed: tasks may run until the process ends
  return *runtime;
}

}  // namespace qel::rt
