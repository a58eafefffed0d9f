/*
 * Holds a one-way cancel flag with its reason behind one mutex, and the hook defaults, which run
 * every call and ignore results.
 */
#include "platform/agent/hook.h"

namespace qel::agent {

void CancelSignal::cancel(std::string reason) {
  std::lock_guard lk(m_);
  // The first cancel wins: a later one cannot replace the reason.
  if (cancelled_) return;
  cancelled_ = true;
  reason_ = std::move(reason);
}

bool CancelSignal::is_cancelled() const {
  std::lock_guard lk(m_);
  return cancelled_;
}

std::string CancelSignal::reason() const {
  std::lock_guard lk(m_);
  return reason_;
}

ToolCallAction PromptHook::on_tool_call(const std::string&, const std::optional<std::string>&, const std::string&,
                                        CancelSignal&) {
  return ToolCallAction::Run();
}

void PromptHook::on_tool_result(const std::string&, const std::optional<std::string>&, const std::string&,
                                const std::string&, CancelSignal&) {}

}  // namespace qel::agent
