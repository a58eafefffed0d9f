// Small helpers shared by the runtime tests.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace qel::rt::testing {

// Runs `fn` on a thread of its own.
template <class F>
auto run_async(F&& fn) {
  return std::async(std::launch::async, std::forward<F>(fn));
}

// Polls `pred` until it holds or 10 s of real time have passed.
inline bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A real-time bound for waits that should end long before it; keeps a broken test from hanging.
inline constexpr auto kSafety = std::chrono::seconds(20);

}  // namespace qel::rt::testing
