// A client of a Chromium-family browser's DevTools protocol over its WebSocket (Boost.Beast), for
// the browse tool. One thread drives it: a command is sent and its reply awaited, and every event
// that arrives meanwhile goes to the event handler, which may send commands of its own (without
// awaiting them).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace qel::model_engine::rig_tools::devtools {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  // Connects to "ws://host:port/path". `idle_limit`: the longest wait for any message from the
  // browser before the connection counts as lost.
  static Result<std::unique_ptr<Connection>> open(const std::string& ws_url, Clock::duration idle_limit);
  ~Connection();

  // Called with every event ({"method", "params", "sessionId"?}).
  std::function<void(const json::Value& event)> on_event;

  // Sends a command and waits for its reply: the "result" value, or the error's message.
  Result<json::Value> call(const std::string& method, json::Value params = json::Value::object(),
                           const std::optional<std::string>& session = std::nullopt);
  // Sends a command whose reply nobody waits for.
  Status send(const std::string& method, json::Value params, const std::optional<std::string>& session);
  // Handles the messages that arrive until `deadline` (events to the handler). Fails when the
  // connection is lost.
  Status pump_until(Clock::time_point deadline);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  Result<int64_t> write_command(const std::string& method, json::Value params, const std::optional<std::string>& session);
  // The next message, waiting at most until `deadline`; none when the deadline passed first.
  Result<std::optional<json::Value>> next_message(Clock::time_point deadline);

  std::unique_ptr<Impl> impl_;
  int64_t next_id_ = 1;
  Clock::duration idle_limit_;
  Clock::time_point last_message_;
};

}  // namespace qel::model_engine::rig_tools::devtools
