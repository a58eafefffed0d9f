// Agent-instruction generation on a model engine with a scripted backend: think blocks cut out of
// each text item, the routing of every kind of stream item, the thinking-off options, the request
// the backend gets, event names and every failure value.
#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

#include "src/commands/deep_merge_json.h"
#include "src/commands/generate_agent_instructions_command.h"
#include "src/model_engine/tests/scripted_backend.h"

namespace qel::commands {
namespace {

using namespace generate_agent_instructions_command;
using json::Value;
using model_engine::ReplyStreamItem;
using model_engine::testing::ScriptedBackend;

// Collects what is emitted; an event name in `refused` fails as the shell refuses it.
struct Emitted {
  // The `{}` lets a test name `refused` alone in a designated initializer and leave this list
  // empty.
  std::vector<std::pair<std::string, Value>> events{};
  // Empty means that no event is refused.
  std::string refused;
  // The returned callback holds a pointer to this object, so the object must stay in place and
  // outlive each use of the callback.
  EmitEvent emit() {
    return [this](const std::string& event, const Value& payload) -> Status {
      // A refused event is not recorded, so `events` holds just what was delivered.
      if (!refused.empty() && event == refused) return Err("event name refused");
      events.emplace_back(event, payload);
      return {};
    };
  }
  // The payloads in the order of emission, without their event names, for tests that check the
  // names separately or not at all.
  std::vector<Value> payloads() const {
    std::vector<Value> out;
    for (const auto& [e, p] : events) out.push_back(p);
    return out;
  }
};

// The payload expected for visible text: an assistant message whose content is itself a text item,
// not a bare string.
Value text_event(std::string text) {
  return Value{{"role", "assistant"}, {"content", {{"type", "text"}, {"content", std::move(text)}}}};
}

// The text goes straight to the cutting step, without stream parsing, and the event name must come
// through unchanged.
TEST(GenerateAgentInstructions, ThinkBlocksAreCutOutOfEachText) {
  struct Case {
    std::string text;
    std::optional<std::string> emitted;  // none: nothing is emitted
  };
  // A block ends at the first closing tag, so nesting is not counted:
  // "<think>a<think>b</think>c</think>d" loses all up to the first "</think>" and leaves
  // "c</think>d". An unclosed block runs to the end of the text. Tags match in lower case only,
  // and white space around a block stays. The last two texts are halves of one tag; each is
  // handled on its own, so nothing is joined across calls and both pass through whole.
  const Case cases[] = {
      {"Plain answer.", "Plain answer."},
      {"<think>planning</think>The answer.", "The answer."},
      {"One <think>a</think> two <think>b</think> three", "One  two  three"},
      {"Before<think>never closed", "Before"},
      {"<think>only a block</think>", std::nullopt},
      {"", std::nullopt},
      {"stray</think> closing tag", "stray</think> closing tag"},
      {"<think>a<think>b</think>c</think>d", "c</think>d"},
      {" \n<think>x</think>\n\nanswer ", " \n\n\nanswer "},
      {"<THINK>upper case</THINK>", "<THINK>upper case</THINK>"},
      {"half a tag <thi", "half a tag <thi"},
      {"nk>rest of it", "nk>rest of it"},
  };
  for (const Case& c : cases) {
    Emitted out;
    ASSERT_TRUE(emit_text_without_think_blocks(out.emit(), "ev", c.text).ok());
    // A text that is empty, or becomes empty by the cutting, must give no event at all rather than
    // an event with an empty content.
    if (c.emitted) {
      ASSERT_EQ(out.events.size(), 1u) << c.text;
      EXPECT_EQ(out.events[0], std::make_pair(std::string("ev"), text_event(*c.emitted))) << c.text;
    } else {
      EXPECT_TRUE(out.events.empty()) << c.text;
    }
  }
}

// Each item arrives as a string that may or may not be JSON; that and its "type" decide between
// cutting, dropping and wrapping.
TEST(GenerateAgentInstructions, StreamItemsAreRoutedByKind) {
  const Value tool_call = Value::parse(R"({"type": "toolCall", "toolCall": {"name": "calc", "arguments": {}, "status": "calling"}})");
  const Value image = Value::parse(R"({"type": "image", "base64Data": "AA==", "mediaType": "image/png"})");
  struct Case {
    std::string item;
    std::optional<Value> payload;
  };
  // Only text items and strings that are not JSON have think blocks cut. Reasoning is dropped, and
  // any other JSON value is wrapped as the content unchanged, whether its type is unknown,
  // missing, or it is no object: "42 " parses as the number 42 despite the trailing space, and a
  // quoted JSON string keeps its think block.
  const Case cases[] = {
      {R"({"type": "text", "content": "<think>x</think>Visible"})", text_event("Visible")},
      {R"({"type": "reasoning", "content": "hidden"})", std::nullopt},
      {tool_call.dump(), Value{{"role", "assistant"}, {"content", tool_call}}},
      {image.dump(), Value{{"role", "assistant"}, {"content", image}}},
      {R"({"note": "no type"})", Value::parse(R"({"role": "assistant", "content": {"note": "no type"}})")},
      {R"({"type": "video"})", Value::parse(R"({"role": "assistant", "content": {"type": "video"}})")},
      {"42 ", Value::parse(R"({"role": "assistant", "content": 42})")},
      {R"("bare <think>x</think>")", Value::parse(R"({"role": "assistant", "content": "bare <think>x</think>"})")},
      {"not json <think>x</think>at all", text_event("not json at all")},
  };
  for (const Case& c : cases) {
    Emitted out;
    ASSERT_TRUE(forward_stream_item(out.emit(), "ev", c.item).ok()) << c.item;
    if (c.payload) {
      EXPECT_EQ(out.payloads(), std::vector<Value>{*c.payload}) << c.item;
    } else {
      EXPECT_TRUE(out.events.empty()) << c.item;
    }
  }
  // The emitter's failure is passed on as a JSON value with the message under "error", not
  // swallowed.
  Emitted refusing{.refused = "ev"};
  EXPECT_EQ(forward_stream_item(refusing.emit(), "ev", "42").error(), Value::parse(R"({"error": "event name refused"})"));
}

// These are the pure helpers that the generation builds its request from, checked here without an
// engine.
TEST(GenerateAgentInstructions, ThinkingOffOptions) {
  const Value plain = Value::parse(R"({"allowThinking": false, "chat_template_kwargs": {"enable_thinking": false},
      "enable_thinking": false, "reasoningHistoryMode": "skipAllReasoning", "reasoning_format": "none"})");
  // Absent options still give the full set of thinking-off keys, so the caller need not supply an
  // object.
  EXPECT_EQ(no_thinking_options(std::nullopt), plain);
  // Options that are not an object carry no keys to keep, so they are discarded and the plain set
  // results.
  for (const char* dropped : {"null", R"("text")", "5", "[1]"}) EXPECT_EQ(no_thinking_options(Value::parse(dropped)), plain);
  Value kept = plain;
  kept["temperature"] = 0.3;
  // The forced keys win over the caller's: "allowThinking": true turns into false, while the
  // unrelated temperature survives.
  EXPECT_EQ(no_thinking_options(Value::parse(R"({"allowThinking": true, "temperature": 0.3})")), kept);
  // Inside chat_template_kwargs only enable_thinking is overwritten; its sibling "a" stays.
  EXPECT_EQ(no_thinking_options(Value::parse(R"({"chat_template_kwargs": {"a": 1, "enable_thinking": true}})"))["chat_template_kwargs"],
            Value::parse(R"({"a": 1, "enable_thinking": false})"));
  // A chat_template_kwargs that is not an object has no place for enable_thinking, so it is left
  // as it is.
  EXPECT_EQ(no_thinking_options(Value::parse(R"({"chat_template_kwargs": "keep"})"))["chat_template_kwargs"], "keep");

  // The options are laid over the model's settings key by key; anything but an object replaces.
  const std::tuple<const char*, const char*, const char*> merges[] = {
      {R"({"a": {"c": 1}, "d": 3})", R"({"a": {"b": 2}})", R"({"a": {"b": 2, "c": 1}, "d": 3})"},
      {"[1]", "[2]", "[2]"},
      {"5", R"({"a": 1})", R"({"a": 1})"},
      {R"({"a": {"b": 1}})", R"({"a": null})", R"({"a": null})"},
  };
  // The second argument wins. A null in it is stored as a value and does not delete the key, and
  // two arrays are not joined.
  for (const auto& [base, overlay, merged] : merges)
    EXPECT_EQ(deep_merge_json(Value::parse(base), Value::parse(overlay)), Value::parse(merged)) << base << overlay;

  // White space is trimmed at both ends of the prompt before the fixed requirements are appended
  // after a blank line.
  EXPECT_EQ(generation_system_prompt(" \n Write clear rules.\t\n"),
            "Write clear rules.\n\nOutput requirements:\n"
            "- Do not include hidden reasoning, chain-of-thought, analysis, or thinking.\n"
            "- Do not output <think> tags or reasoning sections.\n"
            "- Output only the final agent instructions.");
  // An empty prompt is no error; the text then begins with the separating blank line.
  EXPECT_TRUE(generation_system_prompt("").starts_with("\n\nOutput requirements:\n"));
  // An absent channel and an empty one differ: only the absent one leaves out the colon, so a
  // listener has to use the same form.
  EXPECT_EQ(event_name(std::nullopt), "onMessageToken");
  EXPECT_EQ(event_name(""), "onMessageToken:");
  EXPECT_EQ(event_name("panel-2"), "onMessageToken:panel-2");
}

// One engine and one recorder serve all runs of a test, so a model stays registered and loaded
// between runs, and events pile up until they are cleared.
class Generation : public ::testing::Test {
 protected:
  // The caller shares the backend with the engine, so it can script replies and read what was
  // received after registration too.
  std::shared_ptr<ScriptedBackend> add_model(std::optional<Value> settings = std::nullopt) {
    auto backend = std::make_shared<ScriptedBackend>();
    engine_.register_model("m", std::move(settings), backend);
    return backend;
  }
  // The outer spaces in both prompts are deliberate input: the system prompt must arrive trimmed,
  // the user's prompt untouched.
  Result<Value, Value> run(std::optional<Value> extra = std::nullopt, std::optional<std::string> channel = "c",
                           std::string model_id = "m") {
    return generate(engine_, model_id, "  Write agent instructions.  ", "  An agent for invoices ", extra, channel,
                    out_.emit());
  }
  // Zero waits keep registering and loading from slowing the tests.
  model_engine::ModelEngine engine_{{.after_register = std::chrono::milliseconds(0),
                                     .before_load = std::chrono::milliseconds(0)}};
  Emitted out_;
  const Value done_ = Value::parse(R"({"status": "done"})");
};

// Follows one run from the options through load and stream to the closing event, then a second run
// on the loaded model.
TEST_F(Generation, StreamsVisibleTextThenDoneWithTheRequestThinkingOff) {
  auto backend = add_model(Value::parse(R"({"temperature": 0.9, "chat_template_kwargs": {"custom": 1}})"));
  // Three items give two text events: the reasoning item is dropped and the think block is cut
  // from the second.
  backend->reply_items = std::vector<ReplyStreamItem>{
      ReplyStreamItem::content(R"({"type": "reasoning", "content": "let me plan"})"),
      ReplyStreamItem::content(R"({"type": "text", "content": "<think>plan</think>You are "})"),
      ReplyStreamItem::content(R"({"type": "text", "content": "an invoice agent."})")};
  // The caller asks for thinking here; the options checked below show that the request is
  // overruled.
  auto result = run(Value::parse(R"({"allowThinking": true, "top_k": 5})"));
  ASSERT_TRUE(result.ok()) << result.error().dump();
  EXPECT_EQ(*result, done_);
  EXPECT_EQ(out_.payloads(), (std::vector<Value>{text_event("You are "), text_event("an invoice agent."),
                                                 Value{{"role", "done"}}}));
  for (const auto& [event, payload] : out_.events) EXPECT_EQ(event, "onMessageToken:c");

  EXPECT_EQ(backend->loads, 1);  // not loaded yet: loaded with the same options first
  EXPECT_EQ(backend->last_prompt, "  An agent for invoices ");
  ASSERT_TRUE(backend->last_thread.has_value());
  EXPECT_EQ(backend->last_thread->settings.creativity, 0);
  // The instructions go in as the system prompt of a fresh thread without messages, while the
  // description is sent as the prompt.
  EXPECT_EQ(backend->last_thread->settings.system_prompt, generation_system_prompt("Write agent instructions."));
  EXPECT_TRUE(backend->last_thread->messages.empty());
  EXPECT_EQ(backend->last_thread->title, "No title");
  const Value options = *backend->last_stream_options;
  // Three sources meet here: temperature 0.9 and "custom" from the registered settings, top_k 5
  // from the call, and the thinking-off keys over both.
  EXPECT_EQ(options, Value::parse(R"({"allowThinking": false, "chat_template_kwargs": {"custom": 1, "enable_thinking": false},
      "enable_thinking": false, "reasoningHistoryMode": "skipAllReasoning", "reasoning_format": "none",
      "temperature": 0.9, "top_k": 5})"));
  EXPECT_EQ(backend->last_load_options, std::optional<Value>(options));

  // A model that reports itself loaded is used at once; an empty reply is only the closing event.
  backend->reply_items = std::vector<ReplyStreamItem>{};
  // Without this the second run's single event would follow the three from the first.
  out_.events.clear();
  ASSERT_TRUE(run(std::nullopt, std::nullopt).ok());
  EXPECT_EQ(backend->loads, 1);
  EXPECT_EQ(out_.events, (std::vector<std::pair<std::string, Value>>{{"onMessageToken", Value{{"role", "done"}}}}));
}

// The failures come in the order a run can meet them: no model, load, start of the stream, an item
// within it, and delivery of an event. Each step repairs the cause before it so that the run gets
// one stage further.
TEST_F(Generation, EveryFailureHasItsValue) {
  EXPECT_EQ(run().error(), Value::parse(R"({"error": "cant_get_llm", "message": "No model registered for id m"})"));

  auto backend = add_model();
  backend->on_load = [] { return Status(Err("weights missing")); };
  auto unloadable = run();
  ASSERT_FALSE(unloadable.ok());
  EXPECT_EQ(unloadable.error()["error"], "cant_load_llm");
  // The backend's own reason must survive inside the message, whose remaining wording is left
  // open.
  EXPECT_NE(unloadable.error()["message"].get<std::string>().find("weights missing"), std::string::npos);

  // Loading now works, but no reply items were set, so the backend refuses to start the stream.
  backend->on_load = [] { return Status{}; };
  EXPECT_EQ(run().error(), Value::parse(R"({"error": "stream_chat_start_failed", "message": "not scripted"})"));

  // Text that was sent before the error stays sent; the error ends the run, and the caller learns
  // of it from the result alone.
  backend->reply_items = std::vector<ReplyStreamItem>{ReplyStreamItem::content(R"({"type": "text", "content": "Partial"})"),
                                                      ReplyStreamItem::error("server went away")};
  out_.events.clear();
  EXPECT_EQ(run().error(), Value::parse(R"({"error": "server went away", "message": "Generate token error"})"));
  EXPECT_EQ(out_.payloads(), std::vector<Value>{text_event("Partial")});  // no closing event

  out_.events.clear();
  out_.refused = "onMessageToken:c";
  // With no items the closing event is the first one emitted, so this shows that its refusal fails
  // the run as well.
  backend->reply_items = std::vector<ReplyStreamItem>{};
  EXPECT_EQ(run().error(), Value::parse(R"({"error": "event name refused"})"));
}

}  // namespace
}  // namespace qel::commands
