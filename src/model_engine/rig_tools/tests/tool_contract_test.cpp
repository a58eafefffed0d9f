// The contract every tool follows: strict argument decoding with the JSON reader's exact texts, the
// failure texts the agent hands the model, and the JSON text of outputs.
#include <gtest/gtest.h>

#include <string>

#include "platform/agent/tool.h"
#include "src/model_engine/rig_tools/builtin_tool_source.h"
#include "src/model_engine/rig_tools/calculator.h"
#include "src/model_engine/rig_tools/document_chunks.h"
#include "src/model_engine/rig_tools/tool_contract.h"

namespace qel::model_engine::rig_tools {
namespace {

using calculator::CalculatorParameters;

// The object wrapped around these brackets counts as one level more, so a depth of 127 here makes
// 128 levels in the text.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Decodes each text into the calculator's parameters and compares the whole message, so wording,
// line and column are all pinned. Surrounding whitespace, an unknown field such as depth, and an
// array that gives the fields in order are all accepted.
TEST(ToolContract, ArgumentDecodingMessages) {
  struct Case {
    std::string text;
    std::string message;  // empty: decodes
  };
  // The columns expected below depend on the length of this text, 29 characters. With its braces
  // the object ends at column 31, so a second object right behind it is reported at column 32, and
  // an x after a space at column 33.
  const std::string ok_fields = R"("x":1,"y":2,"operation":"add")";
  // A missing field is reported at the closing brace, a duplicate at the end of its second key, a
  // wrong type at the last character of the value. For the depth limit, 30 characters of object
  // and 9 of key come before the brackets, so column 167 is the 128th opening bracket.
  const Case cases[] = {
      {"{" + ok_fields + "}", ""},
      {" \n{" + ok_fields + "}\t\n", ""},
      {R"([1,2,"add"])", ""},
      {"{" + ok_fields + R"(,"depth":)" + nested(127) + "}", ""},
      {"{" + ok_fields + R"(,"depth":)" + nested(128) + "}", "recursion limit exceeded at line 1 column 167"},
      {"{}", "missing field `x` at line 1 column 2"},
      {"{\n  \"x\": 1,\n  \"operation\": \"add\"\n}", "missing field `y` at line 4 column 1"},
      {R"({"x":1,"x":2,"y":2,"operation":"add"})", "duplicate field `x` at line 1 column 10"},
      {"{" + ok_fields + "} x", "trailing characters at line 1 column 33"},
      {"{" + ok_fields + "}{}", "trailing characters at line 1 column 32"},
      {R"([1,2])", "invalid length 2, expected struct CalculatorParameters with 3 elements at line 1 column 5"},
      {R"({"x":true,"y":2,"operation":"add"})", "invalid type: boolean `true`, expected f64 at line 1 column 9"},
      {R"({"x":1,"y":2,"operation":5})", "invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"("add")", "invalid type: string \"add\", expected struct CalculatorParameters at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_arguments<CalculatorParameters>(c.text);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.text;
      EXPECT_EQ(decoded.error().message, c.message) << c.text;
      EXPECT_EQ(decoded.error().kind, agent::kToolJsonError);
    }
  }
}

// A failure while decoding reads JsonError after the common prefix, while one raised by the
// calculation itself reads ToolCallError twice. Stdout is captured around the calls and the
// captured text dropped.
TEST(ToolContract, FailureTextsTheModelReceives) {
  agent::ToolSet tools;
  tools.add(std::make_shared<calculator::Calculator>());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tools.call("calculator", "{}"),
            "Toolset error: ToolCallError: JsonError: missing field `x` at line 1 column 2");
  EXPECT_EQ(tools.call("calculator", R"({"x":1,"y":0,"operation":"divide"})"),
            "Toolset error: ToolCallError: ToolCallError: Division by zero");
  EXPECT_EQ(tools.call("calculator", R"({"x":1,"y":2,"operation":"add"})"), "3.0");
  // The set holds only the calculator, so even the name of a tool that exists elsewhere is not
  // found.
  EXPECT_EQ(tools.call("web_search", R"({"query":"q"})"), "Toolset error: ToolNotFoundError: web_search");
  (void)::testing::internal::GetCapturedStdout();
}

TEST(ToolContract, OutputText) {
  EXPECT_EQ(encode_output(std::string("line\nnext \"q\" \\ \t\r\b\f\x01\x1f é")),
            "\"line\\nnext \\\"q\\\" \\\\ \\t\\r\\b\\f\\u0001\\u001f é\"");
  // The sign of a negative zero survives, and whole numbers keep a fraction part.
  EXPECT_EQ(encode_output(-0.0), "-0.0");
  EXPECT_EQ(encode_output(0.0), "0.0");
  EXPECT_EQ(encode_output(1e16), "1e+16");
}

TEST(ToolContract, RecordOutputsAndFloats) {
  // The similarity is written with the shortest digits that identify the float. Widened to a
  // double first, the same value would print as 0.6931471824645996.
  const std::vector<search_documents::SearchHit> hits = {{"a \"b\".pdf", "x\ny", 0.6931472f, 3}, {"c", "", 1.0f, 0}};
  EXPECT_EQ(encode_output(hits),
            R"([{"file_name":"a \"b\".pdf","content":"x\ny","similarity":0.6931472,"seq":3},)"
            R"({"file_name":"c","content":"","similarity":1.0,"seq":0}])");
  EXPECT_EQ(encode_output(std::vector<search_documents::SearchHit>{}), "[]");
}

// Every id of the tool list makes a tool of that name; the source of the application's services.
TEST(ToolSource, MakesEachToolById) {
  const auto source = builtin_tool_source();
  const ToolTurnContext turn{"t", nullptr};
  for (auto id : kBuiltinToolIds) {
    auto tool = source->create(id, turn);
    ASSERT_TRUE(tool.ok()) << id;
    EXPECT_EQ((*tool)->name(), id);
    EXPECT_EQ((*tool)->definition("").name, id);
    // A search from position 0 that must return 0 is a test for the prefix: the schema's text
    // starts with its properties.
    EXPECT_EQ(json::dump((*tool)->definition("").parameters).rfind(R"({"properties":{)", 0), 0u) << id;
  }
  // Ids are matched with their case, so a capital letter makes an unknown tool.
  EXPECT_FALSE(source->create("Calculator", turn).ok());
}

}  // namespace
}  // namespace qel::model_engine::rig_tools
