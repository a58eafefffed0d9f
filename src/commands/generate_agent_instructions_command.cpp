/*
 * Generates agent instructions with a registered model and streams them to the interface as
 * events, with the model's reasoning held back. Reasoning is suppressed twice: the options and the
 * system prompt ask the model for none, and what still arrives is filtered item by item before it
 * is emitted. The generation runs on a default thread built for the call. A failure at any step
 * ends the call with an error object, and the closing "done" event is sent only after the whole
 * stream was forwarded.
 */
#include "src/commands/generate_agent_instructions_command.h"

#include "common/error_shapes.h"
#include "common/unicode.h"
#include "platform/shell/shell.h"
#include "src/commands/deep_merge_json.h"
#include "src/commands/handlers.h"
#include "src/commands/reply_items.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands::generate_agent_instructions_command {

namespace {

constexpr std::string_view kOutputRequirements =
    "Output requirements:\n"
    "- Do not include hidden reasoning, chain-of-thought, analysis, or thinking.\n"
    "- Do not output <think> tags or reasoning sections.\n"
    "- Output only the final agent instructions.";
constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// An event that can't be sent becomes the call's error value, which ends the forwarding.
Result<void, json::Value> emit_or_fail(const EmitEvent& emit, const std::string& event, const json::Value& payload) {
  if (auto sent = emit(event, payload); !sent.ok()) return Err(error_only(sent.error().message));
  return {};
}

json::Value assistant_payload(json::Value content) {
  return json::Value{{"role", "assistant"}, {"content", std::move(content)}};
}

}  // namespace

// Works on a copy of the caller's options and sets the switches last, so a caller's
// "enable_thinking": true ends up false. Extra options that are no object are dropped.
json::Value no_thinking_options(const std::optional<json::Value>& extra) {
  json::Value options = extra && extra->is_object() ? *extra : json::Value::object();
  options["allowThinking"] = false;
  options["reasoningHistoryMode"] = "skipAllReasoning";
  options["reasoning_format"] = "none";
  options["enable_thinking"] = false;
  // Other keys the caller put in here are kept; a value that is no object is left as it is,
  // because a key can't be set in it.
  if (!options.contains("chat_template_kwargs")) options["chat_template_kwargs"] = json::Value::object();
  if (json::Value& kwargs = options["chat_template_kwargs"]; kwargs.is_object()) kwargs["enable_thinking"] = false;
  return options;
}

// The requirements come after the caller's prompt, split off by one empty line whatever whitespace
// the prompt ended with.
std::string generation_system_prompt(std::string_view system_prompt) {
  return std::string(unicode::trim(system_prompt)) + "\n\n" + std::string(kOutputRequirements);
}

// Channel "c1" gives "onMessageToken:c1"; without a channel the bare name is used.
std::string event_name(const std::optional<std::string>& channel) {
  return channel ? "onMessageToken:" + *channel : "onMessageToken";
}

// Collects the text outside the blocks and sends it as one event: "a<think>b</think>c" is sent as
// "ac".
Result<void, json::Value> emit_text_without_think_blocks(const EmitEvent& emit, const std::string& event,
                                                         std::string_view text) {
  std::string visible;
  std::string_view rest = text;
  while (true) {
    const size_t open = rest.find(kOpenTag);
    if (open == std::string_view::npos) {
      visible += rest;
      break;
    }
    visible += rest.substr(0, open);
    rest.remove_prefix(open + kOpenTag.size());
    const size_t close = rest.find(kCloseTag);
    if (close == std::string_view::npos) break;  // an unclosed block hides the rest
    // The search goes on behind the closing tag, so several blocks in one text are all removed.
    rest.remove_prefix(close + kCloseTag.size());
  }
  // Text that was nothing but reasoning sends no event.
  if (visible.empty()) return {};
  return emit_or_fail(emit, event, assistant_payload(json::Value{{"type", "text"}, {"content", std::move(visible)}}));
}

// Sorts one stream item by its form: raw text and text parts go through the tag filter, reasoning
// parts are dropped, and other JSON is passed on unchanged.
Result<void, json::Value> forward_stream_item(const EmitEvent& emit, const std::string& event, const std::string& item) {
  // With exceptions switched off, text that is no JSON gives a discarded value instead of
  // throwing.
  json::Value parsed = json::Value::parse(item, nullptr, false);
  if (parsed.is_discarded()) return emit_text_without_think_blocks(emit, event, item);
  auto part = codec::from_value<db::chat::MessageContent>(parsed);
  if (part.ok()) {
    if (const auto* text = std::get_if<db::chat::TextPart>(&*part)) {
      return emit_text_without_think_blocks(emit, event, text->content);
    }
    if (std::holds_alternative<db::chat::ReasoningPart>(*part)) return {};
  }
  // Reached by the other known parts and by JSON that matches no known part.
  return emit_or_fail(emit, event, assistant_payload(std::move(parsed)));
}

Result<json::Value, json::Value> generate(model_engine::ModelEngine& engine, const std::string& model_id,
                                          const std::string& system_prompt, const std::string& prompt,
                                          const std::optional<json::Value>& extra_options,
                                          const std::optional<std::string>& stream_event_channel, const EmitEvent& emit) {
  const std::string event = event_name(stream_event_channel);
  // A channel no event can be sent on fails the call before it waits for anything: the failure is
  // the call's own, whatever the calls after it do to the model's load.
  if (auto refused = shell::channel_refusal(stream_event_channel)) return Err(error_only(std::string(*refused)));
  auto backend = engine.get_model(model_id);
  if (!backend.ok()) return Err(error_object("cant_get_llm", backend.error().message));
  auto settings = engine.model_settings(model_id);
  if (!settings.ok()) return Err(error_object("cant_get_llm_settings", settings.error().message));
  const std::string generation_prompt = generation_system_prompt(system_prompt);
  // The overlay wins, so the no-thinking switches override the model's registered settings, while
  // settings the overlay doesn't name stay in force.
  json::Value options = deep_merge_json(*settings, no_thinking_options(extra_options));

  // The load uses the merged options too, so they must be complete before this point; they are
  // moved away only when the chat starts.
  if (!(*backend)->is_loaded()) {
    if (auto ready = model_engine::wait_for_model_ready(engine, model_id, options); !ready.ok()) {
      return Err(error_object("cant_load_llm", ready.error().message));
    }
  }

  db::chat::ThreadData thread = db::chat::ThreadData::make_default();
  thread.settings.system_prompt = generation_prompt;
  // Set over the default thread's value, like the system prompt above; the other settings keep
  // their defaults.
  thread.settings.creativity = 0;

  auto started = (*backend)->stream_chat(thread, prompt, model_engine::ModelOptions(std::move(options)), {});
  if (!started.ok()) return Err(error_object("stream_chat_start_failed", started.error().message));
  // Each item is forwarded as it is taken, so events may already have reached the interface when a
  // later item fails.
  auto forwarded = take_reply_items(std::move(started).value(),
                                    [&](const std::string& text) { return forward_stream_item(emit, event, text); });
  if (!forwarded.ok()) return Err(std::move(forwarded).error());
  // The end marker has a role but no content. If it can't be sent, the call fails although all the
  // text went out.
  if (auto done = emit_or_fail(emit, event, json::Value{{"role", "done"}}); !done.ok()) return Err(std::move(done).error());
  return json::Value{{"status", "done"}};
}

}  // namespace qel::commands::generate_agent_instructions_command

namespace qel::commands {

CommandResult handle_generate_agent_instructions_command(const Window& window, ModelEngineState& engine,
                                                         std::string model_id, std::string system_prompt,
                                                         std::string prompt, std::optional<Json> extra_options,
                                                         OptionalText stream_event_channel) {
  // Borrows the window by reference, which holds because the function is used only during the call
  // below.
  generate_agent_instructions_command::EmitEvent emit = [&](const std::string& event, const json::Value& payload) {
    return window.emit(event, payload);
  };
  auto outcome = generate_agent_instructions_command::generate(engine, model_id, system_prompt, prompt, extra_options,
                                                               stream_event_channel, emit);
  if (!outcome.ok()) return reject(std::move(outcome).error());
  return std::move(outcome).value();
}

}  // namespace qel::commands
