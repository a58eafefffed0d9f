// Collects what a headless shell writes (answers and events, as lines of JSON text, kept both as
// written and parsed) and waits for the answer to one call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/headless_shell.h"

namespace qel::testing {

class HeadlessOutput {
 public:
  using Json = shell::Json;

  // The output callback to create the shell with; the recorder must outlive the shell's loop.
  shell::HeadlessShell::Output sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
      lines_.push_back(Json::parse(text, nullptr, false));
      cv_.notify_all();
    };
  }

  // The part output to set on the shell: a line made of parts is recorded as one line, as the
  // program's standard output holds it.
  shell::HeadlessShell::PartOutput parts() {
    return {.begin = [this] { partial_.clear(); },
            .put = [this](std::string_view part) { partial_.append(part); },
            .end = [this] { sink()(std::exchange(partial_, std::string())); }};
  }

  // The answer line of call `id`; null when none arrives in time.
  Json answer(const Json& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t index = wait_for_answer(id, timeout);
    std::lock_guard lock(mu_);
    return index < lines_.size() ? lines_[index] : Json();
  }

  // The answer line of call `id` as written; empty when none arrives in time.
  std::string answer_text(const Json& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t index = wait_for_answer(id, timeout);
    std::lock_guard lock(mu_);
    return index < texts_.size() ? texts_[index] : std::string();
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

  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  // Index of the answer line of call `id`; past the end when none arrives in time.
  size_t wait_for_answer(const Json& id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    size_t found = SIZE_MAX;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].is_object() && lines_[i].contains("id") && lines_[i]["id"] == id) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;  // the line being put together; the shell's output lock guards it
  std::vector<std::string> texts_;
  std::vector<Json> lines_;
};

}  // namespace qel::testing
