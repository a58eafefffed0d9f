#include "src/model_engine/models/rig/reply_stream.h"

#include <fmt/format.h>

#include "common/codec.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/runtime/select.h"

namespace qel::model_engine::models::rig {

namespace {

constexpr const char* kTarget = "ponterra_lib::model_engine::models::rig";

bool send_part(const rt::Sender<ReplyStreamItem>& out, const db::chat::MessageContent& part) {
  return out.send(ReplyStreamItem::content(json::dump(codec::to_value(part)))).ok();
}

// Tool events queued so far, in order; false once the consumer is gone.
bool drain_tool_events(rt::Receiver<ToolEvent>& events, const rt::Sender<ReplyStreamItem>& out) {
  for (;;) {
    auto event = events.try_recv();
    if (!event) return true;
    ReplyStreamItem item = std::holds_alternative<json::Value>(*event)
                               ? ReplyStreamItem::content(json::dump(std::get<json::Value>(*event)))
                               : ReplyStreamItem::error("tool call error: " + std::get<std::string>(*event));
    if (!out.send(std::move(item))) return false;
  }
}

}  // namespace

const char* const kContextOverflowText =
    "context_overflow: The conversation has too many images or is too long. The model can only process the 2 "
    "most recent images. Try starting a new chat for better results.";

bool is_context_overflow(const agent::StreamError& error) {
  if (error.http_status != 400) return false;
  const std::string body = unicode::to_lower(error.body);
  for (std::string_view word : {"exceed_context_size", "context", "kv cache", "slot"}) {
    if (body.find(word) != std::string::npos) return true;
  }
  return false;
}

void run_chat_stream(agent::ResponseStream stream, rt::OneshotReceiver<StopSignal> stop,
                     rt::Receiver<ToolEvent> tool_events, rt::Sender<ReplyStreamItem> out) {
  for (;;) {
    auto next = rt::select(stream.items, stop);
    if (!next || next->index() == 1) {
      QEL_DEBUG(kTarget, "Stop signal received, stopping chat stream");
      break;
    }
    auto& item = std::get<0>(*next);
    if (!item) {  // the reply is over
      (void)drain_tool_events(tool_events, out);
      break;
    }
    bool sent = std::visit(
        [&](auto& v) -> bool {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, agent::TextChunk>) {
            return send_part(out, db::chat::TextPart{v.text});
          } else if constexpr (std::is_same_v<T, agent::ReasoningItem>) {
            std::string joined;
            for (size_t i = 0; i < v.reasoning.size(); ++i) joined += (i ? "\n" : "") + v.reasoning[i];
            return send_part(out, db::chat::ReasoningPart{joined});
          } else if constexpr (std::is_same_v<T, agent::StreamError>) {
            if (is_context_overflow(v)) {
              QEL_DEBUG(kTarget, "Context overflow detected: {}", v.message);
              return out.send(ReplyStreamItem::error(kContextOverflowText)).ok();
            }
            return out.send(ReplyStreamItem::error("stream error: " + v.message)).ok();
          } else {
            return true;
          }
        },
        *item);
    if (!sent || !drain_tool_events(tool_events, out)) break;
  }
  stream.cancel.cancel();
  tool_events.close();
}

}  // namespace qel::model_engine::models::rig
