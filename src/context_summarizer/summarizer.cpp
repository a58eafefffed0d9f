/*
 * Turns a thread into a SummarizedHistory, either through a model's reply or through mechanical
 * text. summarize_if_needed counts tokens and condenses only the older messages, while
 * force_summarize condenses them all. Both go through generate_summary, which formats the
 * messages, checks that they fit, streams a reply and limits its length. A failed summary is
 * replaced by a notice, but a stopped one leaves the history as it was, so callers test
 * was_stopped before choosing a replacement. The thread is only read; results hold copies.
 */
#include "src/context_summarizer/summarizer.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/json.h"
#include "common/log.h"
#include "common/unicode.h"
#include "src/db/chat/message_text.h"
#include "src/model_engine/thread_history.h"

namespace qel::context_summarizer {

namespace {

constexpr const char* kLog = "ponterra_lib::context_summarizer";

using db::chat::Message;
using db::chat::ThreadData;
using model_engine::CausedError;

// The common start of each result: messages and summary are left empty and the counts of
// summarised messages at 0, for the caller to fill in.
SummarizedHistory history_of(const ThreadData& thread) {
  SummarizedHistory h;
  h.settings = thread.settings;
  h.original_message_count = thread.messages.size();
  return h;
}

// A stop travels as an ordinary error and is recognised by its exact text with no cause attached,
// so generate_summary must go on returning kSummaryStopped unwrapped.
bool was_stopped(const CausedError& error) { return error.message == kSummaryStopped && error.causes.empty(); }

// Nothing summarised, since the summary was stopped.
SummarizedHistory stopped_history(const ThreadData& thread) {
  QEL_INFO(kLog, "Summarization stopped before the summary was finished; nothing is summarised");
  SummarizedHistory h = unchanged_history(thread);
  h.stopped = true;
  return h;
}

// The options of the summary request: the window the model is loaded with (so the request never
// reloads it), no thinking and no tools, since only the reply's text is kept, and the summary's
// length limit, so that a model which never ends its reply stops there.
json::Value summary_request_options(uint32_t max_tokens, uint32_t max_summary_tokens) {
  return json::Value{{"tokenWindow", max_tokens},
                     {"allowThinking", false},
                     {"disableTools", true},
                     {"max_tokens", max_summary_tokens}};
}

// The text parts of a reply, in order, until the reply ends or fails, and whether it was stopped
// before it was finished.
struct ReplyText {
  std::string text;
  bool stopped = false;
};

// The returned sink writes through a reference, so the ReplyText must outlive the stream.
// Returning false asks for no more items.
model_engine::ReplySink collect_into(ReplyText& reply) {
  return [&reply](model_engine::ReplyStreamItem&& item) {
    if (item.kind == model_engine::ReplyStreamItem::Kind::Stopped) {
      reply.stopped = true;
      return false;
    }
    // Unlike a stop, an error sets no flag: generate_summary goes on with the text gathered so
    // far, or with the fallback summary if there is none.
    if (item.kind == model_engine::ReplyStreamItem::Kind::Error) {
      QEL_WARN(kLog, "Error during summarization: {}", item.text);
      return false;
    }
    // Parsing with exceptions off yields a discarded value for malformed text. Such items, and
    // parts of other types, are skipped without ending the reply.
    json::Value part = json::Value::parse(item.text, nullptr, false);
    if (part.is_discarded() || !part.is_object()) return true;
    auto type = part.find("type");
    auto content = part.find("content");
    if (type == part.end() || *type != "text" || content == part.end() || !content->is_string()) return true;
    reply.text += content->get_ref<const std::string&>();
    return true;
  };
}

}  // namespace

const std::string_view CONDENSER_PROMPT =
    "You are an expert Context Condenser. Your goal is to compress the following conversation into a structured "
    "memory state for a future AI instance to continue seamlessly.\n"
    "\n"
    "Strictly adhere to this format:\n"
    "\n"
    "### 1. CORE OBJECTIVE\n"
    "(What is the user's ultimate goal? e.g., \"Debug a Rust borrow checker error\" or \"Plan a trip to "
    "Rotterdam\")\n"
    "\n"
    "### 2. KEY CONTEXT & CONSTRAINTS\n"
    "(Preserve EXACT details: file paths, variable names, specific URLs, numbers, error codes, or agreed-upon "
    "conditions. Do not summarize code; reference the logic.)\n"
    "\n"
    "### 3. CURRENT STATUS\n"
    "(What has been successfully done? What failed? What is the current conclusion?)\n"
    "\n"
    "### 4. NEXT STEPS\n"
    "(What is the immediate next task or pending question?)\n"
    "\n"
    "### 5. TONE & PERSONALITY\n"
    "(Briefly note the communication style, e.g., \"Casual Dutch, uses slang/emojis\" or \"Strictly professional "
    "coding assistant\")\n"
    "\n"
    "---\n"
    "Conversation to compress:\n"
    "{}\n"
    "---\n"
    "Structured Memory:";

std::string format_messages_for_summary(std::span<const Message> messages) {
  std::string out;
  for (const Message& m : messages) {
    // Comparing addresses finds the first message, so the separator goes before every message but
    // that one.
    if (&m != messages.data()) out += "\n\n";
    const std::string_view label = m.role == "assistant" ? "Assistant" : m.role == "user" ? "User" : m.role;
    out += label;
    out += ": ";
    out += db::chat::flatten_message_contents(m, false);
  }
  return out;
}

std::string fill_condenser_prompt(std::string_view conversation) {
  // The text is joined by hand, not through a formatter, so braces inside the conversation stay as
  // they are. The position is used unchecked: CONDENSER_PROMPT must keep its "{}", and the first
  // one is the one replaced.
  const size_t at = CONDENSER_PROMPT.find("{}");
  std::string out(CONDENSER_PROMPT.substr(0, at));
  out += conversation;
  out += CONDENSER_PROMPT.substr(at + 2);
  return out;
}

Result<std::string, CausedError> generate_summary(const ContextSummarizer& settings, std::span<const Message> messages,
                                                  const model_engine::QelLlm& backend, uint32_t max_tokens) {
  const std::string conversation = format_messages_for_summary(messages);
  auto tokens = backend.tokenize(conversation);
  if (!tokens.ok()) return Err(CausedError(tokens.error().message));
  // Added in 64 bits so a large max_summary_tokens cannot wrap the sum. With the defaults 3000 +
  // 500 = 3500 is reserved, so a window of 8192 leaves a budget of 4692.
  const uint64_t reserved = uint64_t{settings.max_summary_tokens} + SUMMARY_PROMPT_MARGIN;
  // The comparison keeps the unsigned subtraction from wrapping. A window no larger than the
  // reserve gives 0, and then a conversation of even one token takes the fallback.
  const uint64_t budget = max_tokens > reserved ? max_tokens - reserved : 0;
  if (*tokens > budget) {
    QEL_DEBUG(kLog, "Messages too long for summarization ({} tokens), truncating", *tokens);
    return create_fallback_summary(messages);
  }

  const std::string prompt = fill_condenser_prompt(conversation);
  ThreadData request = ThreadData::make_default();
  request.settings.system_prompt = std::string(SUMMARY_SYSTEM_PROMPT);
  request.settings.creativity = 5;
  // The prompt holds the whole conversation: only for debugging, never on the standard output.
  QEL_DEBUG(kLog, "Summary prompt: {}", prompt);

  // No tools take part in a summary, so the request serves no turn of its own.
  ReplyText reply;
  auto streamed = backend.stream_chat_into(
      request, prompt, summary_request_options(max_tokens, settings.max_summary_tokens), {}, collect_into(reply));
  // Covers only an error returned by the call itself; one delivered as a stream item reaches the
  // sink instead.
  if (!streamed.ok()) return Err(CausedError("Failed to start summarization stream", streamed.error()));
  // What a stopped reply wrote is the beginning of a summary, not one.
  if (reply.stopped) return Err(CausedError(std::string(kSummaryStopped)));
  std::string summary = std::move(reply.text);
  // This counts as success, so callers mark the history as summarised with the fallback text.
  if (summary.empty()) return create_fallback_summary(messages);

  auto summary_tokens = backend.tokenize(summary);
  if (!summary_tokens.ok()) return Err(CausedError(summary_tokens.error().message));
  const size_t byte_limit = size_t{settings.max_summary_tokens} * 4;
  // Both limits must be passed before anything is cut. With 3000 tokens the byte limit is 12000: a
  // reply of 3200 tokens in 11000 bytes stays whole, while one of 3200 tokens in 13000 bytes is
  // cut to at most 12000 bytes plus "...".
  if (*summary_tokens > settings.max_summary_tokens && summary.size() > byte_limit) {
    summary = std::string(unicode::truncate_bytes(summary, byte_limit)) + "...";
  }
  return summary;
}

Result<SummarizedHistory> summarize_if_needed(const ContextSummarizer& settings, const ThreadData& thread,
                                              const model_engine::QelLlm& backend, uint32_t max_tokens) {
  QEL_TRY(uint32_t tokens, model_engine::count_thread_tokens(thread, backend));
  const size_t n = thread.messages.size();
  // Used for logging only. With max_tokens 0 the floating-point division gives infinity or NaN,
  // which does not affect the decision below.
  const float percentage = static_cast<float>(tokens) / static_cast<float>(max_tokens) * 100.0f;
  QEL_DEBUG(kLog, "Context check: {} tokens used of {} max ({:.1f}%), {} messages", tokens, max_tokens, percentage, n);
  if (!needs_summarization(settings, tokens, max_tokens)) {
    QEL_DEBUG(kLog, "No summarization needed");
    return unchanged_history(thread);
  }
  QEL_DEBUG(kLog, "Summarization triggered: context at {:.1f}% of max", percentage);

  const size_t keep = std::min(settings.keep_recent_messages, n);
  // Even a thread that is due stays unchanged when nothing is older than the kept messages. With
  // the default of 4, a thread of 4 messages is returned whole, and one of 10 has its first 6
  // summarised.
  if (n <= keep) return unchanged_history(thread);
  const auto older = std::span<const Message>(thread.messages).first(n - keep);
  auto summary = generate_summary(settings, older, backend, max_tokens);
  // Must come before the general failure branch, which would replace the older messages with a
  // truncation notice.
  if (!summary.ok() && was_stopped(summary.error())) return stopped_history(thread);
  if (!summary.ok()) {
    QEL_WARN(kLog, "Summarization failed, falling back to truncation: {}", summary.error().message);
    return truncate_history(thread, keep);
  }
  QEL_DEBUG(kLog, "Successfully summarized {} messages into {} chars", n - keep, summary->size());
  SummarizedHistory h = history_of(thread);
  h.messages.assign(thread.messages.end() - static_cast<std::ptrdiff_t>(keep), thread.messages.end());
  h.summary = std::move(*summary);
  h.summarized_message_count = n - keep;
  h.was_summarized = true;
  return h;
}

SummarizedHistory force_summarize(const ContextSummarizer& settings, const ThreadData& thread,
                                  const model_engine::QelLlm& backend, uint32_t max_tokens) {
  const size_t n = thread.messages.size();
  if (n == 0) return unchanged_history(thread);
  QEL_DEBUG(kLog, "Force summarizing all {} messages", n);
  SummarizedHistory h = history_of(thread);
  // h.messages stays empty on both the summary and placeholder paths, so the new history holds
  // nothing but the summary text.
  if (auto summary = generate_summary(settings, thread.messages, backend, max_tokens); summary.ok()) {
    QEL_DEBUG(kLog, "Force summarization completed: {} chars", summary->size());
    h.summary = std::move(*summary);
  } else if (was_stopped(summary.error())) {
    // Starts again from the thread, since h holds no messages and returning it would lose them.
    return stopped_history(thread);
  } else {
    QEL_WARN(kLog, "Force summarization failed, falling back to placeholder: {}", summary.error().message);
    h.summary = fmt::format("[Summary of {} earlier messages - see parent thread]", n);
  }
  h.summarized_message_count = n;
  h.was_summarized = true;
  return h;
}

SummarizedHistory truncate_history(const ThreadData& thread, size_t keep) {
  const size_t n = thread.messages.size();
  // Also guards the arithmetic below: with keep larger than n, n - keep would wrap and the
  // iterator would point before the first message. A keep of 0 passes, carrying nothing over.
  if (keep >= n) return unchanged_history(thread);
  SummarizedHistory h = history_of(thread);
  h.messages.assign(thread.messages.end() - static_cast<std::ptrdiff_t>(keep), thread.messages.end());
  h.summary = fmt::format("[{} earlier messages were truncated to fit context window]", n - keep);
  h.summarized_message_count = n - keep;
  h.was_summarized = true;
  return h;
}

// was_summarized stays false and summary empty, which is how a caller tells that nothing was
// condensed.
SummarizedHistory unchanged_history(const ThreadData& thread) {
  SummarizedHistory h = history_of(thread);
  h.messages = thread.messages;
  return h;
}

}  // namespace qel::context_summarizer
