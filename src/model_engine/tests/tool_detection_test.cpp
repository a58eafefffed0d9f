/*
 * Checks the two marker detectors for chat templates and the parser that takes the template out of
 * a /props reply. For a detector both the returned flag and the logged line count, since the line
 * names the marker that matched. The parser rows tell a missing template, which gives an empty
 * string, from one of the wrong type, which gives an error.
 */
#include "src/model_engine/models/rig/tool_detection.h"

#include <gtest/gtest.h>

#include "src/model_engine/tests/log_capture.h"

namespace qel::model_engine::models::rig::tool_detection {
namespace {

constexpr const char* kPrefix = "DEBUG ponterra_lib::model_engine::models::rig::tool_detection: ";

struct Case {
  const char* name;
  std::string chat_template;
  bool found;
  std::string line;
};

void check(const std::vector<Case>& cases, bool (*detect)(std::string_view)) {
  for (const auto& c : cases) {
    bool got = false;
    const std::string logged = test::captured_log([&] { got = detect(c.chat_template); });
    EXPECT_EQ(got, c.found) << c.name;
    // Searching lets other log output surround the expected line, while the prefix fixes level and
    // target and the newline fixes where the message ends.
    EXPECT_NE(logged.find(kPrefix + c.line + "\n"), std::string::npos) << c.name << ": " << logged;
  }
}

// Case is ignored, and the log shows the marker in the table's spelling: [img] is reported as
// [IMG]. When several match, table order decides, not their position in the template.
TEST(ToolDetection, VisionMarkers) {
  check({{"empty", "", false, "No vision markers found in chat template"},
         {"lower-case img tag", "... [img] ...", true, "Vision support detected: found marker '[IMG]'"},
         {"images member without condition", "{{ message.images }}", true,
          "Vision support detected: found marker 'message.images'"},
         {"condition before member", "{%- if message.images %}", true,
          "Vision support detected: found marker '{%- if message.images %}'"},
         {"first in table order wins", "image_url <image>", true, "Vision support detected: found marker '<image>'"},
         {"full Unicode lower-casing", "IMAGE_URL", true, "Vision support detected: found marker 'image_url'"},
         {"plain text", "You are a helpful assistant.", false, "No vision markers found in chat template"}},
        &detect_vision_support);
}

// A marker may match the start of a longer word, as "<function" does in the functionary row, but
// spacing counts: the near miss lacks the spaces inside its braces.
TEST(ToolDetection, ToolCallingMarkers) {
  check({{"empty", "", false, "No tool calling markers found in chat template"},
         {"first in table order wins", "tool_calls then <tool_call>", true,
          "Tool calling support detected: found marker '<tool_call>'"},
         {"capitals", "{% IF TOOLS %}", true, "Tool calling support detected: found marker '{% if tools %}'"},
         {"function prefix", "<functionary>", true, "Tool calling support detected: found marker '<function'"},
         {"python tag", "<|PYTHON_TAG|>", true, "Tool calling support detected: found marker '<|python_tag|>'"},
         {"near miss", "{%if tools%}", false, "No tool calling markers found in chat template"}},
        &detect_tool_calling_support);
}

// Absent and null differ: {} gives an empty template, but null, a number or a key given twice is
// an error. Unrelated fields are ignored.
TEST(ParsePropsResponse, ReadsTheChatTemplate) {
  struct PropsCase {
    std::string body;
    std::optional<std::string> chat_template;  // none: fails
  };
  const std::vector<PropsCase> cases = {
      {R"({})", ""},
      {R"({"chat_template": "{% if tools %}", "n_ctx": 4096, "other": {"x": [1]}})", "{% if tools %}"},
      {R"({"chat_template": null})", std::nullopt},
      {R"({"chat_template": 5})", std::nullopt},
      {R"({"chat_template": "a", "chat_template": "b"})", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"([])", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_props_response(c.body);
    if (c.chat_template) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().chain();
      EXPECT_EQ(*r, *c.chat_template);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message, "Failed to parse /props response as JSON");
      EXPECT_EQ(r.error().causes.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace qel::model_engine::models::rig::tool_detection
