// Collects what a headless shell writes (answers and events, as JSON values) and waits for the
// answer to one call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/headless_shell.h"

namespace qel::testing {

class HeadlessOutput {
 public:
  using Json = shell::Json;

  // The output callback to create the shell with; the recorder must outlive the shell's loop.
  shell::HeadlessShell::Output sink() {
    return [this](const Json& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }

  // The answer line of call `id`; null when none arrives in time.
  Json answer(const Json& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    Json found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.contains("id") && l["id"] == id) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The payloads of the events of this name, in order.
  std::vector<Json> events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& l : lines_) {
      if (l.value("event", "") == name) out.push_back(l["payload"]);
    }
    return out;
  }

  std::vector<Json> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
};

}  // namespace qel::testing
