// Tool-call events of the prompt hook, and the built-in tools that are still missing.
#include "src/model_engine/models/rig/prompt_hook.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"

namespace qel::model_engine::models::rig::prompt_hook {
namespace {

TEST(PromptHook, EventValues) {
  struct Case {
    std::string text;
    json::Value want;
  };
  // Text that parses as JSON in full, surrounding spaces allowed, becomes that value, including
  // bare numbers and strings. Anything else is wrapped whole under `raw`, so a valid object
  // followed by other text is not cut down to its valid part.
  const std::vector<Case> cases = {
      {" {\"a\":1} ", json::Value{{"a", 1}}},
      {"[1,2]", json::Value::array({1, 2})},
      {"3.5", json::Value(3.5)},
      {"\"quoted\"", json::Value("quoted")},
      {"plain prose", json::Value{{"raw", "plain prose"}}},
      {"{\"a\":1} trailing", json::Value{{"raw", "{\"a\":1} trailing"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_event_value(c.text), c.want) << c.text;
}

// Each callback queues one event: a call reports `calling` with a null result, and its result
// reports `completed` with the arguments repeated.
TEST(PromptHook, CallingThenCompletedAndNeverStops) {
  auto [tx, rx] = rt::unbounded_channel<ToolEvent>();
  ToolEventHook hook("client_1", std::move(tx));
  agent::CancelSignal cancel;
  EXPECT_TRUE(hook.on_tool_call("calculator", "id1", "{\"expression\":\"1+2\"}", cancel).run);
  hook.on_tool_result("calculator", "id1", "{\"expression\":\"1+2\"}", "tool failed: boom", cancel);
  // Polling without a wait is enough, because both events must already be queued when the
  // callbacks return.
  auto calling = rx.try_recv();
  auto completed = rx.try_recv();
  ASSERT_TRUE(calling && completed);
  EXPECT_EQ(std::get<json::Value>(*calling),
            (json::Value{{"type", "toolCall"},
                         {"toolCall",
                          {{"name", "calculator"}, {"arguments", {{"expression", "1+2"}}}, {"result", nullptr},
                           {"status", "calling"}}}}));
  // A failed tool still ends as `completed`; its error text is not JSON and so arrives under
  // `raw`.
  EXPECT_EQ(std::get<json::Value>(*completed),
            (json::Value{{"type", "toolCall"},
                         {"toolCall",
                          {{"name", "calculator"},
                           {"arguments", {{"expression", "1+2"}}},
                           {"result", {{"raw", "tool failed: boom"}}},
                           {"status", "completed"}}}}));
  // Without a receiver or without a sender the calls still run.
  { auto drop = std::move(rx); }
  // The receiver is gone, so the event cannot be delivered, yet `run` must stay true: reporting
  // must not block the tool.
  EXPECT_TRUE(hook.on_tool_call("x", std::nullopt, "{}", cancel).run);
  ToolEventHook silent("client_2", std::nullopt);
  EXPECT_TRUE(silent.on_tool_call("x", std::nullopt, "{}", cancel).run);
}

}  // namespace
}  // namespace qel::model_engine::models::rig::prompt_hook
