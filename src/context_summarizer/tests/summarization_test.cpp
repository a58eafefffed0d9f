// The summarisation threshold, the fallback summary and the text form of messages it uses.
#include "src/context_summarizer/settings.h"

#include <gtest/gtest.h>

#include "src/db/chat/message_text.h"

namespace qel::context_summarizer {
namespace {

using db::chat::Message;

// A user message with one text part. An empty text still makes a message, which takes a place in
// the list but yields no excerpt.
Message text_message(std::string text) { return Message{{db::chat::TextPart{std::move(text)}}, "user", {}, {}, {}}; }

// The cases sit on both sides of the cut: 8192 gives exactly 6144, 10001 gives 7500.75 and so
// 7500, and 3 gives 2.25 and so 2. UINT32_MAX rounds to 2^32 as a float, making the threshold
// 3221225472, which both last cases exceed.
TEST(Summarization, ThresholdIsThreeQuartersOfTheContextTruncated) {
  const ContextSummarizer s;
  struct Case {
    uint32_t tokens, context;
    bool due;
  } cases[] = {
      {0, 0, true},         {2, 3, true},          {1, 3, false},         {6144, 8192, true},
      {6143, 8192, false},  {7500, 10001, true},   {7499, 10001, false},
      {UINT32_MAX, UINT32_MAX, true}, {UINT32_MAX - 1, UINT32_MAX, true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_summarization(s, c.tokens, c.context), c.due) << c.tokens << "/" << c.context;
  // Pins the defaults, since the expected results above depend on the 0.75 threshold.
  EXPECT_EQ(s.keep_recent_messages, 4u);
  EXPECT_EQ(s.max_summary_tokens, 3000u);
  EXPECT_EQ(s.summarization_threshold, 0.75f);
}

TEST(Summarization, FallbackSummaryFromTheFirstThreeMessages) {
  const std::string long_text(150, 'x');
  // The empty second message uses a place, so only two excerpts appear and no "later" is reached,
  // yet the count covers all ten.
  std::vector<Message> ten{text_message("Hello"), text_message(""), text_message(long_text)};
  for (int i = 0; i < 7; ++i) ten.push_back(text_message("later"));
  EXPECT_EQ(create_fallback_summary(ten),
            "[Summary of 10 earlier messages]\nEarlier discussion included: Hello; " + std::string(100, 'x') + "...");

  // Reasoning is left out, so the first three messages give no text, and the fourth is not looked
  // at in their place.
  Message reasoning{{db::chat::ReasoningPart{"only thoughts"}}, "assistant", {}, {}, {}};
  EXPECT_EQ(create_fallback_summary(std::vector<Message>{reasoning, reasoning, reasoning, text_message("fourth")}),
            "[Summary of 4 earlier messages - conversation context preserved]");
  EXPECT_EQ(create_fallback_summary({}), "[Summary of 0 earlier messages - conversation context preserved]");
  std::string hundred(100, 'y'), wide;
  // Each character takes two bytes in UTF-8, so this text has 100 characters in 200 bytes. It must
  // come back whole, which a limit counted in bytes would break.
  for (int i = 0; i < 100; ++i) wide += "\u00e9";
  EXPECT_EQ(create_fallback_summary(std::vector<Message>{text_message(hundred)}),
            "[Summary of 1 earlier messages]\nEarlier discussion included: " + hundred);
  EXPECT_EQ(create_fallback_summary(std::vector<Message>{text_message(wide)}),
            "[Summary of 1 earlier messages]\nEarlier discussion included: " + wide);
}

// Calls the function without its second argument: the reasoning is still left out, the parts are
// joined with nothing between them, and an image without a file name reads "attached".
TEST(Summarization, TextFormOfAMessage) {
  auto m = qel::codec::from_value<Message>(json::Value::parse(R"({"role": "user", "content": [
      {"type": "text", "content": "Hi"}, {"type": "reasoning", "content": "hidden"},
      {"type": "image", "base64Data": "", "mediaType": "image/png"},
      {"type": "toolCall", "toolCall": {"name": "calculator", "arguments": {"expr": "1+1"}, "status": "calling"}},
      {"type": "image", "base64Data": "", "mediaType": "image/png", "fileName": "p.png"}]})"))
               .value();
  EXPECT_EQ(db::chat::flatten_message_contents(m),
            R"(Hi[Image: attached]Calling tool: calculator with args: {"expr":"1+1"}[Image: p.png])");
}

// Two chunks of the same file stay two sources in their given order; they are not merged by file
// name.
TEST(Summarization, SourcesFromRetrievedChunks) {
  EXPECT_TRUE(db::chat::sources_from_chunks({}).empty());
  db::vector_db::TextEmbeddingChunk a, b;
  a.file_name = "a.pdf";
  a.content = "one";
  b.file_name = "a.pdf";
  b.content = "two";
  EXPECT_EQ(db::chat::sources_from_chunks({a, b}),
            (std::vector<json::Value>{{{"file", "a.pdf"}, {"content", "one"}}, {{"file", "a.pdf"}, {"content", "two"}}}));
}

}  // namespace
}  // namespace qel::context_summarizer
