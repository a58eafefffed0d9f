#include "platform/shell/call.h"

#include "common/log.h"

namespace qel::shell {

CallContext::CallContext(std::string command, Sink sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

CallContext& CallContext::operator=(CallContext&& other) noexcept {
  if (this != &other) {
    if (pending()) finish(false, Json("command " + state_->command + " ended without an answer"));
    state_ = std::move(other.state_);
  }
  return *this;
}

CallContext::~CallContext() {
  if (pending()) finish(false, Json("command " + state_->command + " ended without an answer"));
}

bool CallContext::finish(bool ok, Json value) {
  if (!state_ || state_->settled.exchange(true)) return false;
  auto sink = std::move(state_->sink);
  if (sink) {
    try {
      sink(ok, std::move(value));
    } catch (const std::exception& e) {
      QEL_ERROR("shell::call", "delivering the answer of {} failed: {}", state_->command, e.what());
    }
  }
  return true;
}

bool CallContext::resolve(Json value) { return finish(true, std::move(value)); }
bool CallContext::reject(Json error) { return finish(false, std::move(error)); }

bool CallContext::settle(Result<Json> result) {
  return result.ok() ? resolve(std::move(result).value()) : reject(Json(result.error().message));
}

bool CallContext::pending() const { return state_ && !state_->settled.load(); }

const std::string& CallContext::command() const {
  static const std::string none;
  return state_ ? state_->command : none;
}

}  // namespace qel::shell
