#include "src/commands/stream_chat_command.h"

#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error_shapes.h"
#include "common/log.h"
#include "platform/runtime/turns.h"
#include "platform/shell/shell.h"
#include "src/commands/deep_merge_json.h"
#include "src/commands/handlers.h"
#include "src/commands/reply_items.h"
#include "src/commands/stream_chat_documents.h"
#include "src/context_summarizer/settings.h"
#include "src/db/chat/message_text.h"
#include "src/db/chat/thread_store.h"
#include "src/db/record_id.h"
#include "src/model_engine/engine_state.h"
#include "src/model_engine/language.h"
#include "src/model_engine/models/rig/rig_options.h"
#include "src/model_engine/rig_tools/builtin_tools.h"
#include "src/model_engine/rig_tools/current_conversation.h"
#include "src/model_engine/thread_history.h"
#include "src/services/registry.h"
#include "src/utils/log_buffer.h"

namespace qel::commands::stream_chat_command {
namespace {

constexpr const char* kLog = "ponterra_lib::commands::stream_chat_command";
constexpr std::string_view kDatasetChatSource = "qup-lorantheomavic-dataset-chat";

// A whole text that is one JSON document (white space around it allowed).
std::optional<json::Value> read_json(const std::string& text) {
  json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string utc_date_text(std::time_t t) {
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "Unknown";
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, "%A, %d %B %Y %H:%M", &tm);
  return n == 0 ? "Unknown" : std::string(buf, n);
}

// Sends one event (name, payload) to the interface; an error carries the shell's refusal text.
using EmitEvent = std::function<Status(const std::string& event, const json::Value& payload)>;
// The same with the payload written already.
using EmitWritten = std::function<Status(const std::string& event, shell::WrittenJson payload)>;
// Whether a stop of the model has come for this reply.
using Stopped = std::function<bool()>;

// The event payload of a reply's content text as the free-form {"role": "assistant", "content":
// <the text read back>} renders (keys in byte order), for text that renders unchanged.
std::string assistant_payload_text(const std::string& rendered) {
  std::string out;
  out.reserve(rendered.size() + 32);
  out += "{\"content\":";
  out += rendered;
  out += ",\"role\":\"assistant\"}";
  return out;
}


// The end of a reply: the done event (with the sources of `chosen_chunks` when there are any) and
// the answer {"status": "done"}.
Result<json::Value, json::Value> reply_done(const std::string& event_name,
                                            const std::vector<db::vector_db::TextEmbeddingChunk>& chosen_chunks,
                                            const EmitEvent& emit) {
  json::Value done{{"role", "done"}};
  if (!chosen_chunks.empty()) done["sources"] = db::chat::sources_from_chunks(chosen_chunks);
  if (auto sent = emit(event_name, done); !sent.ok()) return Err(error_only(sent.error().message));
  return json::Value{{"status", "done"}};
}

// Starts the backend's reply and emits every item under `event_name`, then the done event (with
// the sources of `chosen_chunks` when there are any). Answers {"status": "done"}, or the failure
// value: {"error": "stream_chat_start_failed", "message": …}, {"error": item text, "message":
// "Generate token error"} or {"error": emission error text}. Releases `backend` before the done
// event; on every way out the item channel is closed so the producer stops. The reply's tools work
// on `turn`.
Result<json::Value, json::Value> forward_reply_stream(std::shared_ptr<const model_engine::QelLlm> backend,
                                                      const db::chat::ThreadData& thread, const std::string& prompt,
                                                      json::Value merged_settings, const std::string& event_name,
                                                      const std::vector<db::vector_db::TextEmbeddingChunk>& chosen_chunks,
                                                      const model_engine::rig_tools::ToolTurnContext& turn,
                                                      const EmitEvent& emit, const EmitWritten& emit_written,
                                                      const Stopped& stopped) {
  // The items come on the backend's threads, one at a time; the reply is over (and nothing touches
  // `failure` any more) when stream_chat_into returns.
  std::optional<json::Value> failure;
  // A stopped turn ends as a finished one does: one stopped before it started asks nothing of the
  // model, and a stop that came while it started ends it at its first item.
  auto streamed = stopped() ? Status(Ok()) : backend->stream_chat_into(
      thread, prompt, model_engine::ModelOptions(std::move(merged_settings)), turn,
      [&](model_engine::ReplyStreamItem&& item) {
        if (item.kind == model_engine::ReplyStreamItem::Kind::Stopped || stopped()) return false;
        if (item.kind == model_engine::ReplyStreamItem::Kind::Error) {
          failure = reply_item_error(item);
          return false;
        }
        if (item.rendered) {
          if (auto sent = emit_written(event_name, shell::WrittenJson::by_writer(assistant_payload_text(item.text)));
              !sent.ok()) {
            failure = error_only(sent.error().message);
            return false;
          }
          return true;
        }
        json::Value payload{{"role", "assistant"}};
        if (auto v = read_json(item.text)) {
          payload["content"] = std::move(*v);
        } else {
          payload["content"] = json::Value{{"type", "text"}, {"content", std::move(item.text)}};
        }
        if (auto sent = emit(event_name, payload); !sent.ok()) {
          failure = error_only(sent.error().message);
          return false;
        }
        return true;
      });
  if (!streamed.ok()) return Err(error_object("stream_chat_start_failed", streamed.error().message));
  if (failure) return Err(std::move(*failure));

  backend.reset();
  return reply_done(event_name, chosen_chunks, emit);
}

// The turn after the shell read its arguments.
// The thread's tokens; none when the reply was stopped or its model unloaded while they were
// counted (a stop or an unload ends the count under way). A count ended by the stop of another
// reply is asked again.
Result<std::optional<uint32_t>> counted_tokens(const db::chat::ThreadData& thread, const model_engine::QelLlm& backend,
                                               const Stopped& stopped) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto tokens = model_engine::count_thread_tokens(thread, backend);
    if (tokens.ok()) return std::optional<uint32_t>(*tokens);
    if (stopped() || !backend.is_loaded()) return std::optional<uint32_t>();
    if (attempt == kAttempts || tokens.error().message.find("cancelled") == std::string::npos) {
      return Err(std::move(tokens).error());
    }
  }
}

Result<json::Value, json::Value> run_turn(model_engine::ModelEngine& engine,
                                          const std::shared_ptr<app::VectorDbState>& vector_db,
                                          const std::string& model_id, const std::optional<json::Value>& extra_options,
                                          const db::chat::ThreadData& thread, const std::string& prompt,
                                          const std::optional<DocumentRetrievalSettings>& with_documents,
                                          const std::optional<std::string>& channel,
                                          const std::shared_ptr<const vector_db::TextEmbedder>& embedder,
                                          const EmitEvent& emit, const EmitWritten& emit_written,
                                          const Stopped& stopped) {
  const db::chat::StoredThreadData stored = db::chat::thread_with_record_ids(thread);
  const std::string message_event = channel ? "onMessageToken:" + *channel : "onMessageToken";
  const std::string summarize_event =
      channel ? "onContextSummarizationNeeded:" + *channel : "onContextSummarizationNeeded";
  if (!stored.id) return Err(error_object("missing_thread_id", "The thread has no id"));
  // A channel no event can be sent on fails the turn before it records or waits for anything: the
  // failure is the call's own, whatever the calls after it do to the model's load.
  if (auto refused = shell::channel_refusal(channel)) return Err(error_only(std::string(*refused)));
  const std::string thread_id = db::key_text(*stored.id);

  // What this turn's tools work on; it travels with the turn. Extensions, which name no thread,
  // read the conversation streamed last: thread and store are recorded together.
  const model_engine::rig_tools::ToolTurnContext turn{thread_id, vector_db, embedder};
  model_engine::rig_tools::record_streamed_conversation(turn);
  rt::in_line(model_engine::rig_tools::kStreamedConversationThing);

  // A model still being chosen (its file checked before it is registered) is waited for.
  auto backend = engine.get_model_once_chosen(model_id, stopped);
  if (!backend.ok()) return Err(error_object("cant_get_llm", backend.error().message));

  std::vector<std::pair<std::string, bool>> enabled_tools;
  if (extra_options && extra_options->is_object() && extra_options->contains("accessibleBuiltinTools") &&
      (*extra_options)["accessibleBuiltinTools"].is_array()) {
    std::set<std::string> wanted;
    for (const auto& e : (*extra_options)["accessibleBuiltinTools"]) {
      if (e.is_string()) wanted.insert(e.get<std::string>());
    }
    for (std::string_view id : model_engine::rig_tools::kBuiltinToolIds) {
      enabled_tools.emplace_back(std::string(id), wanted.contains(std::string(id)));
    }
  }
  json::Value tools_object = json::Value::object();
  for (const auto& [id, on] : enabled_tools) tools_object[id] = on;
  QEL_DEBUG(kLog, "Enabled builtin tools for chat: {}", json::dump(tools_object));

  auto model_settings = engine.model_settings(model_id);
  if (!model_settings.ok()) return Err(error_object("cant_get_llm_settings", model_settings.error().message));
  json::Value merged = deep_merge_json(*model_settings, thread.model_settings);
  if (extra_options) merged = deep_merge_json(merged, *extra_options);
  normalize_token_window_setting(merged);
  // Settings that are no object (a thread's non-object settings with no object overlay) count as
  // empty: the turn still needs its token window and tool map in them.
  if (!merged.is_object()) merged = json::Value::object();
  merged["enabledBuiltinTools"] = tools_object;

  auto logged_settings = engine.model_settings(model_id);
  app::log_buffer::push_entry("stream_chat",
                         json::Value{{"model_id", model_id},
                                     {"model_settings", logged_settings.ok() ? *logged_settings : json::Value::object()},
                                     {"thread_model_settings", thread.model_settings},
                                     {"extra_settings", extra_options ? *extra_options : json::Value()},
                                     {"merged_model_settings", merged}});

  // A reply stopped before its model is ready asks for no load: it ends as a stopped one does.
  if (stopped()) return reply_done(message_event, {}, emit);
  // The turn came once the choices of the model sent before this call were answered: the reply
  // follows the last of them. The calls on the model sent after it wait no longer than until it
  // holds the end of its load, which an unload or a choice among them reaches.
  if (!(*backend)->is_loaded()) {
    const rt::CancellationToken ended = engine.load_token(model_id);
    rt::in_line("model");
    if (auto ready = model_engine::wait_for_model_ready(engine, model_id, merged, ended); !ready.ok()) {
      return Err(error_object("cant_load_llm", ready.error().message));
    }
  } else {
    rt::in_line("model");
  }
  fill_token_window_setting(merged, (*backend)->inferred_context_window());

  const std::string language_text =
      thread.messages.empty() ? prompt : db::chat::flatten_message_contents(thread.messages.front(), false);
  const Language language = detect_text_language(language_text);
  QEL_DEBUG(kLog,
            "Model loaded, ready to generate based on past: {} language detected: {} and merged_model_settings: {} "
            "and with_documents: {} prompt: {}",
            codec::to_text(thread), language_name(language), merged.dump(2),
            with_documents ? codec::to_text(*with_documents) : std::string("None"), prompt);

  const std::string current_date = utc_date_text(std::time(nullptr));
  const std::string started_date = conversation_date_text(thread.timestamp_created);

  auto store_guard = vector_db->read();  // held until the turn ends
  if (!store_guard.ok()) return Err(error_object("vector_db_lock", store_guard.error().message));
  const std::optional<app::VectorDB>& store = **store_guard;
  const std::vector<DocumentChunkCount> counts = count_document_chunks(store, stored);

  std::optional<json::Value> extension_context;
  if (extra_options && extra_options->is_object() && extra_options->contains("extensionPromptTemplateContext") &&
      (*extra_options)["extensionPromptTemplateContext"].is_object()) {
    extension_context = (*extra_options)["extensionPromptTemplateContext"];
  }
  std::string system_prompt;
  if (auto rendered = render_system_prompt(thread.settings.system_prompt, current_date, language_name(language),
                                           counts, started_date, extension_context);
      rendered.ok()) {
    system_prompt = std::move(*rendered);
  } else {
    QEL_ERROR(kLog, "Failed to parse system prompt template: {}", rendered.error().message);
    system_prompt = thread.settings.system_prompt;
  }
  const bool dataset_chat = extra_options && extra_options->is_object() && extra_options->contains("source") &&
                            (*extra_options)["source"] == json::Value(kDatasetChatSource);
  QEL_DEBUG(kLog,
            "System prompt after template parsing: {} | extension_prompt_context_present={} | dataset_chat_mode={} | "
            "extra_options={}",
            system_prompt, extension_context.has_value(), dataset_chat,
            extra_options ? extra_options->dump(2) : std::string("None"));

  const std::vector<std::string> selected = select_prompt_documents(stored, with_documents, extra_options, dataset_chat);
  auto candidates = retrieve_candidate_chunks(store, *embedder, prompt, selected);
  if (!candidates.ok()) return Err(std::move(candidates).error());
  // The documents' chunks are read: the calls on them sent after this one need not wait for the reply.
  rt::in_line("document");

  const uint32_t max_context = (*backend)->get_max_token_length(merged);
  if (max_context == 0) {
    // Options of the wrong type are read as the defaults, which have no context length: the
    // answer names the option.
    if (auto wrong = model_engine::models::rig::RigOptions::unreadable_option(merged)) {
      return Err(error_object("invalid_model_settings", "The model settings hold an option that cannot be read: " + *wrong));
    }
    return Err(error_object("max_context_is_zero", "Max context length is zero this is likely a bug in the LLM"));
  }
  auto tokens = counted_tokens(thread, **backend, stopped);
  if (!tokens.ok()) return Err(error_object("summarizer_guess_context_length", tokens.error().message));
  if (!*tokens) return reply_done(message_event, {}, emit);

  if (context_summarizer::needs_summarization({}, **tokens, max_context)) {
    const float percentage = static_cast<float>(**tokens) / static_cast<float>(max_context) * 100.0f;
    QEL_DEBUG(kLog, "Context exceeds threshold ({:.1f}%), emitting summarization needed event", percentage);
    json::Value payload{{"threadId", thread_id},
                        {"currentMessageCount", thread.messages.size()},
                        {"currentTokenCount", **tokens},
                        {"maxContext", max_context},
                        // The single-precision figure as its own shortest digits, not widened.
                        {"percentageUsed", json::Value::parse(json::format_f32(percentage))}};
    if (auto sent = emit(summarize_event, payload); !sent.ok()) {
      return Err(error_object("emit_summarization_failed", sent.error().message));
    }
    return json::Value{{"status", "summarization_started"}};
  }

  db::chat::ThreadData thread2 = thread;
  thread2.settings.system_prompt = system_prompt;
  auto tokens2 = counted_tokens(thread2, **backend, stopped);
  if (!tokens2.ok()) return Err(error_object("guess_context_length", tokens2.error().message));
  if (!*tokens2) return reply_done(message_event, {}, emit);

  auto chosen = fit_chunks_to_context(**backend, std::move(*candidates), max_context, **tokens2);
  if (!chosen.ok()) return Err(std::move(chosen).error());
  auto model_prompt = apply_retrieval_template(prompt, language_name(language), *chosen);
  if (!model_prompt.ok()) return Err(std::move(model_prompt).error());

  std::shared_ptr<const model_engine::QelLlm> llm = std::move(*backend);
  return forward_reply_stream(std::move(llm), thread2, *model_prompt, std::move(merged), message_event, *chosen, turn,
                              emit, emit_written, stopped);
}

}  // namespace

std::string conversation_date_text(uint64_t seconds) {
  // The last second of the year 262143, the end of the calendar range dates are told in.
  constexpr uint64_t kLastTellableSecond = 8'210'298'412'799;
  if (seconds > kLastTellableSecond) return "Unknown";
  return utc_date_text(static_cast<std::time_t>(seconds));
}

}  // namespace qel::commands::stream_chat_command

namespace qel::commands {

CommandResult handle_stream_chat_command(const Call& call, const Window& window, ModelEngineState& engine,
                                         const std::shared_ptr<VectorDbState>& vector_db, std::string model_id,
                                         std::optional<Json> extra_options, db::chat::ThreadData thread,
                                         std::string prompt,
                                         std::optional<stream_chat_command::DocumentRetrievalSettings> with_documents,
                                         OptionalText stream_event_channel) {
  stream_chat_command::EmitEvent emit = [&](const std::string& event, const json::Value& payload) {
    return window.emit(event, payload);
  };
  stream_chat_command::EmitWritten emit_written = [&](const std::string& event, shell::WrittenJson payload) {
    return window.app->emit_to(window.label, event, std::move(payload));
  };
  const std::shared_ptr<const vector_db::TextEmbedder> embedder = services::registry_of(window.app)->text_embedding;
  // A stop of the model sent after this call ends the reply wherever it is by then.
  const model_engine::ModelEngine::StopMark stop = engine.stop_mark(model_id);
  const std::uint64_t arrival = call.arrival();
  const stream_chat_command::Stopped stopped = [stop, arrival] { return model_engine::ModelEngine::stopped(stop, arrival); };
  auto outcome = stream_chat_command::run_turn(engine, vector_db, model_id, extra_options, thread, prompt,
                                               with_documents, stream_event_channel, embedder, emit, emit_written,
                                               stopped);
  if (!outcome.ok()) return reject(std::move(outcome).error());
  return std::move(*outcome);
}

}  // namespace qel::commands
