// The prompt hook of a streaming request: shows every tool call the agent runs as a "calling"
// event before it and a "completed" event after it, on the request's tool-event channel. It never
// stops a call and never cancels the request.
#pragma once

#include <optional>
#include <string>

#include "platform/agent/hook.h"
#include "platform/runtime/channel.h"
#include "src/model_engine/models/rig/reply_stream.h"

namespace qel::model_engine::models::rig::prompt_hook {

// The text as one JSON value (white space around it allowed), else {"raw": text}.
json::Value to_event_value(const std::string& text);

class ToolEventHook final : public agent::PromptHook {
 public:
  ToolEventHook(std::string session_id, std::optional<rt::Sender<ToolEvent>> tool_event_sender)
      : session_id_(std::move(session_id)), tool_event_sender_(std::move(tool_event_sender)) {}

  agent::ToolCallAction on_tool_call(const std::string& name, const std::optional<std::string>& call_id,
                                     const std::string& arguments, agent::CancelSignal& cancel) override;
  void on_tool_result(const std::string& name, const std::optional<std::string>& call_id,
                      const std::string& arguments, const std::string& result, agent::CancelSignal& cancel) override;

 private:
  void send_tool_call_event(const db::chat::MessageContent& content) const;

  std::string session_id_;
  std::optional<rt::Sender<ToolEvent>> tool_event_sender_;
};

}  // namespace qel::model_engine::models::rig::prompt_hook
