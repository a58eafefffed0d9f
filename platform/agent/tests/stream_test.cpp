/*
 * Runs agent requests against a scripted server and checks both sides: the items each stream
 * delivers and the requests the server received. A test starts the fixture's server, usually
 * queues replies in the order the requests will use them, opens a stream and drains it with
 * collect. Only then does it read the server's record, since by that point the exchange is over.
 * The later tests leave a reply unfinished or slow, to check the ways a transfer can end early.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/agent/tests/helpers.h"

namespace qel::agent::test {
namespace {

using StreamTest = ServerFixture;

// Joins the text of all rounds with nothing in between, so text sent before a tool call runs
// straight into the answer that follows it.
std::string joined_text(const std::vector<StreamItem>& items) {
  std::string s;
  for (const auto& t : only<TextChunk>(items)) s += t.text;
  return s;
}

TEST_F(StreamTest, YieldsTextAndReasoningDeltasThenTheFinalResponse) {
  start();
  ScriptedReply reply = ScriptedReply::text("Hello, wörld! This is streamed.");
  reply.reasoning = "Thinking about it.";
  // Pieces of 3 cut the 31 characters of the text into about eleven chunks, comfortably above the
  // five that the size check below demands.
  reply.chunk_size = 3;
  server->enqueue(reply);

  auto s = stream(make_agent(), {.prompt = Message::user("Hi")});
  auto items = collect(s);

  std::string reasoning;
  for (const auto& r : only<ReasoningItem>(items)) {
    // Each reasoning item must carry exactly one string; the assertion also guards the index on
    // the next line.
    ASSERT_EQ(r.reasoning.size(), 1u);
    reasoning += r.reasoning[0];
  }
  EXPECT_EQ(reasoning, "Thinking about it.");
  EXPECT_GT(only<TextChunk>(items).size(), 5u);  // delivered piece by piece
  EXPECT_EQ(joined_text(items), reply.content);
  ASSERT_EQ(only<FinalResponse>(items).size(), 1u);
  EXPECT_EQ(only<FinalResponse>(items)[0].text, reply.content);
  EXPECT_TRUE(std::holds_alternative<FinalResponse>(items.back()));
  // Reasoning arrives before the text, as the server sent it.
  EXPECT_TRUE(std::holds_alternative<ReasoningItem>(items.front()));

  auto bodies = server->chat_requests();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["stream"], true);
  EXPECT_EQ(bodies[0]["model"], "test");
  EXPECT_EQ(bodies[0]["messages"], json::parse(R"([{"role": "user", "content": "Hi"}])"));
  EXPECT_FALSE(bodies[0].contains("tools"));
}

TEST_F(StreamTest, SendsTheBearerKeyOnlyWhenThereIsOne) {
  // No reply is queued here, so the server's default one has to produce the final response. One
  // recorded request is expected in both passes, which means start must also begin a new request
  // record.
  for (std::string key : {"", "sk-test"}) {
    start(key);
    auto s = stream(make_agent(key), {.prompt = Message::user("Hi")});
    auto items = collect(s);
    EXPECT_EQ(only<FinalResponse>(items).size(), 1u) << key;
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    if (key.empty()) {
      EXPECT_FALSE(requests[0].has_header("authorization"));
    } else {
      EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
    }
  }
}

TEST_F(StreamTest, ErrorItemsKeepTheStatusAndTheBody) {
  start("sk-right");
  server->enqueue(ScriptedReply::context_overflow());
  server->enqueue(ScriptedReply::error(500, json{{"error", {{"message", "boom"}}}}));
  struct Case {
    std::string key;
    long status;
  };
  // Replies are used in queue order: the first case gets the 400, the second the 500. Nothing is
  // queued for the third, whose key differs from the one given to start, so its 401 comes from the
  // server's key check.
  for (const Case& c : {Case{"sk-right", 400}, Case{"sk-right", 500}, Case{"sk-wrong", 401}}) {
    auto s = stream(make_agent(c.key), {.prompt = Message::user("Hi")});
    auto items = collect(s);
    ASSERT_EQ(items.size(), 1u) << c.status;
    const auto& e = std::get<StreamError>(items[0]);
    EXPECT_EQ(e.http_status, c.status);
    // With the last argument false, a body that is not JSON gives a discarded value instead of an
    // exception, so the check fails and prints the body.
    EXPECT_TRUE(json::parse(e.body, nullptr, false).is_object()) << e.body;
    EXPECT_EQ(e.message, "HTTP " + std::to_string(c.status) + ": " + e.body);
    if (c.status == 400) {
      EXPECT_EQ(json::parse(e.body), ScriptedReply::context_overflow().error_body);
    }
  }
}

TEST_F(StreamTest, AnUnreachableServerIsAnErrorItem) {
  start();
  // The same agent serves both requests, so the second one goes to the address that has just
  // answered the first.
  auto agent = make_agent();
  ASSERT_TRUE(prompt(*agent, Message::user("warm up")).ok());  // the server is surely listening (see start())
  server.reset();  // nothing listens on that port any more
  auto s = stream(agent, {.prompt = Message::user("Hi")});
  auto items = collect(s);
  ASSERT_EQ(items.size(), 1u);
  const auto& e = std::get<StreamError>(items[0]);
  // Status 0 stands for a failure in which no HTTP response arrived, unlike the error replies
  // above, which keep the server's status.
  EXPECT_EQ(e.http_status, 0);
  EXPECT_FALSE(e.message.empty());
  EXPECT_EQ(e.message.find("127.0.0.1"), std::string::npos) << e.message;  // no address in the text
}

// Records every hook call as one line.
class RecordingHook : public PromptHook {
 public:
  // The line is recorded before the decision, so calls that are skipped or cancelled show up in it
  // too. A call without an id is written with "-".
  ToolCallAction on_tool_call(const std::string& name, const std::optional<std::string>& id, const std::string& args,
                              CancelSignal& cancel) override {
    add("before " + name + " " + id.value_or("-") + " " + args);
    // Cancelling only raises the signal; the method still goes on to return Run unless the name is
    // also the one to skip. The caller must therefore look at the signal before it runs the tool,
    // which the cancel test checks by expecting no calls.
    if (name == cancel_on) cancel.cancel("enough");
    if (name == skip) return ToolCallAction::Skip("skipped by the user");
    return ToolCallAction::Run();
  }
  void on_tool_result(const std::string& name, const std::optional<std::string>& id, const std::string& args,
                      const std::string& result, CancelSignal&) override {
    add("after " + name + " " + id.value_or("-") + " " + args + " -> " + result);
  }
  // Returns a copy made under the lock, so a test can compare it without holding up or racing a
  // hook call on another thread.
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Tool names to react to. They are read without the lock, so set them before the hook is handed
  // to a stream.
  std::string cancel_on;
  std::string skip;

 private:
  void add(std::string line) {
    std::lock_guard lk(m_);
    lines_.push_back(std::move(line));
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Builds a reply that asks for the given tool calls, with optional text that comes along in the
// same round.
ScriptedReply calls(std::vector<qel::testing::ScriptedToolCall> list, std::string text = {}) {
  ScriptedReply r;
  r.tool_calls = std::move(list);
  r.content = std::move(text);
  r.chunk_size = 5;
  return r;
}

TEST_F(StreamTest, ToolLoopRunsCallsWithTheHookAndFeedsResultsBack) {
  start();
  auto calc = std::make_shared<FixedTool>("calc", Result<std::string>("42"));
  auto boom = std::make_shared<FixedTool>("boom", Result<std::string>(Err("kaput")));
  auto agent = make_agent({}, {calc, boom});
  // The first round mixes a known and an unknown tool. The arguments reach the hook and the
  // history as compact JSON: "{ "a" : 1 }" becomes "{"a":1}", and an empty text becomes "{}".
  server->enqueue(calls({{"call_a", "calc", R"({ "a" : 1 })"}, {"call_b", "nope", ""}}, "Let me check."));
  // A call that arrives without an id is given "call_0", which the tool result must repeat for the
  // model to match them. Arguments that do not parse are passed on unchanged.
  server->enqueue(calls({{"", "boom", "not json"}}));
  server->enqueue(ScriptedReply::text("The answer is 42."));

  auto hook = std::make_shared<RecordingHook>();
  auto s = stream(agent, {.prompt = Message::user("What is 6*7?"), .history = {Message::user("Earlier"), Message::assistant("Reply")},
                          .hook = hook, .max_depth = 5});
  auto items = collect(s);

  // The lines also fix the order: each call's result is recorded before the next call begins. The
  // unknown tool gets an after-call as well, with its failure text as the result, and neither
  // failure ends the loop.
  EXPECT_EQ(hook->lines(), (std::vector<std::string>{
                               R"(before calc call_a {"a":1})",
                               R"(after calc call_a {"a":1} -> 42)",
                               "before nope call_b {}",
                               "after nope call_b {} -> Toolset error: ToolNotFoundError: nope",
                               "before boom call_0 not json",
                               "after boom call_0 not json -> Toolset error: ToolCallError: ToolCallError: kaput",
                           }));
  EXPECT_EQ(calc->last_arguments, R"({ "a" : 1 })");  // the tool reads the model's own text
  auto tool_calls = only<ToolCallItem>(items);
  ASSERT_EQ(tool_calls.size(), 3u);
  EXPECT_EQ(tool_calls[0].call, (ToolCall{"call_a", "calc", R"({"a":1})"}));
  EXPECT_EQ(tool_calls[2].call.name, "boom");
  EXPECT_EQ(joined_text(items), "Let me check.The answer is 42.");
  ASSERT_EQ(only<FinalResponse>(items).size(), 1u);
  // The final response holds the last round's text only, while the joined chunks above also
  // contain "Let me check."
  EXPECT_EQ(only<FinalResponse>(items)[0].text, "The answer is 42.");
  EXPECT_TRUE(only<StreamError>(items).empty());

  auto bodies = server->chat_requests();
  ASSERT_EQ(bodies.size(), 3u);
  // Tools are offered with their definitions, described for the prompt's text.
  ASSERT_EQ(bodies[0]["tools"].size(), 2u);
  // Definitions go out in name order, so "boom" is at 0 and "calc" at 1, although calc was handed
  // over first.
  EXPECT_EQ(bodies[0]["tools"][1]["function"]["name"], "calc");
  EXPECT_EQ(bodies[0]["tools"][1]["function"]["description"], "Tool calc for: What is 6*7?");
  EXPECT_EQ(bodies[0]["tools"][1]["type"], "function");
  // Two history messages and the prompt.
  EXPECT_EQ(bodies[0]["messages"].size(), 3u);
  EXPECT_EQ(bodies[1]["messages"], json::parse(R"([
      {"role": "user", "content": "Earlier"},
      {"role": "assistant", "content": "Reply"},
      {"role": "user", "content": "What is 6*7?"},
      {"role": "assistant", "content": "Let me check.", "tool_calls": [
        {"id": "call_a", "type": "function", "function": {"name": "calc", "arguments": "{\"a\":1}"}},
        {"id": "call_b", "type": "function", "function": {"name": "nope", "arguments": "{}"}}]},
      {"role": "tool", "tool_call_id": "call_a", "content": "42"},
      {"role": "tool", "tool_call_id": "call_b", "content": "Toolset error: ToolNotFoundError: nope"}])"));
  // The second request had six messages; the second round adds the assistant's call and its tool
  // result, which makes eight, with the result at index 7.
  ASSERT_EQ(bodies[2]["messages"].size(), 8u);
  EXPECT_EQ(bodies[2]["messages"][7],
            json::parse(R"({"role": "tool", "tool_call_id": "call_0",
                            "content": "Toolset error: ToolCallError: ToolCallError: kaput"})"));
}

TEST_F(StreamTest, StopsWithAnErrorAtTheDepthLimit) {
  start();
  auto calc = std::make_shared<FixedTool>("calc", Result<std::string>("1"));
  auto agent = make_agent({}, {calc});
  // The default reply is used whenever the queue is empty, so the model asks for the tool in every
  // round and only the depth limit can end the loop.
  server->set_default_reply(calls({{"", "calc", "{}"}}));
  for (size_t depth : {0, 2}) {
    calc->calls = 0;
    // The server lives through both passes, so requests are counted as a difference.
    size_t before = server->chat_requests().size();
    auto s = stream(agent, {.prompt = Message::user("loop"), .max_depth = depth});
    auto items = collect(s);
    EXPECT_EQ(calc->calls, static_cast<int>(depth));
    // A depth of 2 gives three requests and two calls: the third reply asks once more, and that
    // call is refused. A depth of 0 still sends the first request but runs no tool.
    EXPECT_EQ(server->chat_requests().size() - before, depth + 1);
    ASSERT_FALSE(items.empty());
    ASSERT_TRUE(std::holds_alternative<StreamError>(items.back()));
    EXPECT_EQ(std::get<StreamError>(items.back()).message, depth_limit_text(depth));
    EXPECT_EQ(depth_limit_text(depth), "reached the tool-call depth limit (" + std::to_string(depth) + " rounds)");
    EXPECT_TRUE(only<FinalResponse>(items).empty());
  }
}

TEST_F(StreamTest, HookMaySkipACallOrCancelTheRequest) {
  start();
  auto calc = std::make_shared<FixedTool>("calc", Result<std::string>("42"));
  auto agent = make_agent({}, {calc});

  // Skipped: the tool does not run, the model gets the reason, no after-call.
  server->enqueue(calls({{"c1", "calc", "{}"}}));
  server->enqueue(ScriptedReply::text("ok"));
  auto hook = std::make_shared<RecordingHook>();
  hook->skip = "calc";
  auto s = stream(agent, {.prompt = Message::user("x"), .hook = hook, .max_depth = 5});
  auto items = collect(s);
  EXPECT_EQ(calc->calls, 0);
  EXPECT_EQ(hook->lines(), std::vector<std::string>{"before calc c1 {}"});
  // The skip reason takes the place of the tool's result, as the last message of the follow-up
  // request.
  EXPECT_EQ(server->chat_requests().back()["messages"].back()["content"], "skipped by the user");
  EXPECT_EQ(only<FinalResponse>(items).size(), 1u);

  // Cancelled: nothing runs, the stream ends with the cancel error and no further request.
  server->enqueue(calls({{"c2", "calc", "{}"}}));
  // A new hook has no skip name set, so this half tests cancelling alone.
  hook = std::make_shared<RecordingHook>();
  hook->cancel_on = "calc";
  size_t before = server->chat_requests().size();
  s = stream(agent, {.prompt = Message::user("x"), .hook = hook, .max_depth = 5});
  items = collect(s);
  EXPECT_EQ(calc->calls, 0);
  // Only the request that brought the tool call was sent; the cancelled call leads to no second
  // round.
  EXPECT_EQ(server->chat_requests().size(), before + 1);
  ASSERT_TRUE(std::holds_alternative<StreamError>(items.back()));
  EXPECT_EQ(std::get<StreamError>(items.back()).message, "request cancelled by the prompt hook: enough");
}

TEST_F(StreamTest, AdditionalParamsGoToTheTopLevelButNeverReplaceTheFrameworksMembers) {
  start();
  auto calc = std::make_shared<FixedTool>("calc", Result<std::string>("1"));
  for (bool with_tools : {false, true}) {
    auto agent = make_agent({}, with_tools ? std::vector<std::shared_ptr<const Tool>>{calc}
                                           : std::vector<std::shared_ptr<const Tool>>{});
    agent->preamble = "You are terse.";
    agent->temperature = 0.5;
    // These members collide with the request's own on purpose. The model, messages, stream and
    // tools given here must be ignored, while temperature wins over the agent's 0.5 and keeps its
    // string type. Names the framework does not use pass through unchanged, nested objects
    // included.
    agent->additional_params = json::parse(R"({
        "temperature": "0.7", "model": "other", "messages": [], "stream": false, "tools": [1],
        "reasoning_format": "none", "skip_special_tokens": false, "enable_thinking": false,
        "chat_template_kwargs": {"enable_thinking": false}})");
    auto s = stream(agent, {.prompt = Message::user("Hi")});
    collect(s);
    json body = server->chat_requests().back();
    EXPECT_EQ(body["model"], "test");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["messages"], json::parse(R"([{"role": "system", "content": "You are terse."},
                                                 {"role": "user", "content": "Hi"}])"));
    EXPECT_EQ(body["temperature"], "0.7");
    EXPECT_EQ(body["reasoning_format"], "none");
    EXPECT_EQ(body["skip_special_tokens"], false);
    EXPECT_EQ(body["enable_thinking"], false);
    EXPECT_EQ(body["chat_template_kwargs"], json::parse(R"({"enable_thinking": false})"));
    if (with_tools) {
      ASSERT_EQ(body["tools"].size(), 1u);
      EXPECT_EQ(body["tools"][0]["function"]["name"], "calc");
    } else {
      // The extra "tools" member is dropped even when the agent has no tools of its own to send.
      EXPECT_FALSE(body.contains("tools"));
    }
  }

  // Without additional params the temperature is the agent's; a non-object is not sent.
  auto agent = make_agent();
  agent->temperature = 1.0;
  // This is a JSON string, so it has no members to merge into the body.
  agent->additional_params = json("not an object");
  auto s = stream(agent, {.prompt = Message::user("Hi")});
  collect(s);
  json body = server->chat_requests().back();
  EXPECT_EQ(body["temperature"], 1.0);
  EXPECT_EQ(body.size(), 4u) << body.dump();  // model, messages, stream, temperature
}

TEST_F(StreamTest, UserImagesTravelAsDataUris) {
  start();
  // The image data is already base64 and goes into the URI as it stands. The first image names no
  // detail and is sent with "auto"; the order of the parts is kept.
  Message prompt = Message::user({Text{"Read this"}, Image{"iVBORw0KGgo=", ImageMediaType::Png},
                                  Image{"UklGRg==", ImageMediaType::Webp, ImageDetail::High}});
  auto s = stream(make_agent(), {.prompt = prompt});
  collect(s);
  EXPECT_EQ(server->chat_requests().back()["messages"][0]["content"], json::parse(R"([
      {"type": "text", "text": "Read this"},
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo=", "detail": "auto"}},
      {"type": "image_url", "image_url": {"url": "data:image/webp;base64,UklGRg==", "detail": "high"}}])"));
}

TEST_F(StreamTest, CancellingStopsAStalledTransfer) {
  start();
  // Both tokens must work: the one the caller passes in with the request and the one the stream
  // itself offers.
  for (bool by_request_token : {false, true}) {
    ScriptedReply reply = ScriptedReply::text("abcdefghijklmnop");
    reply.chunk_size = 1;
    reply.stall_after_events = 3;  // the role delta and two letters, then silence
    server->enqueue(reply);
    rt::CancellationToken outer;
    auto s = stream(make_agent(), {.prompt = Message::user("Hi"), .cancel = outer});
    // The deadline turns a missing first item into a failed test instead of an endless wait.
    auto first = s.items.recv(rt::Deadline::after(std::chrono::seconds(10)));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(std::get<TextChunk>(*first).text, "a");
    if (by_request_token) {
      outer.cancel();
    } else {
      s.cancel.cancel();
    }
    // Whatever was already queued may still come; then the stream ends although the server
    // never finishes the reply.
    auto items = collect(s);
    // The server sent only "a" and "b" before it stalled and "a" has been read, so at most "b" can
    // remain.
    EXPECT_LE(items.size(), 1u);
    EXPECT_TRUE(only<FinalResponse>(items).empty());
  }
}

TEST_F(StreamTest, ItemsCanBeRacedAgainstAStopSignal) {
  start();
  ScriptedReply reply = ScriptedReply::text("abc");
  reply.stall_after_events = 1;  // only the role delta, then silence
  server->enqueue(reply);
  auto s = stream(make_agent(), {.prompt = Message::user("Hi")});
  auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
  // The stop is sent before the select, so it is ready at once. The role delta yields no item,
  // which leaves the stream side with nothing to offer.
  ASSERT_TRUE(stop_tx.send({}).ok());
  auto first = rt::select(s.items, stop_rx, rt::Deadline::after(std::chrono::seconds(10)));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->index(), 1u);  // nothing from the stalled reply; the stop wins
  // Without this, collect would wait on a reply that the server never completes.
  s.cancel.cancel();
  EXPECT_TRUE(collect(s).empty());
}

TEST_F(StreamTest, DroppingTheReceiverStopsTheTransfer) {
  start();
  ScriptedReply reply = ScriptedReply::text(std::string(400, 'x'));
  reply.chunk_size = 1;
  // 400 chunks at 5 ms each take about two seconds, so the transfer is still running when the
  // receiver goes away.
  reply.chunk_delay_ms = 5;  // the server notices a gone client at its next write
  server->enqueue(reply);
  {
    auto s = stream(make_agent(), {.prompt = Message::user("Hi")});
    // Receiving one item proves that the transfer has begun; the stream is then destroyed at the
    // end of the block, without a call to cancel.
    ASSERT_TRUE(s.items.recv(rt::Deadline::after(std::chrono::seconds(10))).ok());
  }
  // The abort shows up on the server some time after the stream is gone, so the count is polled,
  // for ten seconds at most.
  auto deadline = rt::Deadline::after(std::chrono::seconds(10));
  while (server->aborted_streams() == 0 && !deadline.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server->aborted_streams(), 1);
}

}  // namespace
}  // namespace qel::agent::test
