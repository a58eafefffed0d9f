// When a conversation is due for summarisation, and the summary that stands in when the model
// gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "src/db/chat/thread.h"

namespace qel::context_summarizer {

// The summariser's settings; every caller uses these values.
struct ContextSummarizer {
  size_t keep_recent_messages = 4;        // most recent messages carried over as they are
  float summarization_threshold = 0.75f;  // fraction of the maximum context at which summarising is due
  uint32_t max_summary_tokens = 3000;     // tokens reserved for the summary, and its length limit
};

// True when the tokens used reach the threshold: `max_tokens` times the threshold in 32-bit
// floating point, truncated (saturating) to an unsigned 32-bit integer. A `max_tokens` of 0 makes
// every conversation due.
bool needs_summarization(const ContextSummarizer& settings, uint32_t tokens_used, uint32_t max_tokens);

// "[Summary of {n} earlier messages]\nEarlier discussion included: {excerpts}" from the text forms
// of the first three messages (reasoning left out, empty ones dropped, longer than 100 characters
// cut with "..."), joined with "; "; without excerpts "[Summary of {n} earlier messages -
// conversation context preserved]".
std::string create_fallback_summary(std::span<const db::chat::Message> messages);

}  // namespace qel::context_summarizer
