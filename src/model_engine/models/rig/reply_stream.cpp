#include "src/model_engine/models/rig/reply_stream.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>

#include "common/codec.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"

namespace qel::model_engine::models::rig {

namespace {

constexpr const char* kTarget = "ponterra_lib::model_engine::models::rig";

// Where the pump's items go; false once the consumer is gone.
using Out = std::function<bool(ReplyStreamItem&&)>;

// The pump's own view of one reply: where parts go, and the token that abandons every wait once
// the stop side has won. With `mu` set, every item is handled under it (items of the request may
// then also come in through on_stream_item from the thread that reads the model's stream).
class Pump {
 public:
  Pump(Out out, rt::CancellationToken stopped, BreakExplainer explain_break = {})
      : out_(std::move(out)), stopped_(std::move(stopped)), explain_break_(std::move(explain_break)) {}

  void run(agent::ResponseStream& stream, rt::Receiver<ToolEvent>& events, std::mutex* mu) {
    auto locked = [mu](auto&& handle) {
      if (!mu) return handle();
      std::lock_guard lock(*mu);
      return handle();
    };
    bool stream_open = true;
    bool events_open = true;
    while (stream_open || events_open) {
      if (stream_open && events_open) {
        auto next = rt::select(stream.items, events, rt::Until{stopped_});
        if (!next) return;  // stopped
        if (next->index() == 0) {
          auto& item = std::get<0>(*next);
          if (!item) stream_open = false;
          else if (!locked([&] { return on_stream_item(*item); })) return;
        } else {
          auto& event = std::get<1>(*next);
          if (!event) events_open = false;
          else if (!locked([&] { return on_tool_event(*event); })) return;
        }
      } else if (stream_open) {
        auto item = stream.items.recv(rt::Until{stopped_});
        if (!item) {
          if (!rt::is_closed(item.error())) return;  // stopped
          stream_open = false;
        } else if (!locked([&] { return on_stream_item(*item); })) {
          return;
        }
      } else {
        auto event = events.recv(rt::Until{stopped_});
        if (!event) {
          if (!rt::is_closed(event.error())) return;
          events_open = false;
        } else if (!locked([&] { return on_tool_event(*event); })) {
          return;
        }
      }
    }
    locked([&] {
      // A send that failed on the other thread ended the reply there: nothing to flush.
      if (!gone_) final_flush();
      return true;
    });
  }

  bool on_stream_item(agent::StreamItem& item) {
    if (auto* chunk = std::get_if<agent::TextChunk>(&item)) {
      auto parsed = think_.process_chunk(chunk->text);
      if (parsed.reasoning && !send_reasoning("Parsed reasoning from <think> tags: {}", std::move(*parsed.reasoning))) {
        return false;
      }
      if (parsed.text) return send_visible(*parsed.text, "Parsed tool call from box tokens: {}", "Content: {}");
      return true;
    }
    if (auto* reasoning = std::get_if<agent::ReasoningItem>(&item)) {
      std::string joined;
      for (size_t i = 0; i < reasoning->reasoning.size(); ++i) joined += (i ? "\n" : "") + reasoning->reasoning[i];
      return send_reasoning("Native reasoning content: {}", std::move(joined));
    }
    if (auto* error = std::get_if<agent::StreamError>(&item)) {
      // A request that broke off without a status is shown with the backend's reason, when it
      // knows one, in place of the transport's words.
      std::string shown = error->message;
      if (error->http_status == 0 && explain_break_) {
        if (auto why = explain_break_()) shown = std::move(*why);
      }
      // A refused request is judged by the server's own words, never by its status alone, and
      // is shown with the message the server gave.
      const bool answered = error->http_status != 0;
      if (is_context_overflow(answered ? error->body : shown)) {
        QEL_DEBUG(kTarget, "Context overflow detected: {}", shown);
        return send(ReplyStreamItem::error(kContextOverflowText));
      }
      if (answered) {
        if (auto said = server_error_message(error->body)) {
          shown = "HTTP " + std::to_string(error->http_status) + ": " + *said;
        }
      }
      return send(ReplyStreamItem::error("stream error: " + shown));
    }
    return true;  // tool-call and final items of the framework: not shown
  }

  // Tells the consumer, still there, that the stop side won; after the pump has ended.
  bool deliver_stopped() { return !gone_ && out_(ReplyStreamItem::stopped()); }

 private:
  // False once the consumer is gone or the stop side has won.
  bool send(ReplyStreamItem item) {
    if (gone_ || stopped_.is_cancelled()) return false;
    if (!out_(std::move(item))) gone_ = true;
    return !gone_;
  }

  bool send_part(const char* log_format, const db::chat::MessageContent& part, bool rendered = false) {
    std::string text = json::dump(codec::to_value(part));
    QEL_DEBUG(kTarget, fmt::runtime(log_format), text);
    ReplyStreamItem item = ReplyStreamItem::content(std::move(text));
    item.rendered = rendered;
    return send(std::move(item));
  }

  // A text or reasoning part holds nothing but strings: its text is written straight, as the
  // general form writes it ({"content": …, "type": …}, keys in order), once per streamed piece.
  bool send_string_part(const char* log_format, std::string_view type, std::string_view text) {
    std::string written = string_part_text(type, text);
    QEL_DEBUG(kTarget, fmt::runtime(log_format), written);
    ReplyStreamItem item = ReplyStreamItem::content(std::move(written));
    item.rendered = unicode::is_valid_utf8(text);
    return send(std::move(item));
  }

  bool send_reasoning(const char* log_format, std::string text) {
    return send_string_part(log_format, "reasoning", text);
  }

  bool send_tool_call(const char* log_format, const box_token_parser::BoxToolCall& call) {
    return send_part(log_format, db::chat::ToolCallPart{db::chat::ToolCallInfo{
                                                   call.name, call.arguments, std::nullopt,
                                                   db::chat::ToolCallStatus::Calling}});
  }

  bool send_text(const char* log_format, std::string text) { return send_string_part(log_format, "text", text); }

  // Visible text through the box parser: its tool calls, then its text.
  bool send_visible(std::string_view visible, const char* call_log, const char* text_log) {
    auto boxed = box_.process_chunk(visible);
    for (const auto& call : boxed.tool_calls) {
      if (!send_tool_call(call_log, call)) return false;
    }
    if (boxed.text && !send_text(text_log, std::move(*boxed.text))) return false;
    return true;
  }

  bool on_tool_event(ToolEvent& event) {
    if (auto* value = std::get_if<json::Value>(&event)) return send(ReplyStreamItem::content(json::dump(*value)));
    return send(ReplyStreamItem::error("tool call error: " + std::get<std::string>(event)));
  }

  void final_flush() {
    auto parsed = think_.flush();
    if (parsed.reasoning && !send_reasoning("Flushed reasoning content: {}", std::move(*parsed.reasoning))) return;
    if (parsed.text &&
        !send_visible(*parsed.text, "Flushed tool call from box tokens: {}", "Flushed text content: {}")) {
      return;
    }
    if (auto rest = box_.flush()) (void)send_text("Final flushed text content: {}", std::move(*rest));
  }

  Out out_;
  rt::CancellationToken stopped_;
  BreakExplainer explain_break_;
  bool gone_ = false;  // a send failed
  think_tag_parser::ThinkTagParser think_;
  box_token_parser::BoxTokenParser box_;
};

}  // namespace

std::string string_part_text(std::string_view type, std::string_view text) {
  std::string out;
  out.reserve(text.size() + type.size() + 24);
  out += "{\"content\":";
  json::append_quoted(out, text);
  out += ",\"type\":";
  json::append_quoted(out, type);
  out += '}';
  return out;
}

const char* const kContextOverflowText =
    "context_overflow: The conversation has too many images or is too long. The model can only process the 2 "
    "most recent images. Try starting a new chat for better results.";

bool is_context_overflow(std::string_view said) {
  const std::string text = unicode::to_lower(said);
  for (std::string_view word : {"slot", "context", "kv cache"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> server_error_message(std::string_view body) {
  const json::Value parsed = json::Value::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto error = parsed.find("error");
  if (error == parsed.end()) return std::nullopt;
  if (error->is_string() && !error->get_ref<const std::string&>().empty()) return error->get<std::string>();
  if (!error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string() || message->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return message->get<std::string>();
}

namespace {

Out channel_out(const rt::Sender<ReplyStreamItem>& out, const rt::CancellationToken& stopped) {
  return [&out, stopped](ReplyStreamItem&& item) { return out.send(std::move(item), rt::Until{stopped}).ok(); };
}

// Races the pump against the stop side, then closes the stream's sources (see run_chat_stream).
void race_pump(agent::ResponseStream& stream, rt::OneshotReceiver<StopSignal>& stop,
               rt::Receiver<ToolEvent>& tool_events, Pump& pump, std::mutex* mu, rt::CancellationToken& stopped) {
  auto [done_tx, done_rx] = rt::oneshot<std::monostate>();
  // The pump runs as its own task so that the stop side can be waited on beside it; it signals its
  // end by dropping `done_tx`.
  auto task = rt::spawn([&, done = std::move(done_tx)]() mutable {
    pump.run(stream, tool_events, mu);
    auto finished = std::move(done);
  });
  auto winner = rt::select(done_rx, stop);
  if (winner && winner->index() == 1) {
    QEL_DEBUG(kTarget, "Stop signal received, stopping chat stream");
    stopped.cancel();
  }
  (void)task.join();
  { auto closing_stop = std::move(stop); }
  // Tool events close before the stream's cancellation fires, so whoever waits on that
  // cancellation sees the whole clean-up done.
  tool_events.close();
  while (tool_events.try_recv()) {
  }
  stream.cancel.cancel();
}

}  // namespace

void pump_completion_stream(agent::ResponseStream& stream, rt::Receiver<ToolEvent>& tool_events,
                            const rt::Sender<ReplyStreamItem>& out, rt::CancellationToken stopped) {
  Pump(channel_out(out, stopped), stopped).run(stream, tool_events, nullptr);
}

void run_chat_stream(agent::ResponseStream stream, rt::OneshotReceiver<StopSignal> stop,
                     rt::Receiver<ToolEvent> tool_events, rt::Sender<ReplyStreamItem> out,
                     BreakExplainer explain_break) {
  rt::CancellationToken stopped;
  {
    Pump pump(channel_out(out, stopped), stopped, std::move(explain_break));
    race_pump(stream, stop, tool_events, pump, nullptr, stopped);
  }
  rt::Sender<ReplyStreamItem> closing = std::move(out);
}

struct InlineReply::State {
  State(ReplySink sink, rt::CancellationToken token, BreakExplainer explain_break)
      : stopped(token), pump(std::move(sink), std::move(token), std::move(explain_break)) {}
  std::mutex mu;
  rt::CancellationToken stopped;
  Pump pump;
  bool over = false;  // under mu: the sink is not called any more
};

InlineReply::InlineReply(ReplySink sink, BreakExplainer explain_break)
    : state_(std::make_shared<State>(std::move(sink), rt::CancellationToken(), std::move(explain_break))) {}

std::function<bool(agent::StreamItem&&)> InlineReply::item_handler() const {
  return [state = state_](agent::StreamItem&& item) {
    std::lock_guard lock(state->mu);
    return !state->over && state->pump.on_stream_item(item);
  };
}

void InlineReply::run(agent::ResponseStream stream, rt::OneshotReceiver<StopSignal> stop,
                      rt::Receiver<ToolEvent> tool_events) {
  race_pump(stream, stop, tool_events, state_->pump, &state_->mu, state_->stopped);
  std::lock_guard lock(state_->mu);
  // The stop side won: the sink learns that the reply did not finish.
  if (state_->stopped.is_cancelled()) (void)state_->pump.deliver_stopped();
  state_->over = true;
}

}  // namespace qel::model_engine::models::rig
