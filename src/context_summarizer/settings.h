// When a conversation is due for summarisation, and the summary that stands in when the model
// gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "src/db/chat/thread.h"

namespace qel::context_summarizer {

struct SummarizationSettings {
  size_t keep_recent_messages = 4;   // most recent messages kept as they are
  float context_threshold = 0.75f;   // fraction of the context window at which summarising is due
  uint32_t summary_token_reserve = 3000;
};

// True when the tokens used reach the threshold: maximum context times the threshold in 32-bit
// floating point, truncated (saturating) to an unsigned 32-bit integer.
bool needs_summarization(const SummarizationSettings& settings, uint32_t tokens_used, uint32_t max_context);

// "[Summary of {n} earlier messages]\nEarlier discussion included: {excerpts}" from the text forms
// of the first three messages (empty ones dropped, longer than 100 characters cut with "..."),
// joined with "; "; without excerpts "[Summary of {n} earlier messages - conversation context
// preserved]".
std::string fallback_summary(const SummarizationSettings& settings, std::span<const db::chat::Message> messages);

}  // namespace qel::context_summarizer
