/*
 * Checks the agent's pure conversions without a server: messages to their chat-completions JSON,
 * tool errors to the text the model reads, and a base address to the request URL. Each test walks
 * a table of inputs and expected results and names the failing case in its output.
 */
#include <gtest/gtest.h>

#include "platform/agent/agent.h"
#include "platform/agent/message.h"
#include "platform/agent/tool.h"

namespace qel::agent {
namespace {

using nlohmann::json;

TEST(AgentWire, MessagesTakeTheirChatCompletionsForm) {
  struct Case {
    const char* what;
    Message message;
    json expected;
  };
  // Content is a plain string when it is a single text, and an array of parts otherwise, even for
  // two texts. An assistant message with empty text has no "content" member at all, and an empty
  // call id is still sent. An image without a media type is labelled application/octet-stream.
  const Case cases[] = {
      {"single text is a string", Message::user("Hi"), json{{"role", "user"}, {"content", "Hi"}}},
      {"system", Message::system("Be brief."), json{{"role", "system"}, {"content", "Be brief."}}},
      {"text and images are parts",
       Message::user({Text{"What is it?"}, Image{"iVBORw0K", ImageMediaType::Png},
                      Image{"AAAA", std::nullopt, ImageDetail::Low}, Image{"/9j/", ImageMediaType::Jpeg, ImageDetail::High}}),
       json::parse(R"({"role": "user", "content": [
          {"type": "text", "text": "What is it?"},
          {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0K", "detail": "auto"}},
          {"type": "image_url", "image_url": {"url": "data:application/octet-stream;base64,AAAA", "detail": "low"}},
          {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,/9j/", "detail": "high"}}]})")},
      {"two texts are parts", Message::user({Text{"a"}, Text{"b"}}),
       json::parse(R"({"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})")},
      {"assistant text", Message::assistant("Sure."), json{{"role", "assistant"}, {"content", "Sure."}}},
      {"assistant asking for tools only",
       Message::assistant("", {{"call_0", "calc", R"({"a":1})"}, {"", "web", "{}"}}),
       json::parse(R"({"role": "assistant", "tool_calls": [
          {"id": "call_0", "type": "function", "function": {"name": "calc", "arguments": "{\"a\":1}"}},
          {"id": "", "type": "function", "function": {"name": "web", "arguments": "{}"}}]})")},
      {"assistant with text and tools", Message::assistant("Let me see.", {{"c", "calc", "{}"}}),
       json::parse(R"({"role": "assistant", "content": "Let me see.", "tool_calls": [
          {"id": "c", "type": "function", "function": {"name": "calc", "arguments": "{}"}}]})")},
      {"tool result", Message::tool_result("call_0", "42"),
       json{{"role", "tool"}, {"content", "42"}, {"tool_call_id", "call_0"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_wire(c.message), c.expected) << c.what;
}

TEST(AgentWire, ToolFailureTexts) {
  struct Case {
    Error error;
    const char* expected;
  };
  // A plain error ends up with the ToolCallError label twice. A message that already begins with
  // the label is not given another, so both forms look alike to the model. The JSON kind replaces
  // the second label with JsonError.
  const Case cases[] = {
      {Error("network down"), "Toolset error: ToolCallError: ToolCallError: network down"},
      {Error("ToolCallError: already labelled"), "Toolset error: ToolCallError: ToolCallError: already labelled"},
      {Error("missing field `url` at line 1 column 2", kToolJsonError),
       "Toolset error: ToolCallError: JsonError: missing field `url` at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_failure_text(c.error), c.expected) << c.error.message;
  EXPECT_EQ(tool_not_found_text("nope"), "Toolset error: ToolNotFoundError: nope");
}

TEST(AgentWire, ClientChecksItsBaseAddress) {
  struct Case {
    const char* url;
    const char* completions;  // nullptr: refused
  };
  // The path is appended with exactly one slash, whether or not the base ends in one. The scheme
  // is matched without regard to case but kept as written. An address is refused when it lacks an
  // http or https scheme, has no host or contains a space.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/chat/completions"},
      {"https://host/v1/", "https://host/v1/chat/completions"},
      {"HTTP://host/v1", "HTTP://host/v1/chat/completions"},
      {"ftp://host", nullptr},
      {"127.0.0.1:8080", nullptr},
      {"http://", nullptr},
      {"http:///path", nullptr},
      {"http://host/a b", nullptr},
  };
  for (const auto& c : cases) {
    auto client = Client::create(c.url, "");
    if (c.completions) {
      ASSERT_TRUE(client.ok()) << c.url;
      EXPECT_EQ(client->chat_completions_url(), c.completions);
    } else {
      EXPECT_FALSE(client.ok()) << c.url;
    }
  }
  // The key is sent as a header value, where a line break would end the header and start another
  // one, so creation fails.
  EXPECT_FALSE(Client::create("http://host", "key\r\nX-Evil: 1").ok());
}

}  // namespace
}  // namespace qel::agent
