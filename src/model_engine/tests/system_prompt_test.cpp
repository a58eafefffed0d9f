/*
 * Renders a table of prompts with render_system_prompt and compares each result with the expected
 * text or error. The dates, language and document list stay fixed, so rows differ in just their
 * prompt and extension. Success rows demand the exact text; failure rows demand how the message
 * starts and that more text follows.
 */
#include "src/model_engine/system_prompt.h"

#include <gtest/gtest.h>

namespace qel::commands::stream_chat_command {
namespace {

using json::Value;

struct Case {
  const char* name;
  std::string prompt;
  std::optional<Value> extension;
  std::string want;  // the rendered text, or the error message's start
  bool ok = true;
};

TEST(RenderSystemPrompt, Table) {
  // A document with zero chunks is still listed: the documents row expects notes.md=0 and a length
  // of 2.
  const std::vector<DocumentChunkCount> docs = {{"a.pdf", 3}, {"notes.md", 0}};
  const std::vector<Case> cases = {
      {"plain text untouched", "You are helpful.", std::nullopt, "You are helpful."},
      {"statements only are not rendered", "{% if x %}yes{% endif %}", std::nullopt, "{% if x %}yes{% endif %}"},
      {"only an opening brace pair", "{{ not closed", std::nullopt, "{{ not closed"},
      {"closing pair before opening", "}} then {{", std::nullopt, "", false},
      {"both values", "Today is {{ current_date }}; reply in {{ detected_language }}.", std::nullopt,
       "Today is 2025-01-31; reply in Italian."},
      {"start date", "Since {{ conversation_started_date }}", std::nullopt, "Since 2025-01-01"},
      {"documents", "{% for d in documents %}{{ d.name }}={{ d.chunks }};{% endfor %}{{ documents|length }}",
       std::nullopt, "a.pdf=3;notes.md=0;2"},
      {"syntax error", "{{ 1 + }}", std::nullopt, "jinja template error: ", false},
      {"render error", "{{ missing.attribute }}", std::nullopt, "jinja render error: ", false},
      {"extension replaces and adds", "{{ current_date }} {{ tone }} {{ extension.tone }}",
       Value{{"current_date", "x"}, {"tone", "formal"}}, "x formal formal"},
      {"extension named extension wins", "{{ extension }}", Value{{"extension", "inner"}}, "inner"},
      {"no extension: undefined", "{{ extension is defined }}", std::nullopt, "False"},
      {"empty extension: empty object", "{{ extension is defined }} {{ extension|length }}", Value::object(),
       "True 0"},
  };
  for (const auto& c : cases) {
    // The two dates differ, so mixed-up arguments show: current_date must give 2025-01-31 and
    // conversation_started_date 2025-01-01.
    auto r = render_system_prompt(c.prompt, "2025-01-31", "Italian", docs, "2025-01-01", c.extension);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name << " gave " << *r;
      EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << c.name << ": " << r.error().message;
      // With an empty want, as in the row with the closing pair first, the prefix check above
      // holds for any message, so this line is what demands a non-empty one.
      EXPECT_GT(r.error().message.size(), c.want.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qel::commands::stream_chat_command
