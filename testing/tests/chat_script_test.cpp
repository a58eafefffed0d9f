/*
 * Checks how a scripted chat reply is turned into the two wire forms a client can receive, and how
 * a script in JSON is read into such a reply. The streaming test puts the deltas back together and
 * compares the sums with the input, so it does not depend on where the pieces are cut. The other
 * test covers the single-body form and inputs that must be refused.
 */
#include "testing/chat_script.h"

#include <gtest/gtest.h>

namespace qel::testing {
namespace {

using nlohmann::json;

TEST(ChatScript, StreamCarriesReasoningTextAndToolCallsInDeltas) {
  ScriptedReply r;
  r.reasoning = "thinking";
  r.content = "Héllo wörld";  // multi-byte characters must not be split
  r.tool_calls.push_back({"", "search", R"({"q":"cats"})"});
  // With pieces this small, a cut counted in bytes could fall inside "é" or "ö", each two bytes in
  // UTF-8.
  r.chunk_size = 2;
  auto events = stream_events(r, "m", "id-1");
  ASSERT_EQ(events.back(), "[DONE]");
  std::string reasoning, content, args, name, call_id;
  // Stops one short of the end, because the closing [DONE] is not JSON and parsing it would throw.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    json e = json::parse(events[i]);  // every piece is valid UTF-8 JSON
    EXPECT_EQ(e["object"], "chat.completion.chunk");
    const json& d = e["choices"][0]["delta"];
    if (d.contains("reasoning_content")) reasoning += d["reasoning_content"].get<std::string>();
    if (d.contains("content") && d["content"].is_string()) content += d["content"].get<std::string>();
    if (d.contains("tool_calls")) {
      const json& c = d["tool_calls"][0];
      EXPECT_EQ(c["index"], 0);
      if (c.contains("id")) call_id = c["id"];
      if (c["function"].contains("name")) name = c["function"]["name"];
      args += c["function"]["arguments"].get<std::string>();
    }
  }
  EXPECT_EQ(reasoning, "thinking");
  EXPECT_EQ(content, "Héllo wörld");
  EXPECT_EQ(name, "search");
  // The call was scripted with an empty id, so the stream has to supply one.
  EXPECT_EQ(call_id, "call_0");
  EXPECT_EQ(args, R"({"q":"cats"})");
  EXPECT_EQ(json::parse(events[events.size() - 2])["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(json::parse(events[0])["choices"][0]["delta"]["role"], "assistant");
}

TEST(ChatScript, CompletionBodyAndJsonForm) {
  auto r = ScriptedReply::from_json(json::parse(R"({"content": "", "reasoning": "r",
      "tool_calls": [{"id": "c9", "name": "calc", "arguments": {"x": 1}}]})"));
  ASSERT_TRUE(r.ok());
  json body = completion_body(*r, "m", "id-2");
  const json& msg = body["choices"][0]["message"];
  // Empty content beside a tool call becomes null, not "".
  EXPECT_TRUE(msg["content"].is_null());
  EXPECT_EQ(msg["reasoning_content"], "r");
  EXPECT_EQ(msg["tool_calls"][0]["id"], "c9");
  // Arguments scripted as an object come out as a string of compact JSON.
  EXPECT_EQ(msg["tool_calls"][0]["function"]["arguments"], R"({"x":1})");
  EXPECT_EQ(body["choices"][0]["finish_reason"], "tool_calls");

  auto overflow = ScriptedReply::from_json(json{{"context_overflow", true}});
  ASSERT_TRUE(overflow.ok());
  EXPECT_EQ(overflow->status, 400);
  EXPECT_NE(overflow->error_body.dump().find("context"), std::string::npos);

  EXPECT_FALSE(ScriptedReply::from_json(json::array()).ok());
  EXPECT_FALSE(ScriptedReply::from_json(json{{"status", "x"}}).ok());
}

}  // namespace
}  // namespace qel::testing
