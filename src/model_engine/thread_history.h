// A stored thread as the model sees it: the chat history of a request, and the thread's token
// count with the loaded model's tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.h"
#include "platform/agent/message.h"
#include "src/db/chat/thread.h"

namespace qel::model_engine {

class QelLlm;

inline constexpr size_t kImagesSentInFull = 2;
inline constexpr uint32_t kImageTokenCost = 1024;

// User and assistant messages in order (system messages skipped), images beyond the two most
// recent replaced by "[Previous image: {name}]", consecutive messages of one role merged.
// Error "Unknown role: {role}".
Result<std::vector<agent::Message>> to_model_history(const std::vector<db::chat::Message>& messages);

// The tokens of the thread's text, reasoning and tool-call parts, plus 1024 per image; the first
// tokenize error is returned unchanged.
Result<uint32_t> count_thread_tokens(const db::chat::ThreadData& thread, const QelLlm& backend);

}  // namespace qel::model_engine
