#include "src/context_summarizer/settings.h"

#include <fmt/format.h>

#include <cmath>

#include "common/log.h"
#include "common/unicode.h"
#include "src/db/chat/message_text.h"

namespace qel::context_summarizer {

bool needs_summarization(const ContextSummarizer& settings, uint32_t tokens_used, uint32_t max_tokens) {
  const float product = static_cast<float>(max_tokens) * settings.summarization_threshold;
  uint32_t threshold = 0;
  // Converting a float outside the target's range is undefined in C++, so NaN, negatives and
  // values from 2^32 up are settled before the cast. For 10001 tokens the product 7500.75 becomes
  // 7500.
  if (std::isnan(product) || product <= 0.0f) {
    threshold = 0;
  } else if (product >= 4294967296.0f) {
    threshold = UINT32_MAX;
  } else {
    threshold = static_cast<uint32_t>(product);
  }
  QEL_DEBUG("ponterra_lib::context_summarizer", "should_summarize: {} vs threshold: {}", tokens_used, threshold);
  return tokens_used >= threshold;
}

std::string create_fallback_summary(std::span<const db::chat::Message> messages) {
  std::string excerpts;
  // Counts positions, not excerpts: an empty message uses up one of the three places.
  for (size_t i = 0; i < messages.size() && i < 3; ++i) {
    std::string text = db::chat::flatten_message_contents(messages[i], false);
    if (text.empty()) continue;
    // Measured in characters, not bytes: 100 stay whole, 101 become 100 plus "...".
    if (unicode::char_count(text) > 100) text = std::string(unicode::truncate_chars(text, 100)) + "...";
    if (!excerpts.empty()) excerpts += "; ";
    excerpts += text;
  }
  if (excerpts.empty()) return fmt::format("[Summary of {} earlier messages - conversation context preserved]", messages.size());
  return fmt::format("[Summary of {} earlier messages]\nEarlier discussion included: {}", messages.size(), excerpts);
}

}  // namespace qel::context_summarizer
