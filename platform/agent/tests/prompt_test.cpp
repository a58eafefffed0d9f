#include <gtest/gtest.h>

#include "platform/agent/tests/helpers.h"

namespace qel::agent::test {
namespace {

using PromptTest = ServerFixture;

TEST_F(PromptTest, AnswersTheReplyTextAsReceived) {
  start("sk-ocr");
  server->enqueue(ScriptedReply::text("  Page one\ntext.  "));
  auto agent = make_agent("sk-ocr");
  agent->preamble = "Read images.";
  agent->temperature = 0.0;
  Message message = Message::user({Text{"Transcribe"}, Image{"iVBORw0KGgo=", ImageMediaType::Png}});

  auto answer = prompt(*agent, message);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer, "  Page one\ntext.  ");

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-ocr");
  json body = server->chat_requests().at(0);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["messages"], json::array({to_wire(Message::system("Read images.")), to_wire(message)}));
}

TEST_F(PromptTest, FailuresAreErrorValues) {
  start();
  auto agent = make_agent();
  server->enqueue(ScriptedReply::error(500, json{{"error", {{"message", "model crashed"}}}}));
  auto r = prompt(*agent, Message::user("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, R"(HTTP 500: {"error":{"message":"model crashed"}})");

  // A reply that asks for a tool gives the same error text as a stream with max_depth 0.
  server->enqueue(ScriptedReply::tool_call("calc", "{}"));
  r = prompt(*agent, Message::user("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, depth_limit_text(0));

  // The token is cancelled before the call, so no reply is queued for it.
  rt::CancellationToken cancelled;
  cancelled.cancel();
  r = prompt(*agent, Message::user("x"), cancelled);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(rt::is_cancelled(r.error()));

  // With the server gone the request itself fails; the error's wording is left open, so the test
  // asks just for some text.
  server.reset();
  r = prompt(*agent, Message::user("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace qel::agent::test
