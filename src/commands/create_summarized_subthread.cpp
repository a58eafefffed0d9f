/*
 * Condenses a stored thread with a model and stores the outcome as a child thread. The parent is
 * read first, then the backend is found and, if necessary, loaded with the merged settings, which
 * also decide the token limit handed to the summarizer. The resulting history supplies the
 * messages, title and counts of the new thread. Every early return comes before the store call, so
 * a refused, stopped or unneeded summary leaves no thread behind.
 */
#include "src/commands/create_summarized_subthread.h"

#include <fmt/format.h>

#include "src/commands/deep_merge_json.h"
#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/commands/thread_copies.h"
#include "src/context_summarizer/summarizer.h"
#include "src/db/db_utils.h"
#include "src/model_engine/engine_state.h"
#include "src/model_engine/system_prompt.h"

namespace qel::commands::create_summarized_subthread {

namespace {

using db::chat::Message;
using db::chat::StoredThreadData;
using db::chat::TextPart;

// A parent with fewer messages is not summarised unless forced.
constexpr size_t kMinMessagesToSummarize = 6;

// The settings a chat turn on this thread would load the model with, without extra options: the
// model's registered settings under the thread's, the token window cleaned.
json::Value merged_settings(const model_engine::ModelEngine& engine, const std::string& model_id,
                            const json::Value& thread_settings) {
  // A model whose settings can't be read counts as having none, so the thread's settings then
  // stand alone.
  auto registered = engine.model_settings(model_id);
  json::Value merged = deep_merge_json(registered.ok() ? *registered : json::Value::object(), thread_settings);
  stream_chat_command::normalize_token_window_setting(merged);
  // Callers go on to fill in a key, so a merge that ends as null or another non-object becomes an
  // empty object.
  if (!merged.is_object()) merged = json::Value::object();
  return merged;
}

// Builds a message with a single text part and leaves the remaining members empty.
Message text_message(std::string role, std::string text) {
  return Message{{TextPart{std::move(text)}}, std::move(role), {}, {}, {}};
}

}  // namespace

Result<SummarizationResult> create_summarized_subthread(docdb::Database& db, model_engine::ModelEngine& engine,
                                                        const std::string& model_id,
                                                        std::string_view parent_thread_id,
                                                        const std::optional<std::string>& workspace_id, bool force) {
  QEL_TRY(thread_copies::Source source, thread_copies::read_source(db, parent_thread_id));
  StoredThreadData& stored = source.thread;
  const size_t n = stored.messages.size();
  // Answered before the engine is touched, so a short thread never causes a model load. Five
  // messages without force give a count of 5, none summarised and no thread id.
  if (!force && n < kMinMessagesToSummarize) return SummarizationResult{false, std::nullopt, n, 0, std::nullopt};

  auto backend = engine.get_model(model_id);
  if (!backend.ok()) return Err(fmt::format("can't get LLM: {}", backend.error().message));
  // Both values are copied here because the conversion below moves the stored thread away, and the
  // sub-thread still needs them. The source's id lies outside that thread and stays usable.
  json::Value model_settings = stored.model_settings;
  std::optional<db::RecordId> original_agent_id = stored.original_agent_id;
  const db::chat::ThreadData parent = db::chat::thread_to_interface_form(std::move(stored));
  // As a chat turn on this thread would: loaded with the merged settings, and asked for its
  // maximum with the token window filled in.
  json::Value options = merged_settings(engine, model_id, model_settings);
  // A backend that is already loaded skips the wait, and the merged options then serve only the
  // token limit.
  if (!(*backend)->is_loaded()) {
    if (auto ready = model_engine::wait_for_model_ready(engine, model_id, options); !ready.ok()) {
      return Err(fmt::format("can't load LLM: {}", ready.error().message));
    }
  }
  // Asked after the load step, so the window is read from a backend that is ready. The limit on
  // the next line depends on the filled options.
  stream_chat_command::fill_token_window_setting(options, (*backend)->inferred_context_window());
  const uint32_t max_tokens = (*backend)->get_max_token_length(options);

  const context_summarizer::ContextSummarizer settings;
  context_summarizer::SummarizedHistory history;
  // The forced call hands back a history directly, while the other can fail and has its error
  // passed on. Both outcomes meet in the same stop check below.
  if (force) {
    history = context_summarizer::force_summarize(settings, parent, **backend, max_tokens);
  } else {
    auto summarized = context_summarizer::summarize_if_needed(settings, parent, **backend, max_tokens);
    if (!summarized.ok()) return Err("summarization failed: " + summarized.error().message);
    history = std::move(*summarized);
  }
  // A stop ended the model's summary: what it wrote is no summary, and nothing is stored.
  if (history.stopped) {
    return Err(std::string("summarization stopped: ") + std::string(context_summarizer::kSummaryStopped) +
               "; no sub-thread was stored");
  }
  // With force the code goes on even when nothing was summarised: the sub-thread then holds just
  // the carried messages, without the summary exchange.
  if (!force && !history.was_summarized) {
    return SummarizationResult{false, std::nullopt, history.original_message_count, history.summarized_message_count,
                               std::nullopt};
  }

  StoredThreadData sub = StoredThreadData::make_default();
  // Twelve summarised and four carried messages give "Summary (12 → 4)". The second number leaves
  // out the two messages of the summary exchange, so that thread holds six.
  sub.title = fmt::format("Summary ({} \u2192 {})", history.summarized_message_count, history.messages.size());
  if (history.was_summarized) {
    // The summary is copied into the text, not moved, because the result returned at the end still
    // hands it out.
    sub.messages.push_back(text_message(
        "user", "Previous conversation summary:\n" + history.summary.value_or("") + "\n\n---\nRecent messages follow:"));
    // Puts an assistant turn between the summary, which has the user role, and the carried
    // messages.
    sub.messages.push_back(
        text_message("assistant", "I understand. I'll continue our conversation with this context in mind."));
  }
  for (Message& m : history.messages) sub.messages.push_back(std::move(m));
  // The settings come from the summarizer's history, the model settings from the copy taken before
  // the conversion.
  sub.settings = std::move(history.settings);
  sub.model_settings = std::move(model_settings);
  sub.original_agent_id = std::move(original_agent_id);
  if (workspace_id) sub.workspace_id = db::db_utils::record_id_with_default_table(*workspace_id, "workspace");
  sub.parent_thread_id = std::move(source.id);

  auto created = thread_copies::store_new_thread(db, std::move(sub),
                                                 {"create summarized subthread error: ",
                                                  "select created summarized subthread error: ",
                                                  "failed to create subthread"});
  // The store step reports its error as a JSON value, while this function fails with plain text.
  // The unwrapping relies on that value being a string.
  if (!created.ok()) return Err(created.error().get<std::string>());
  // The summary is moved out last, since nothing reads the history afterwards.
  return SummarizationResult{history.was_summarized, created->id, history.original_message_count,
                             history.summarized_message_count, std::move(history.summary)};
}

}  // namespace qel::commands::create_summarized_subthread

namespace qel::commands {

CommandResult handle_create_summarized_subthread(const Database& database, ModelEngineState& engine,
                                                 std::string model_id, std::string parent_thread_id,
                                                 OptionalText workspace_id, std::optional<bool> force) {
  // The return type is written out because the two returns go through different helpers. An absent
  // force flag counts as false.
  return with_database(database, [&](docdb::Database& db) -> CommandResult {
    auto result = create_summarized_subthread::create_summarized_subthread(db, engine, model_id, parent_thread_id,
                                                                           workspace_id, force.value_or(false));
    if (!result.ok()) return reject_message(std::move(result).error().message);
    return reply_record(*result);
  });
}

}  // namespace qel::commands
