// Condensing the older part of a conversation into one summary text, so that a conversation near
// the model's context window can go on in a new thread. The model writes the summary through a
// fixed condenser prompt; when it cannot, mechanical summaries stand in. Nothing is stored here.
//
//   const ContextSummarizer settings;
//   auto history = summarize_if_needed(settings, thread, *backend, max_tokens);
//   if (history.ok() && history->was_summarized) { ... history->summary, history->messages ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "src/context_summarizer/settings.h"
#include "src/db/chat/thread.h"
#include "src/model_engine/caused_error.h"
#include "src/model_engine/qel_llm.h"

namespace qel::context_summarizer {

// Tokens reserved for the prompt text around the conversation.
inline constexpr uint32_t SUMMARY_PROMPT_MARGIN = 500;

// The summary request's system prompt.
inline constexpr std::string_view SUMMARY_SYSTEM_PROMPT =
    "You are a helpful assistant that creates concise conversation summaries.";

// The summary request's prompt; "{}" stands where the conversation text goes.
extern const std::string_view CONDENSER_PROMPT;

// What a summarising operation gives: the summary (if one was made) and the messages to carry
// over after it, with copies of the thread's settings.
struct SummarizedHistory {
  std::vector<db::chat::Message> messages;
  db::chat::ThreadSettings settings;
  std::optional<std::string> summary;
  size_t original_message_count = 0;
  size_t summarized_message_count = 0;
  bool was_summarized = false;
  // The model's summary was stopped before it was finished: nothing was summarised (the unchanged
  // history), and no fallback stands in for it.
  bool stopped = false;
};

// The error of generate_summary when the summary's reply was stopped before it was finished.
inline constexpr std::string_view kSummaryStopped = "the summary was stopped before it was finished";

// Each message as "{role label}: {text}" ("Assistant" and "User" for exactly "assistant" and
// "user", any other role as it is; text without reasoning), joined by "\n\n".
std::string format_messages_for_summary(std::span<const db::chat::Message> messages);

// CONDENSER_PROMPT with the conversation text in its place.
std::string fill_condenser_prompt(std::string_view conversation);

// The model's summary of `messages`, asked for with the loaded token window `max_tokens` and with
// thinking and tools off. A conversation text over the budget (max_tokens - 3500, at least 0), or a
// reply without text, gives the fallback summary. A reply of more than max_summary_tokens tokens
// and more than 4 bytes per such token is cut on a character boundary and ends in "...". Errors:
// tokenize's, "Failed to start summarization stream" (the backend's error as its cause), and
// kSummaryStopped for a reply stopped before it was finished (what it wrote is no summary).
Result<std::string, model_engine::CausedError> generate_summary(const ContextSummarizer& settings,
                                                                std::span<const db::chat::Message> messages,
                                                                const model_engine::QelLlm& backend,
                                                                uint32_t max_tokens);

// When the thread's tokens reach the threshold and it has more than keep_recent_messages
// messages: the older ones summarised and the recent ones carried over (a failed summary gives
// truncate_history instead; a stopped one the unchanged history marked `stopped`). Otherwise the
// unchanged history. Error: the token count's.
Result<SummarizedHistory> summarize_if_needed(const ContextSummarizer& settings, const db::chat::ThreadData& thread,
                                              const model_engine::QelLlm& backend, uint32_t max_tokens);

// Every message summarised, none carried over; a failed summary gives the placeholder "[Summary of
// {n} earlier messages - see parent thread]", a stopped one the unchanged history marked `stopped`.
// An empty thread gives the unchanged history.
SummarizedHistory force_summarize(const ContextSummarizer& settings, const db::chat::ThreadData& thread,
                                  const model_engine::QelLlm& backend, uint32_t max_tokens);

// The last `keep` messages with the notice "[{n} earlier messages were truncated to fit context
// window]"; the unchanged history when there are no more than `keep`.
SummarizedHistory truncate_history(const db::chat::ThreadData& thread, size_t keep);

// Every message, no summary.
SummarizedHistory unchanged_history(const db::chat::ThreadData& thread);

}  // namespace qel::context_summarizer
