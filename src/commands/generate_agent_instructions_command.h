// Having a registered model write an agent's instructions: one chat request with thinking switched
// off and fixed output rules after the caller's system prompt, whose visible text streams to the
// interface as onMessageToken events (reasoning parts dropped, "<think>" blocks cut out of text),
// closed by {"role": "done"}. Nothing is stored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/model_engine/engine.h"

namespace qel::commands::generate_agent_instructions_command {

// Sends one event to the interface; an error carries the shell's refusal text.
using EmitEvent = std::function<Status(const std::string& event, const json::Value& payload)>;

// The options that turn thinking off, starting from the caller's options when they are an object
// (any other value is dropped): "allowThinking" false, "reasoningHistoryMode" "skipAllReasoning",
// "reasoning_format" "none", "enable_thinking" false, and "chat_template_kwargs" (added as {} when
// absent) with "enable_thinking" false when it is an object.
json::Value no_thinking_options(const std::optional<json::Value>& extra);

// The caller's system prompt without white space at both ends, two line feeds, then the output
// requirements.
std::string generation_system_prompt(std::string_view system_prompt);

// "onMessageToken", or "onMessageToken:" and the channel.
std::string event_name(const std::optional<std::string>& channel);

// Cuts "<think>" ... "</think>" blocks out of one text (an unclosed block runs to the end) and
// emits what is left, unless nothing is; an emission failure answers {"error": text}.
Result<void, json::Value> emit_text_without_think_blocks(const EmitEvent& emit, const std::string& event,
                                                         std::string_view text);

// Routes one text item of the reply stream: text parts (and items that are no JSON) are cut as
// above, reasoning parts emit nothing, anything else is emitted unchanged under "content".
Result<void, json::Value> forward_stream_item(const EmitEvent& emit, const std::string& event, const std::string& item);

// The whole command after the shell read its arguments: {"status": "done"}, or the failure value.
Result<json::Value, json::Value> generate(model_engine::ModelEngine& engine, const std::string& model_id,
                                          const std::string& system_prompt, const std::string& prompt,
                                          const std::optional<json::Value>& extra_options,
                                          const std::optional<std::string>& stream_event_channel, const EmitEvent& emit);

}  // namespace qel::commands::generate_agent_instructions_command
