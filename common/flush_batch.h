// Flushes deferred to the end of a batch of work on one thread. A read of a streamed reply can
// hand several pieces, one after the other, to a writer that would otherwise flush its output
// after each of them (one system call a piece); inside a batch it writes each piece and asks for
// one flush when the batch ends. The work inside a batch must not wait for whoever reads that
// output, since what it wrote stays unflushed until the batch ends.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace qel {

class FlushBatch {
 public:
  // Opens a batch on this thread; inside another one it joins the outer batch.
  FlushBatch() : outer_(current() != nullptr) {
    if (!outer_) current() = this;
  }
  // Runs the flushes asked for, in the order they were first asked.
  ~FlushBatch() {
    if (outer_) return;
    current() = nullptr;
    for (auto& [key, flush] : flushes_) {
      try {
        flush();
      } catch (...) {
        // A flush that fails has nobody to tell here; the next write finds the stream's state.
      }
    }
  }
  FlushBatch(const FlushBatch&) = delete;
  FlushBatch& operator=(const FlushBatch&) = delete;

  // Inside a batch on this thread: `flush` runs when the batch ends (once for each `key`, the
  // first one given), and the answer is true. Outside one: false, and the caller flushes itself.
  template <class F>
  static bool defer(const void* key, F&& flush) {
    FlushBatch* batch = current();
    if (batch == nullptr) return false;
    for (const auto& entry : batch->flushes_) {
      if (entry.first == key) return true;
    }
    batch->flushes_.emplace_back(key, std::forward<F>(flush));
    return true;
  }

 private:
  static FlushBatch*& current() {
    thread_local FlushBatch* batch = nullptr;
    return batch;
  }

  bool outer_;
  std::vector<std::pair<const void*, std::function<void()>>> flushes_;
};

}  // namespace qel
