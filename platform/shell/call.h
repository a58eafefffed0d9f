// One interface call as the shell hands it on: name, arguments, caller, the grants that let it
// through, and the reply that settles the page's pending call exactly once.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "platform/shell/access.h"

namespace qel::shell {

using Json = nlohmann::json;
class Shell;
using AppHandle = std::shared_ptr<Shell>;

// Settles one pending interface call. Movable, not copyable. The first resolve or reject wins;
// later ones do nothing. Destroying an unsettled context (a dropped task, an exception unwinding
// through a command) rejects the call with "command {name} ended without an answer".
class CallContext {
 public:
  using Sink = std::function<void(bool ok, Json value)>;

  CallContext() = default;
  CallContext(std::string command, Sink sink);
  CallContext(CallContext&&) noexcept = default;
  CallContext& operator=(CallContext&& other) noexcept;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  ~CallContext();

  bool resolve(Json value);
  bool reject(Json error);
  // Resolves with the value, or rejects with the error's message text.
  bool settle(Result<Json> result);
  bool pending() const;
  const std::string& command() const;

 private:
  struct State {
    std::string command;
    Sink sink;
    std::atomic<bool> settled{false};
  };
  bool finish(bool ok, Json value);
  std::shared_ptr<State> state_;
};

// Shared states registered with the shell, found by their type.
class StateRegistry {
 public:
  // False when a state of this type is registered already (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Raw bytes sent instead of a JSON argument object.
struct BytesPayload {
  std::string bytes;
};
using CallBody = std::variant<Json, BytesPayload>;

struct Invocation {
  std::string command;
  CallBody body = Json::object();
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling webview
  CallOrigin origin;
  std::vector<ResolvedGrant> grants;
  CallContext reply;
  AppHandle app;
};

}  // namespace qel::shell
