// Continuing a long conversation in a new thread: the older messages of the parent condensed into
// a summary by the model, the most recent ones carried over. The parent is never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/codec.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/model_engine/engine.h"

namespace qel::commands::create_summarized_subthread {

// Result of a thread summarization operation that creates a subthread.
struct SummarizationResult {
  bool was_summarized = false;
  std::optional<std::string> subthread_id;  // the new thread's key, when one was stored
  uint64_t original_message_count = 0;
  uint64_t summarized_message_count = 0;
  std::optional<std::string> summary_text;
};

// Written in field order, absent texts as null.
constexpr auto qel_record(codec::tag<SummarizationResult>) {
  using namespace codec;
  using S = SummarizationResult;
  return record<S>("SummarizationResult", required("wasSummarized", &S::was_summarized),
                   required("subthreadId", &S::subthread_id),
                   required("originalMessageCount", &S::original_message_count),
                   required("summarizedMessageCount", &S::summarized_message_count),
                   required("summaryText", &S::summary_text));
}

// Without `force`, a parent of fewer than 6 messages, or one below the summarising threshold of
// `model_id`'s context, is answered unsummarised and nothing is stored. Otherwise the sub-thread
// ("Summary ({summarised} → {carried over})") is stored with the summary exchange first. Failures
// are texts ("failed to get parent thread: …", "parent thread not found", "can't get LLM: …",
// "can't load LLM: …", "summarization failed: …", "summarization stopped: the summary was stopped
// before it was finished; no sub-thread was stored" when a stop ended the model's summary, and the
// sub-thread's create and read-back ones).
Result<SummarizationResult> create_summarized_subthread(docdb::Database& db, model_engine::ModelEngine& engine,
                                                        const std::string& model_id,
                                                        std::string_view parent_thread_id,
                                                        const std::optional<std::string>& workspace_id, bool force);

}  // namespace qel::commands::create_summarized_subthread
