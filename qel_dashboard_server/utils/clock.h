// Unix time in whole seconds, the form every server record keeps its times in. Code that reads the
// time takes a Clock so tests can fix it.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::dashboard_server {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01T00:00:00Z.
  virtual uint64_t unix_seconds() const = 0;
};

// The system's wall clock.
const Clock& system_clock();

// A clock that says what it is told.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t seconds = 0) : seconds_(seconds) {}
  uint64_t unix_seconds() const override { return seconds_.load(); }
  void set(uint64_t seconds) { seconds_.store(seconds); }
  void advance(uint64_t seconds) { seconds_.fetch_add(seconds); }

 private:
  std::atomic<uint64_t> seconds_;
};

// The current Unix time in whole seconds on `clock`.
inline uint64_t get_unix_time(const Clock& clock = system_clock()) { return clock.unix_seconds(); }

}  // namespace qel::dashboard_server
