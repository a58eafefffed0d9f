#include "testing/fake_openai_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/tests/http_client.h"

namespace qel::testing {
namespace {

using nlohmann::json;

// Uses EXPECT because ASSERT returns without a value and so can't be used in a function that
// returns one. The server is moved out of the result, and the caller owns it.
std::unique_ptr<FakeOpenAiServer> start_server(std::string key = {}) {
  auto s = FakeOpenAiServer::start({std::move(key), {"model-a", "model-b"}});
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

HttpRequest stream_request(const FakeOpenAiServer& s) {
  HttpRequest req;
  req.method = "POST";
  req.url = s.base_url() + "/chat/completions";
  req.body = R"({"stream": true})";
  return req;
}

TEST(FakeOpenAiServer, ChecksTheBearerKey) {
  auto s = start_server("sk-test");
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  // The third case sends the right key without the "Bearer" scheme and is still refused.
  const Case cases[] = {
      {{}, 401},
      {{"Authorization: Bearer wrong"}, 401},
      {{"Authorization: sk-test"}, 401},
      {{"Authorization: Bearer sk-test"}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(s->base_url() + "/models", c.headers).status, c.status);
    EXPECT_EQ(post(s->base_url() + "/chat/completions", R"({"messages":[]})", c.headers).status, c.status);
  }
  EXPECT_EQ(s->chat_requests().size(), 1u);  // only the authorised request reached the script

  auto models = get(s->base_url() + "/models", {"Authorization: Bearer sk-test"});
  json list = json::parse(models.body);
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][1]["id"], "model-b");
}

TEST(FakeOpenAiServer, ServesQueuedRepliesThenTheDefaultAndRecordsBodies) {
  auto s = start_server();
  s->enqueue(ScriptedReply::text("first"));
  s->enqueue(ScriptedReply::context_overflow());
  json req = {{"model", "model-a"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"temperature", 0.5}};

  auto r1 = post(s->base_url() + "/chat/completions", req.dump());
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(json::parse(r1.body)["choices"][0]["message"]["content"], "first");
  EXPECT_EQ(json::parse(r1.body)["model"], "model-a");

  auto r2 = post(s->base_url() + "/chat/completions", req.dump());
  EXPECT_EQ(r2.status, 400);
  EXPECT_NE(r2.body.find("exceed_context_size_error"), std::string::npos);

  // Both queued replies are used up by now, so the default text comes back.
  auto r3 = post(s->base_url() + "/chat/completions", req.dump());
  EXPECT_EQ(json::parse(r3.body)["choices"][0]["message"]["content"], "Hello from the stand-in server.");

  EXPECT_EQ(post(s->base_url() + "/chat/completions", "not json").status, 400);

  auto bodies = s->chat_requests();
  // Four posts were sent, but the one that isn't JSON is missing here; requests() below counts it.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], req);
  auto recorded = s->requests();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].target, "/v1/chat/completions");
  EXPECT_FALSE(recorded[0].has_header("authorization"));
}

TEST(FakeOpenAiServer, StreamsServerSentEvents) {
  auto s = start_server();
  // The reply carries text and a tool call together, and both must survive the stream.
  ScriptedReply r = ScriptedReply::tool_call("lookup", R"({"id": 7})");
  r.content = "Let me check.";
  s->enqueue(r);
  auto reply = post(s->base_url() + "/chat/completions", R"({"stream": true, "messages": []})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "text/event-stream");
  auto events = sse_payloads(reply.body);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back(), "[DONE]");
  std::string text, args;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    json d = json::parse(events[i])["choices"][0]["delta"];
    if (d.contains("content") && d["content"].is_string()) text += d["content"].get<std::string>();
    if (d.contains("tool_calls")) args += d["tool_calls"][0]["function"]["arguments"].get<std::string>();
  }
  EXPECT_EQ(text, "Let me check.");
  EXPECT_EQ(args, R"({"id": 7})");
}

TEST(FakeOpenAiServer, StalledStreamHoldsTheClientAndStopsWithTheServer) {
  auto s = start_server();
  ScriptedReply r = ScriptedReply::text("never finished");
  r.stall_after_events = 2;
  s->enqueue(r);
  HttpRequest req = stream_request(*s);
  req.timeout_ms = 300;
  auto reply = http(req);
  EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
  // The two events sent before the stall arrive, and no [DONE] follows.
  EXPECT_EQ(sse_payloads(reply.body).size(), 2u);

  // A client that is still waiting when the server goes away sees the connection end.
  s->enqueue(r);
  // The thread uses req by reference, so the main thread leaves it alone until join.
  std::thread client([&] {
    req.timeout_ms = 10000;
    auto cut = http(req);
    EXPECT_NE(cut.code, CURLE_OK);
  });
  while (s->chat_requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Reached only after the second chat request is recorded, so the server is destroyed while that
  // client is waiting. The destructor must end the stalled stream, or the client would run into
  // its 10-second timeout.
  s.reset();
  client.join();
}

TEST(FakeOpenAiServer, CountsStreamsTheClientLeft) {
  auto s = start_server();
  // 400 characters at one per chunk, 2 ms apart, take about 800 ms, so the client leaves in
  // mid-stream.
  ScriptedReply r = ScriptedReply::text(std::string(400, 'x'));
  r.chunk_size = 1;
  r.chunk_delay_ms = 2;
  s->enqueue(r);
  HttpRequest req = stream_request(*s);
  req.abort_after_bytes = 1;
  auto reply = http(req);
  // The client breaks off by refusing data in its write callback, which curl reports as a write
  // error.
  EXPECT_EQ(reply.code, CURLE_WRITE_ERROR);
  // The server may notice the closed connection only at a later write, so the counter gets up to
  // 400 × 5 ms to change.
  for (int i = 0; i < 400 && s->aborted_streams() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s->aborted_streams(), 1);
}

}  // namespace
}  // namespace qel::testing
