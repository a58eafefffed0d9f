#include "src/model_engine/models/rig/prompt_hook.h"

#include "common/codec.h"
#include "common/json_reader.h"
#include "common/log.h"

namespace qel::model_engine::models::rig::prompt_hook {

namespace {
constexpr const char* kTarget = "ponterra_lib::model_engine::models::rig::prompt_hook";
}

json::Value to_event_value(const std::string& text) {
  if (auto value = json::parse(text)) return std::move(*value);
  return json::Value{{"raw", text}};
}

agent::ToolCallAction ToolEventHook::on_tool_call(const std::string& name, const std::optional<std::string>&,
                                                  const std::string& arguments, agent::CancelSignal&) {
  QEL_DEBUG(kTarget, "[Session {}] Calling tool: {} with args: {}", session_id_, name, arguments);
  send_tool_call_event(db::chat::ToolCallPart{
      db::chat::ToolCallInfo{name, to_event_value(arguments), std::nullopt, db::chat::ToolCallStatus::Calling}});
  return agent::ToolCallAction{};
}

void ToolEventHook::on_tool_result(const std::string& name, const std::optional<std::string>&,
                                   const std::string& arguments, const std::string& result, agent::CancelSignal&) {
  QEL_DEBUG(kTarget, "[Session {}] Tool result for {} (args: {}): {}", session_id_, name, arguments, result);
  send_tool_call_event(db::chat::ToolCallPart{db::chat::ToolCallInfo{
      name, to_event_value(arguments), to_event_value(result), db::chat::ToolCallStatus::Completed}});
}

void ToolEventHook::send_tool_call_event(const db::chat::MessageContent& content) const {
  if (!tool_event_sender_) return;
  Status sent = tool_event_sender_->send(ToolEvent{codec::to_value(content)});
  if (!sent) QEL_DEBUG(kTarget, "Failed to send tool call event: {}", sent.error().message);
}

}  // namespace qel::model_engine::models::rig::prompt_hook
