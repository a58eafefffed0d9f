// The reply stream pump and its stop side, fed by hand-made response streams.
#include "src/model_engine/models/rig/reply_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/codec.h"
#include "platform/runtime/task.h"
#include "src/db/chat/thread.h"

namespace qel::model_engine::models::rig {
namespace {

using namespace std::chrono_literals;

struct Feed {
  rt::Sender<agent::StreamItem> items;
  rt::Sender<ToolEvent> events;
  rt::OneshotSender<StopSignal> stop;
  rt::Receiver<ReplyStreamItem> replies;
  rt::CancellationToken stream_cancel;
};

// Starts run_chat_stream on a task over fresh channels; the test holds every other end.
Feed start() {
  auto [item_tx, item_rx] = rt::channel<agent::StreamItem>(64);
  auto [event_tx, event_rx] = rt::unbounded_channel<ToolEvent>();
  auto [stop_tx, stop_rx] = rt::oneshot<StopSignal>();
  auto [out_tx, out_rx] = rt::channel<ReplyStreamItem>(REPLY_CHANNEL_CAPACITY);
  rt::CancellationToken cancel;
  agent::ResponseStream stream{std::move(item_rx), cancel};
  rt::spawn([stream = std::move(stream), stop = std::move(stop_rx), events = std::move(event_rx),
             out = std::move(out_tx)]() mutable {
    run_chat_stream(std::move(stream), std::move(stop), std::move(events), std::move(out));
  });
  return Feed{std::move(item_tx), std::move(event_tx), std::move(stop_tx), std::move(out_rx), cancel};
}

std::string item_text(const ReplyStreamItem& i) {
  return i.kind == ReplyStreamItem::Kind::Error ? "error:" + i.text : i.text;
}

std::vector<std::string> collect(const rt::Receiver<ReplyStreamItem>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto item = rx.recv(rt::Deadline::after(10s));
    if (!item) {
      EXPECT_TRUE(rt::is_closed(item.error())) << item.error().message;
      return out;
    }
    out.push_back(item_text(*item));
  }
}

std::string text(const std::string& t) { return json::dump(json::Value{{"content", t}, {"type", "text"}}); }
std::string reasoning(const std::string& t) {
  return json::dump(json::Value{{"content", t}, {"type", "reasoning"}});
}

agent::StreamItem chunk(std::string t) { return agent::TextChunk{std::move(t)}; }

TEST(ReplyStream, PartsOfAChunkGoOutAsReasoningToolCallText) {
  Feed f = start();
  ASSERT_TRUE(f.items.send(chunk("A<think>B</think>C")));
  ASSERT_TRUE(f.items.send(chunk("<|begin_of_box|>calculator\nexpression\n1+2<|end_of_box|>D")));
  ASSERT_TRUE(f.items.send(agent::ReasoningItem{{"x", "y"}}));
  ASSERT_TRUE(f.items.send(agent::FinalResponse{}));
  ASSERT_TRUE(f.items.send(chunk("tail<think>unclosed")));
  { auto drop = std::move(f.items); }
  { auto drop = std::move(f.events); }
  const std::string call = json::dump(json::Value{
      {"toolCall",
       {{"arguments", {{"expression", "1+2"}}}, {"name", "calculator"}, {"result", nullptr}, {"status", "calling"}}},
      {"type", "toolCall"}});
  EXPECT_EQ(collect(f.replies), (std::vector<std::string>{reasoning("B"), text("AC"), call, text("D"),
                                                           reasoning("x\ny"), text("tail"), reasoning("unclosed")}));
  EXPECT_TRUE(f.stream_cancel.is_cancelled());
}

// The streamed text of a text or reasoning part is what the part's own codec writes, for any
// bytes a model may send (escapes, control characters, ill-formed UTF-8, NUL).
TEST(ReplyStream, StringPartsAreWrittenAsTheirCodecWritesThem) {
  const std::string texts[] = {"",   "plain", "quote \" and \\ slash", "line\nbreak\ttab\x01\x1f",
                               "caf\xc3\xa9 \xe2\x82\xac", "bad \xff\xc3(", std::string("nul\0in", 6),
                               "</script> \u2028"};
  for (const std::string& t : texts) {
    EXPECT_EQ(string_part_text("text", t), json::dump(codec::to_value(db::chat::MessageContent{db::chat::TextPart{t}})))
        << t;
    EXPECT_EQ(string_part_text("reasoning", t),
              json::dump(codec::to_value(db::chat::MessageContent{db::chat::ReasoningPart{t}})))
        << t;
  }
}

// A stream error whose server's words (the body of an HTTP error, else the shown text) name a
// slot, the context or the KV cache, in any letter case and whatever the status, is the
// context-overflow item; any other keeps its text, an HTTP error with the message of its error
// object. The status alone (400, a bad request) says nothing of the cause. Each is an item of its
// own and the reply goes on.
TEST(ReplyStream, ErrorsAreItemsAndTheReplyGoesOn) {
  const std::string overflow = std::string("error:") + kContextOverflowText;
  const std::string exceeds =
      R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it",)"
      R"("type":"exceed_context_size_error"}})";
  const std::string mistyped =
      R"({"error":{"code":400,"message":"Field 'temperature': type must be number, but is string",)"
      R"("type":"invalid_request_error"}})";
  const std::vector<std::pair<agent::StreamError, std::string>> cases = {
      {{"HTTP 400: " + exceeds, 400, exceeds}, overflow},
      {{"HTTP 500: Context shift failed", 500, "Context shift failed"}, overflow},
      {{"HTTP 500: no slot available", 500, "no slot available"}, overflow},
      {{"HTTP 503: KV Cache full", 503, "KV Cache full"}, overflow},
      {{"slot 0 context overflow"}, overflow},
      {{"HTTP 400: " + mistyped, 400, mistyped},
       "error:stream error: HTTP 400: Field 'temperature': type must be number, but is string"},
      {{"HTTP 400: bad thing", 400, "bad thing"}, "error:stream error: HTTP 400: bad thing"},
      {{R"(HTTP 400: {"error":"Bad Request"})", 400, R"({"error":"Bad Request"})"},
       "error:stream error: HTTP 400: Bad Request"},
      {{"upstream said Bad Request"}, "error:stream error: upstream said Bad Request"},
      {{"operation timed out"}, "error:stream error: operation timed out"},
      {{"HTTP 500: boom", 500, "boom"}, "error:stream error: HTTP 500: boom"},
      // Only the server's words count, not the text the client put around them.
      {{"HTTP 400 from the context endpoint: {}", 400, "{}"}, "error:stream error: HTTP 400 from the context endpoint: {}"},
  };
  Feed f = start();
  std::vector<std::string> want;
  for (const auto& [error, item] : cases) {
    ASSERT_TRUE(f.items.send(error));
    want.push_back(item);
  }
  ASSERT_TRUE(f.items.send(chunk("later")));
  want.push_back(text("later"));
  { auto drop = std::move(f.items); }
  { auto drop = std::move(f.events); }
  EXPECT_EQ(collect(f.replies), want);
}

TEST(ReplyStream, FlushWaitsForTheToolEventsToEnd) {
  Feed f = start();
  ASSERT_TRUE(f.items.send(chunk("held <|begin_of")));
  { auto drop = std::move(f.items); }
  ASSERT_TRUE(f.replies.recv(rt::Deadline::after(10s)));  // "held "
  // The stream is over but a tool-event sender lives: nothing is flushed yet.
  auto early = f.replies.recv(rt::Deadline::after(50ms));
  ASSERT_FALSE(early);
  EXPECT_FALSE(rt::is_closed(early.error()));
  const json::Value event{{"type", "toolCall"}, {"x", 1}};
  ASSERT_TRUE(f.events.send(ToolEvent{event}));
  ASSERT_TRUE(f.events.send(ToolEvent{std::string("no such tool")}));
  { auto drop = std::move(f.events); }
  EXPECT_EQ(collect(f.replies), (std::vector<std::string>{json::dump(event), "error:tool call error: no such tool",
                                                          text("<|begin_of")}));
}

TEST(ReplyStream, StopDropsThePendingItemAndClosesWithoutFlush) {
  Feed f = start();
  ASSERT_TRUE(f.items.send(chunk("one")));
  ASSERT_TRUE(f.items.send(chunk("two<think>held")));
  // Nobody reads: "one" fills the single slot and "two" waits for room until the stop drops it.
  ASSERT_TRUE(f.stop.send(StopSignal{}));
  ASSERT_TRUE(f.stream_cancel.wait(rt::Deadline::after(10s)));  // the task has cleaned up
  auto rest = collect(f.replies);
  EXPECT_LE(rest.size(), 1u);
  for (const auto& r : rest) EXPECT_EQ(r, text("one"));
  EXPECT_TRUE(f.events.is_closed());
}

TEST(ReplyStream, DroppedStopSenderEndsTheReply) {
  Feed f = start();
  ASSERT_TRUE(f.items.send(chunk("a")));
  { auto drop = std::move(f.stop); }
  auto rest = collect(f.replies);
  EXPECT_LE(rest.size(), 1u);
  EXPECT_TRUE(f.stream_cancel.is_cancelled());
}

TEST(ReplyStream, GoneConsumerEndsThePumpWithoutFlush) {
  Feed f = start();
  { auto drop = std::move(f.replies); }
  ASSERT_TRUE(f.items.send(chunk("x<think>y")));
  EXPECT_TRUE(f.stream_cancel.wait(rt::Deadline::after(10s)));
  EXPECT_TRUE(f.events.is_closed());
}

// The request's items come in through the handler on the test's thread, as the reader of the
// model's stream would hand them; tool events and the flush come from the pump's task.
TEST(InlineReply, ItemsReachTheSinkInOrderAndNothingAfterTheEnd) {
  std::mutex mu;
  std::vector<ReplyStreamItem> got;
  InlineReply reply([&](ReplyStreamItem&& item) {
    std::lock_guard lock(mu);
    got.push_back(std::move(item));
    return true;
  });
  auto handler = reply.item_handler();
  auto [item_tx, item_rx] = rt::channel<agent::StreamItem>(1);
  auto [event_tx, event_rx] = rt::unbounded_channel<ToolEvent>();
  auto [stop_tx, stop_rx] = rt::oneshot<StopSignal>();
  rt::CancellationToken cancel;
  auto run = rt::spawn([&, stream = agent::ResponseStream{std::move(item_rx), cancel}, stop = std::move(stop_rx),
                        events = std::move(event_rx)]() mutable {
    reply.run(std::move(stream), std::move(stop), std::move(events));
  });
  // Quotes, escapes, control and non-ASCII characters: text that renders unchanged is marked so.
  const std::string tricky = "q\"b\\n\n\t\x01\x7f é 漢 🙂";
  ASSERT_TRUE(handler(chunk("A<think>B</think>" + tricky)));
  ASSERT_TRUE(handler(chunk(std::string("bad \xff"))));
  const json::Value event{{"type", "toolCall"}, {"x", 1}};
  ASSERT_TRUE(event_tx.send(ToolEvent{event}));
  auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  // The event is out before the next item goes in.
  for (int i = 0; i < 1000 && count() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(), 4u);
  ASSERT_TRUE(handler(chunk("tail<think>unclosed")));
  { auto drop = std::move(item_tx); }
  { auto drop = std::move(event_tx); }
  ASSERT_TRUE(run.join());
  EXPECT_FALSE(handler(chunk("late")));
  EXPECT_TRUE(cancel.is_cancelled());

  std::vector<std::string> texts;
  for (const auto& item : got) texts.push_back(item_text(item));
  EXPECT_EQ(texts, (std::vector<std::string>{reasoning("B"), text("A" + tricky), text("bad \xff"), json::dump(event),
                                              text("tail"), reasoning("unclosed")}));
  for (const auto& item : got) {
    const bool valid = item.text.find('\xff') == std::string::npos && item.text != json::dump(event);
    EXPECT_EQ(item.rendered, valid) << item.text;
    if (item.rendered) {
      EXPECT_EQ(json::Value::parse(item.text).dump(-1, ' ', false, json::Value::error_handler_t::replace), item.text);
    }
  }
}

}  // namespace
}  // namespace qel::model_engine::models::rig
