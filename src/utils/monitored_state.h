// A value holder that announces every change of its value on a broadcast channel of capacity 16.
// Setting a value equal to the current one changes nothing and announces nothing.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/log.h"
#include "platform/runtime/broadcast.h"

namespace qel::app::utils {

inline constexpr size_t kMonitoredStateCapacity = 16;

// T: copyable, equality-comparable and formattable with fmt (its debug form).
template <class T>
class MonitoredState {
 public:
  explicit MonitoredState(T initial)
      : value_(std::make_shared<Cell>(std::move(initial))), channel_(rt::broadcast<T>(kMonitoredStateCapacity)) {}

  void set(T next) {
    std::unique_lock lock(value_->mu);
    if (value_->value == next) return;
    QEL_DEBUG("ponterra_lib::utils::monitored_state", "New state: {}", next);
    value_->value = next;
    (void)channel_.first.send(std::move(next));
  }

  T get() const {
    std::shared_lock lock(value_->mu);
    return value_->value;
  }

  // A receiver of the values set from now on.
  rt::BroadcastReceiver<T> subscribe() const { return channel_.first.subscribe(); }

 private:
  struct Cell {
    explicit Cell(T v) : value(std::move(v)) {}
    mutable std::shared_mutex mu;
    T value;
  };
  std::shared_ptr<Cell> value_;
  // The holder's own receiver keeps the channel open; it is never read.
  std::pair<rt::BroadcastSender<T>, rt::BroadcastReceiver<T>> channel_;
};

}  // namespace qel::app::utils
