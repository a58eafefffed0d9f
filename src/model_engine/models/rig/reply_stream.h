// The task that turns the framework's response stream of one reply into reply items, raced
// against the reply's stop signal.
#pragma once

#include <variant>
#include <string>
#include <variant>

#include "common/json.h"
#include "platform/agent/stream.h"
#include "platform/runtime/channel.h"
#include "src/model_engine/qel_llm.h"

namespace qel::model_engine::models::rig {

// A tool-call event of the prompt hook: the event's JSON value, or an error text.
using ToolEvent = std::variant<json::Value, std::string>;
using StopSignal = std::monostate;

// "context_overflow: The conversation has too many images or is too long. ..."
extern const char* const kContextOverflowText;

// True when the server refused the request because the prompt does not fit its context: an HTTP
// 400 whose body names the context (or the KV cache / slot), or llama.cpp's
// "exceed_context_size_error" type.
bool is_context_overflow(const agent::StreamError& error);

// Forwards the reply: text and reasoning as message parts, tool events as they come, errors as
// error items; ends when the stream ends, the consumer leaves or the stop side completes (fired
// or its sender dropped). Runs on the calling thread; the reply channel closes when it returns.
void run_chat_stream(agent::ResponseStream stream, rt::OneshotReceiver<StopSignal> stop,
                     rt::Receiver<ToolEvent> tool_events, rt::Sender<ReplyStreamItem> out);

}  // namespace qel::model_engine::models::rig
