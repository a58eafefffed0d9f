// The summariser against a backend whose token counts and summary replies the test scripts.
#include "src/context_summarizer/summarizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "src/model_engine/tests/log_capture.h"

namespace qel::context_summarizer {
namespace {

using db::chat::Message;
using db::chat::ThreadData;
using model_engine::ReplyStreamItem;

// Counts one token per byte unless told otherwise; answers every summary request with `reply`.
class SummaryBackend final : public model_engine::QelLlm {
 public:
  // Tests replace this to set a count per text; with the default, a text's token count is its size
  // in bytes, so "User: Hi" counts 8.
  std::function<Result<uint32_t>(const std::string&)> on_tokenize = [](const std::string& t) {
    return Result<uint32_t>(static_cast<uint32_t>(t.size()));
  };
  std::vector<ReplyStreamItem> reply{ReplyStreamItem::content(R"({"type":"text","content":"The summary."})")};
  // When set, stream_chat fails with this text after it has recorded the request, so a failed
  // start still shows in `requests`.
  std::optional<std::string> start_error;

  // The recording members are mutable because the interface's stream_chat is const.
  mutable int requests = 0;
  mutable ThreadData last_thread;
  mutable std::string last_prompt;
  mutable model_engine::ModelOptions last_options;
  // Filled only for a reply that holds an Error item; for other replies no copy of the sender
  // outlives stream_chat.
  mutable rt::Sender<ReplyStreamItem> last_sender;

  bool is_loaded() const override { return true; }
  Result<uint32_t> tokenize(const std::string& text) const override { return on_tokenize(text); }
  uint32_t get_max_token_length(const model_engine::ModelOptions&) const override { return 0; }
  Status load(const model_engine::ModelOptions&, const std::optional<rt::CancellationToken>&) const override {
    return Ok();
  }
  void unload() const override {}
  std::vector<model_engine::LlmAttribute> attributes() const override { return {}; }
  std::optional<uint32_t> inferred_context_window() const override { return std::nullopt; }
  // Records the request, then queues the whole scripted reply before returning the receiving end.
  // `reply` is left as it was, so one backend can serve several requests with the same script.
  Result<rt::Receiver<ReplyStreamItem>> stream_chat(const ThreadData& thread, const std::string& prompt,
                                                    const model_engine::ModelOptions& options,
                                                    const model_engine::rig_tools::ToolTurnContext&) const override {
    ++requests;
    last_thread = thread;
    last_prompt = prompt;
    last_options = options;
    if (start_error) return Err(*start_error);
    auto [tx, rx] = rt::unbounded_channel<ReplyStreamItem>();
    bool failing = false;
    // The items are all sent before anyone reads, so the channel has to be unbounded: a bounded
    // one could fill up with no reader running yet.
    for (const auto& item : reply) {
      (void)tx.send(item);
      failing = failing || item.kind == ReplyStreamItem::Kind::Error;
    }
    // A reply with an error stays open: the summariser must stop there on its own and close it.
    if (failing) last_sender = tx;
    // The local sender is destroyed on return. Unless it was copied to last_sender, that leaves
    // the receiver with the queued items and no sender.
    return std::move(rx);
  }
  Result<std::vector<std::string>> ocr_images(const std::string&, std::vector<model_engine::models::rig::OcrImageInput>,
                                              const model_engine::ModelOptions&) const override {
    return Err("not scripted");
  }
  void stop() const override {}
};

// Builds the JSON through json::Value rather than by joining strings, so quotes or control
// characters in `text` are escaped.
ReplyStreamItem text_item(const std::string& text) {
  return ReplyStreamItem::content(json::Value{{"type", "text"}, {"content", text}}.dump());
}

Message message(std::string role, std::string text) {
  return Message{{db::chat::TextPart{std::move(text)}}, std::move(role), {}, {}, {}};
}

// Makes n messages "m0", "m1" and so on, with the user at even indexes and the assistant at odd
// ones. Several tests recognise a message by its text being two bytes long, which holds up to n =
// 10; "m10" would already be counted differently. The settings differ from those of a summary
// request, so a mix-up of the two would show.
ThreadData thread_of(size_t n) {
  ThreadData t = ThreadData::make_default();
  t.settings = {7, "Be kind."};
  for (size_t i = 0; i < n; ++i) t.messages.push_back(message(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  return t;
}

// Default settings shared by the tests. The expected thresholds, budgets and number of kept
// messages below depend on these defaults.
const ContextSummarizer kSettings;

TEST(Summarizer, ConversationTextLabelsOnlyTheExactRoles) {
  std::vector<Message> messages{message("user", "Hi"), message("assistant", "Hello"), message("system", "Rules"),
                                message("User", "odd"), message("tool", "")};
  // The reasoning part goes in front of the text, so the check below also proves that reasoning is
  // left out wherever it stands in the message.
  messages[1].content.insert(messages[1].content.begin(), db::chat::ReasoningPart{"hidden"});
  // "user" and "assistant" get a capitalised label; "system", "tool" and even "User" are copied as
  // they are. A message with empty text still gives its label and the space after it.
  EXPECT_EQ(format_messages_for_summary(messages), "User: Hi\n\nAssistant: Hello\n\nsystem: Rules\n\nUser: odd\n\ntool: ");
  EXPECT_EQ(format_messages_for_summary({}), "");
}

TEST(Summarizer, CondenserPromptHoldsTheConversationBetweenItsFixedLines) {
  const std::string filled = fill_condenser_prompt("User: a\n\nAssistant: b");
  std::vector<std::string> lines;
  // Splits at line feeds and keeps empty lines. At the last line find gives npos, so end - start
  // is far too large a length; substr cuts it down to what remains, and the loop ends after that
  // piece is stored.
  for (size_t start = 0;;) {
    size_t end = filled.find('\n', start);
    lines.push_back(filled.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The 23 fixed lines plus the conversation's three make 26. The conversation takes indexes 21 to
  // 23, and index 22 is the empty line between its two messages.
  ASSERT_EQ(lines.size(), 26u);  // 24 entries, the conversation spanning three lines
  EXPECT_EQ(lines[5], "(What is the user's ultimate goal? e.g., \"Debug a Rust borrow checker error\" or \"Plan a trip "
                      "to Rotterdam\")");
  EXPECT_EQ(lines[20], "Conversation to compress:");
  EXPECT_EQ(lines[21], "User: a");
  EXPECT_EQ(lines[23], "Assistant: b");
  EXPECT_EQ(lines[24], "---");
  EXPECT_EQ(lines[25], "Structured Memory:");
}

// The budget, the reply's parts and the ways the model cannot be used.
TEST(Summarizer, SummaryFromTheReplyOrAStandIn) {
  const std::vector<Message> messages{message("user", "Plan a trip"), message("assistant", "Where to?")};
  // Size and token count agree here because the backend keeps its default count. The text is
  // "User: Plan a trip" (17 bytes), a blank-line separator (2) and "Assistant: Where to?" (20), so
  // 39.
  const uint32_t conversation_tokens = static_cast<uint32_t>(format_messages_for_summary(messages).size());
  // 3500 + 39 = 3539 is the smallest window that still lets the request go out; with 3538 the
  // fallback is returned and the model is not asked.
  const uint32_t exact = 3500 + conversation_tokens;
  const std::string fallback = create_fallback_summary(messages);
  // `requests` tells apart two fallbacks that look the same: one given without asking the model
  // (0) and one given because the reply held no usable text (1).
  struct Case {
    const char* name;
    uint32_t max_tokens;
    std::vector<ReplyStreamItem> reply;
    std::string expected;
    int requests;
  } cases[] = {
      {"no context", 0, {text_item("x")}, fallback, 0},
      {"small context", 3000, {text_item("x")}, fallback, 0},
      {"one token over the budget", exact - 1, {text_item("x")}, fallback, 0},
      {"exactly the budget", exact, {text_item("Trip "), text_item("plans.")}, "Trip plans.", 1},
      {"reasoning only",
       exact,
       {ReplyStreamItem::content(R"({"type":"reasoning","content":"thinking"})")},
       fallback,
       1},
      {"other parts skipped",
       exact,
       {ReplyStreamItem::content("not json"), ReplyStreamItem::content(R"({"type":"toolCall","toolCall":{}})"),
        ReplyStreamItem::content(R"({"type":"text"})"), text_item("kept")},
       "kept",
       1},
      {"error after text", exact, {text_item("so far"), ReplyStreamItem::error("stream error: gone"), text_item("late")},
       "so far", 1},
      {"error first", exact, {ReplyStreamItem::error("stream error: gone"), text_item("late")}, fallback, 1},
  };
  // A new backend for each case starts the request count at 0 and leaves no sender from the case
  // before.
  for (const auto& c : cases) {
    SummaryBackend backend;
    backend.reply = c.reply;
    auto summary = generate_summary(kSettings, messages, backend, c.max_tokens);
    ASSERT_TRUE(summary.ok()) << c.name;
    EXPECT_EQ(*summary, c.expected) << c.name;
    EXPECT_EQ(backend.requests, c.requests) << c.name;
    // An Error item ends the reading: text before it is kept as the summary, text after it is
    // dropped, and with no text before it the fallback stands in.
    const bool failing = std::any_of(c.reply.begin(), c.reply.end(),
                                     [](const ReplyStreamItem& i) { return i.kind == ReplyStreamItem::Kind::Error; });
    // Where no request was made, stream_chat never ran and last_sender was not set, so there is no
    // channel to check.
    if (c.requests && failing) {
      EXPECT_TRUE(backend.last_sender.is_closed()) << c.name;
    }
  }
}

TEST(Summarizer, SummaryRequestCarriesTheLoadedWindowAndNoTools) {
  SummaryBackend backend;
  const std::vector<Message> messages{message("user", "Hi")};
  // The budget needed is 3500 + 8 for "User: Hi", well inside 8192, so the request is sent.
  ASSERT_TRUE(generate_summary(kSettings, messages, backend, 8192).ok());
  EXPECT_EQ(backend.last_prompt, fill_condenser_prompt("User: Hi"));
  // The conversation travels inside the prompt; the thread sent with it has no messages, or the
  // model would get the conversation twice.
  EXPECT_TRUE(backend.last_thread.messages.empty());
  EXPECT_EQ(backend.last_thread.settings, (db::chat::ThreadSettings{5, std::string(SUMMARY_SYSTEM_PROMPT)}));
  EXPECT_EQ(backend.last_thread.title, "No title");
  // tokenWindow repeats the window passed to generate_summary, while max_tokens is the separate
  // limit on the length of the summary.
  EXPECT_EQ(backend.last_options,
            (json::Value{{"tokenWindow", 8192}, {"allowThinking", false}, {"disableTools", true}, {"max_tokens", 3000}}));
}

TEST(Summarizer, FailuresOfTheModel) {
  const std::vector<Message> messages{message("user", "Hi")};
  SummaryBackend cannot_start;
  cannot_start.start_error = "server gone";
  auto started = generate_summary(kSettings, messages, cannot_start, 8192);
  ASSERT_FALSE(started.ok());
  // `message` holds just the outermost context; the backend's own text appears after it in
  // chain().
  EXPECT_EQ(started.error().message, "Failed to start summarization stream");
  EXPECT_EQ(started.error().chain(), "Failed to start summarization stream: server gone");

  SummaryBackend no_tokens;
  // The conversation is counted before anything is sent, so a failing count surfaces unchanged and
  // no request is made.
  no_tokens.on_tokenize = [](const std::string&) { return Result<uint32_t>(Err("tokenize failed")); };
  auto counted = generate_summary(kSettings, messages, no_tokens, 8192);
  ASSERT_FALSE(counted.ok());
  EXPECT_EQ(counted.error().message, "tokenize failed");
  EXPECT_EQ(no_tokens.requests, 0);

  SummaryBackend summary_uncounted;
  // The conversation counts 1 and passes the budget check, but counting the finished summary
  // fails. That fails the whole call even though the text had arrived.
  summary_uncounted.on_tokenize = [](const std::string& t) {
    return t == "The summary." ? Result<uint32_t>(Err("tokenize failed")) : Result<uint32_t>(1);
  };
  EXPECT_FALSE(generate_summary(kSettings, messages, summary_uncounted, 8192).ok());
}

// A long summary is cut only when it has both more than 3000 tokens and more than 12000 bytes.
TEST(Summarizer, LongSummariesAreCutOnACharacterBoundary) {
  // The UTF-8 form of é takes two bytes, which lets a cut by bytes fall in the middle of a
  // character.
  const std::string e_acute = "\xC3\xA9";
  // The é occupies bytes 11999 and 12000 counted from 0. A cut after 12000 bytes would keep half
  // of it, so the expected result steps back to 11999 bytes before adding the dots.
  const std::string straddling = std::string(11999, 'a') + e_acute + "tail";  // byte 12000 inside é
  struct Case {
    std::string summary;
    uint32_t tokens;
    std::string expected;
  } cases[] = {
      {straddling, 5000, std::string(11999, 'a') + "..."},
      {std::string(12001, 'b'), 3001, std::string(12000, 'b') + "..."},
      {std::string(12001, 'b'), 3000, std::string(12001, 'b')},
      {std::string(12000, 'c'), 12000, std::string(12000, 'c')},
  };
  for (const auto& c : cases) {
    SummaryBackend backend;
    backend.reply = {text_item(c.summary)};
    // Gives the scripted count to the summary text alone; the conversation counts 1, so the budget
    // of 3501 is met in each case. The lambda refers to `c`, which is fine because the backend
    // lives no longer than the loop pass.
    backend.on_tokenize = [&](const std::string& t) { return Result<uint32_t>(t == c.summary ? c.tokens : 1u); };
    auto summary = generate_summary(kSettings, std::vector<Message>{message("user", "Hi")}, backend, 8192);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(*summary, c.expected) << c.summary.size() << " bytes, " << c.tokens << " tokens";
  }
}

TEST(Summarizer, SummariseWhenNeededKeepsTheFourMostRecentMessages) {
  SummaryBackend backend;
  // One message more than the four that are kept, so exactly "m0" is open to being summarised.
  const ThreadData five = thread_of(5);
  auto history = summarize_if_needed(kSettings, five, backend, 3600);  // 10 tokens, threshold 2700
  ASSERT_TRUE(history.ok());
  EXPECT_FALSE(history->was_summarized);
  EXPECT_EQ(history->messages, five.messages);
  EXPECT_EQ(history->summarized_message_count, 0u);

  // Every thread is due with a threshold of 0, but the summary itself goes to the model only
  // when the conversation fits the budget: 3500 + "User: m0".
  history = summarize_if_needed(kSettings, five, backend, 0);
  ASSERT_TRUE(history.ok());
  EXPECT_TRUE(history->was_summarized);
  // With a window of 0 generate_summary returns its fallback as a success, so the history still
  // counts as summarised although no request was made.
  EXPECT_EQ(history->summary, "[Summary of 1 earlier messages]\nEarlier discussion included: m0");
  EXPECT_EQ(backend.requests, 0);

  // The two-byte texts "m0" to "m4" count 1000 each and longer texts 1. This makes the thread
  // large enough to be due while the conversation text stays within the summary budget.
  backend.on_tokenize = [](const std::string& t) { return Result<uint32_t>(t.size() == 2 ? 1000u : 1u); };
  // Five messages of 1000 tokens exceed 0.75 × 5000 = 3750, and the summary needs 3500 + 1, which
  // fits in 5000.
  history = summarize_if_needed(kSettings, five, backend, 5000);  // 5000 tokens of 3750
  ASSERT_TRUE(history.ok());
  EXPECT_TRUE(history->was_summarized);
  EXPECT_EQ(history->summary, "The summary.");
  EXPECT_EQ(backend.last_prompt, fill_condenser_prompt("User: m0"));
  EXPECT_EQ(history->messages, std::vector<Message>(five.messages.begin() + 1, five.messages.end()));
  EXPECT_EQ(history->settings, five.settings);
  EXPECT_EQ(history->original_message_count, 5u);
  EXPECT_EQ(history->summarized_message_count, 1u);

  // Four messages are all recent ones, so nothing is left to summarise and the thread stays whole
  // even with a threshold of 0.
  const ThreadData four = thread_of(4);
  history = summarize_if_needed(kSettings, four, backend, 0);
  ASSERT_TRUE(history.ok());
  EXPECT_FALSE(history->was_summarized);
  EXPECT_EQ(history->messages.size(), 4u);
}

TEST(Summarizer, SummariseWhenNeededFallsBackToTruncation) {
  SummaryBackend backend;
  backend.start_error = "server gone";
  // Each message "mN" counts 1000 tokens, the conversation text 1: due, and within the budget.
  backend.on_tokenize = [](const std::string& t) { return Result<uint32_t>(t.size() == 2 ? 1000u : 1u); };
  const ThreadData ten = thread_of(10);
  // Starts as an error, so the ok() check fails if the captured function did not run.
  Result<SummarizedHistory> history = Err("not run");
  const std::string log =
      model_engine::test::captured_log([&] { history = summarize_if_needed(kSettings, ten, backend, 3600); });
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history->summary, "[6 earlier messages were truncated to fit context window]");
  // Truncation keeps the same four recent messages as a summary would: of ten, "m6" to "m9" stay
  // and six are reported as removed.
  EXPECT_EQ(history->messages, std::vector<Message>(ten.messages.begin() + 6, ten.messages.end()));
  EXPECT_EQ(history->summarized_message_count, 6u);
  EXPECT_TRUE(history->was_summarized);
  // 10000 / 3600 is 2.778, logged as 277.8%.
  EXPECT_NE(log.find("Context check: 10000 tokens used of 3600 max (277.8%), 10 messages"), std::string::npos) << log;
  EXPECT_NE(log.find("Summarization failed, falling back to truncation: Failed to start summarization stream"),
            std::string::npos)
      << log;

  // Falling back to truncation covers a failed summary, not a failed size check: when the thread's
  // own tokens cannot be counted, the error goes back to the caller.
  backend.on_tokenize = [](const std::string&) { return Result<uint32_t>(Err("no tokenizer")); };
  auto failed = summarize_if_needed(kSettings, ten, backend, 3600);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no tokenizer");
}

TEST(Summarizer, ForcedSummaries) {
  SummaryBackend backend;
  const ThreadData empty = thread_of(0);
  // force_summarize returns a history rather than a Result, so its outcomes have to be read from
  // the history's fields. An empty thread comes back unsummarised without asking the model.
  SummarizedHistory h = force_summarize(kSettings, empty, backend, 8192);
  EXPECT_FALSE(h.was_summarized);
  EXPECT_FALSE(h.summary);
  EXPECT_EQ(backend.requests, 0);

  const ThreadData three = thread_of(3);
  // Unlike summarize_if_needed, the forced form neither waits for a threshold nor keeps recent
  // messages: all three go into the prompt and the resulting history has none.
  h = force_summarize(kSettings, three, backend, 8192);
  EXPECT_TRUE(h.was_summarized);
  EXPECT_EQ(h.summary, "The summary.");
  EXPECT_EQ(backend.last_prompt, fill_condenser_prompt("User: m0\n\nAssistant: m1\n\nUser: m2"));
  EXPECT_TRUE(h.messages.empty());
  EXPECT_EQ(h.original_message_count, 3u);
  EXPECT_EQ(h.summarized_message_count, 3u);
  EXPECT_EQ(h.settings, three.settings);

  backend.start_error = "server gone";
  h = force_summarize(kSettings, three, backend, 8192);
  // A failed request is hidden behind this placeholder, and was_summarized stays true, so the flag
  // alone does not prove that the model wrote the summary.
  EXPECT_EQ(h.summary, "[Summary of 3 earlier messages - see parent thread]");
  EXPECT_TRUE(h.was_summarized);
}

// A reply that a stop ended is not a summary: neither its text nor a fallback stands in, due or
// forced, and the history says so.
TEST(Summarizer, AStoppedSummaryIsNoSummary) {
  SummaryBackend backend;
  // Text before a stop is discarded, whereas text before an Error item is kept.
  backend.reply = {text_item(" one two"), text_item(" three"), ReplyStreamItem::stopped()};
  backend.on_tokenize = [](const std::string& t) { return Result<uint32_t>(t.size() == 2 ? 1000u : 1u); };
  auto summary = generate_summary(kSettings, std::vector<Message>{message("user", "Hi")}, backend, 8192);
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().message, kSummaryStopped);

  const ThreadData ten = thread_of(10);
  // Ten messages of 1000 tokens exceed 0.75 × 3600 = 2700, so a summary is due. The stop comes
  // back as a successful result with `stopped` set, not as an error or a truncation.
  auto due = summarize_if_needed(kSettings, ten, backend, 3600);
  ASSERT_TRUE(due.ok());
  const SummarizedHistory forced = force_summarize(kSettings, ten, backend, 8192);
  for (const SummarizedHistory& h : {*due, forced}) {
    EXPECT_TRUE(h.stopped);
    EXPECT_FALSE(h.was_summarized);
    EXPECT_FALSE(h.summary);
    // Stopping must not cost the user any messages: the full thread is returned, also from the
    // forced form, which otherwise empties it.
    EXPECT_EQ(h.messages, ten.messages);
    EXPECT_EQ(h.summarized_message_count, 0u);
  }
}

TEST(Summarizer, TruncatedAndUnchangedHistories) {
  const ThreadData three = thread_of(3);
  // Keeping one of three messages removes the two oldest.
  SummarizedHistory cut = truncate_history(three, 1);
  EXPECT_EQ(cut.summary, "[2 earlier messages were truncated to fit context window]");
  EXPECT_EQ(cut.messages, std::vector<Message>{three.messages[2]});
  // Keeping as many messages as there are, or more, changes nothing and adds no notice; 4 of 3
  // also checks that the number to remove does not go below zero.
  for (size_t keep : {3u, 4u}) {
    SummarizedHistory same = truncate_history(three, keep);
    EXPECT_FALSE(same.was_summarized);
    EXPECT_FALSE(same.summary);
    EXPECT_EQ(same.messages, three.messages);
    EXPECT_EQ(same.original_message_count, 3u);
    EXPECT_EQ(same.summarized_message_count, 0u);
  }
}

}  // namespace
}  // namespace qel::context_summarizer
