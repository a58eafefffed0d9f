// The task that turns the framework's response stream of one reply into reply items, raced
// against the reply's stop signal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "platform/agent/stream.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/wait.h"
#include "src/model_engine/models/rig/box_token_parser.h"
#include "src/model_engine/models/rig/think_tag_parser.h"
#include "src/model_engine/qel_llm.h"

namespace qel::model_engine::models::rig {

// A tool-call event of the prompt hook: the event's JSON value, or an error text.
using ToolEvent = std::variant<json::Value, std::string>;
using StopSignal = std::monostate;

// The JSON text of a text or reasoning part ("text" or "reasoning") holding `text`: what the
// part's codec writes, {"content":…,"type":…}.
std::string string_part_text(std::string_view type, std::string_view text);

// "context_overflow: The conversation has too many images or is too long. ..."
extern const char* const kContextOverflowText;

// Asked when the reply's request broke off without an HTTP status (the connection failed or was
// cut): the text that tells why, when the backend knows one (its server process stopped), in
// place of the transport's own.
using BreakExplainer = std::function<std::optional<std::string>()>;

// True when what the server said about a failed request (the body of an HTTP error, an error
// event's message, the transport's text) reads as the prompt not fitting the server: the text,
// lower-cased, names a slot, the context or the KV cache anywhere. A status such as 400 says
// nothing of the cause and does not count by itself.
bool is_context_overflow(std::string_view said);

// The message of an HTTP error body in the OpenAI form ({"error": {"message": …}} or
// {"error": "…"}); none for any other body.
std::optional<std::string> server_error_message(std::string_view body);

// Reads the model's stream and the tool events until both have ended, in a random order on every
// wake-up: text chunks go through the think-tag parser and then the box-token parser (reasoning,
// tool calls, text, in that order), native reasoning is sent as it is, tool events unchanged,
// errors as error items (the reply goes on). After both sources ended the parsers are flushed.
// Returns at once, without flushing, when a send fails (consumer gone) or `stopped` is cancelled.
void pump_completion_stream(agent::ResponseStream& stream, rt::Receiver<ToolEvent>& tool_events,
                            const rt::Sender<ReplyStreamItem>& out, rt::CancellationToken stopped);

// Races the pump against the stop side (fired, or its sender dropped). When the stop side wins the
// pump is abandoned where it stands: an item waiting for room is dropped, nothing is flushed.
// Either way the stream is cancelled, the tool events are closed and drained, and the reply
// channel closes when this returns. Runs on the calling thread (the pump on a task of its own).
void run_chat_stream(agent::ResponseStream stream, rt::OneshotReceiver<StopSignal> stop,
                     rt::Receiver<ToolEvent> tool_events, rt::Sender<ReplyStreamItem> out,
                     BreakExplainer explain_break = {});

// The same pump and race with the reply's items handed to a sink instead of a channel. The
// request's items are taken up on the thread that reads the model's stream (its
// StreamRequest::on_item is item_handler()), tool events and the final flush on the pump's task,
// one item at a time under one lock, so each item reaches the sink without changing threads.
//
//   InlineReply reply(sink);
//   request.on_item = reply.item_handler();
//   reply.run(agent::stream_chat(agent, std::move(request)), std::move(stop_rx), std::move(event_rx));
class InlineReply {
 public:
  explicit InlineReply(ReplySink sink, BreakExplainer explain_break = {});
  std::function<bool(agent::StreamItem&&)> item_handler() const;
  // As run_chat_stream, on the calling thread; when the stop side won, the sink's last item is
  // ReplyStreamItem::stopped(). Once it returns the sink is not called any more (a late item of the
  // request is refused, which ends the request).
  void run(agent::ResponseStream stream, rt::OneshotReceiver<StopSignal> stop, rt::Receiver<ToolEvent> tool_events);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qel::model_engine::models::rig
