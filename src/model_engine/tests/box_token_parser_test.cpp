/*
 * Checks the box parser by feeding it each sample whole, cut in two at every position and byte by
 * byte, and expecting the same calls and joined text each time. Further tests pin down what single
 * process_chunk calls hand out, which log lines unreadable boxes leave, and how
 * parse_argument_value types a text.
 */
#include "src/model_engine/models/rig/box_token_parser.h"

#include <gtest/gtest.h>

#include "src/model_engine/tests/log_capture.h"

namespace qel::model_engine::models::rig::box_token_parser {
namespace {

using json::Value;

const std::string B = "<|begin_of_box|>";
const std::string E = "<|end_of_box|>";

// What an input came to with its chunks joined. The place of a call between texts is lost: "A", a
// box, then "B" compare as one call and the text "AB".
struct Totals {
  std::vector<BoxToolCall> calls;
  std::string text;
  bool operator==(const Totals&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Totals
// for failures to print readably.
void PrintTo(const Totals& t, std::ostream* os) {
  *os << "calls [";
  for (const auto& c : t.calls) *os << c.name << c.arguments.dump() << " ";
  *os << "] text \"" << t.text << "\"";
}

// Each run uses a fresh parser and ends with a flush, which hands out an unclosed box or a
// half-received token.
Totals run(const std::vector<std::string>& chunks) {
  BoxTokenParser p;
  Totals t;
  for (const auto& c : chunks) {
    BoxOutput o = p.process_chunk(c);
    for (auto& call : o.tool_calls) t.calls.push_back(std::move(call));
    if (o.text) {
      // Having no text must show as an unset optional, never as an empty string; the flush below
      // is held to the same rule.
      EXPECT_FALSE(o.text->empty());
      t.text += *o.text;
    }
  }
  if (auto rest = p.flush()) {
    EXPECT_FALSE(rest->empty());
    t.text += *rest;
  }
  return t;
}

BoxToolCall call(std::string name, Value args = Value::object()) { return {std::move(name), std::move(args)}; }

// In the line form the first line is the name and the rest alternate between key and value,
// trimmed. A key without a value is dropped, a repeated key keeps its last value ("k" 1, then 2,
// gives 2), and values are typed, so "3" arrives as a number.
TEST(BoxTokenParser, ReadsBoxesInBothForms) {
  const std::vector<std::pair<std::string, Totals>> cases = {
      {B + "get_weather\ncity\nParis\ndays\n3" + E, {{call("get_weather", {{"city", "Paris"}, {"days", 3}})}, ""}},
      {B + "get_weather<tool_call><arg_key>city</arg_key><arg_value> Paris </arg_value></tool_call>" + E,
       {{call("get_weather", {{"city", "Paris"}})}, ""}},
      {"A" + B + "f\r\n  k \r\n v \r\n\r\n" + E + "B", {{call("f", {{"k", "v"}})}, "AB"}},
      {B + "42" + E, {{call("42")}, ""}},
      {B + "f\nlonely" + E, {{call("f")}, ""}},
      {B + "f\nk\n1\nk\n2" + E, {{call("f", {{"k", 2}})}, ""}},
      {B + "f\nz\n1\na\n2" + E, {{call("f", {{"a", 2}, {"z", 1}})}, ""}},
      // XML form: unmatched tokens drop a key, text outside tokens is ignored, a closing token
      // before the opening one is not the end of the list.
      {B + "f</tool_call><tool_call>junk<arg_key>a</arg_key>x<arg_value>1</arg_value><arg_key>b</arg_key></tool_call>" +
           "<arg_key>c</arg_key><arg_value>3</arg_value>" + E,
       {{call("f</tool_call>", {{"a", 1}})}, ""}},
      // A key takes the next value pair after it, even past another key.
      {B + "f<tool_call><arg_key>a</arg_key><arg_key>b</arg_key><arg_value>2</arg_value>" + E,
       {{call("f", {{"a", 2}})}, ""}},
      {B + "f<tool_call><arg_key>a</arg_key><arg_value>open" + E, {{call("f")}, ""}},
      // Empty box vanishes; blank box and nameless XML box come back as text with their tokens.
      {"x" + B + E + "y", {{}, "xy"}},
      {"x" + B + " \n \n" + E + "y", {{}, "x" + B + " \n \n" + E + "y"}},
      {B + "<tool_call><arg_key>a</arg_key></tool_call>" + E, {{}, B + "<tool_call><arg_key>a</arg_key></tool_call>" + E}},
      // Unclosed box and pending token at the end come out of the flush.
      {"a" + B + "f\nk", {{}, "a" + B + "f\nk"}},
      {"a<|beg", {{}, "a<|beg"}},
      {"a" + B + "f<|end_of", {{}, "a" + B + "f<|end_of"}},
      {"two" + B + "f" + E + B + "g" + E + "!", {{call("f"), call("g")}, "two!"}},
      {"<|end_of_box|> stays", {{}, "<|end_of_box|> stays"}},
      {"é" + B + "ü" + E + "ß", {{call("ü")}, "éß"}},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(run({input}), want) << input;
    // The cuts at 0 and at the full size add an empty chunk before or after the input. Cuts count
    // bytes, so some split a token and others fall inside a two-byte letter such as "é".
    for (size_t cut = 0; cut <= input.size(); ++cut) {
      EXPECT_EQ(run({input.substr(0, cut), input.substr(cut)}), want) << input << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : input) bytes.emplace_back(1, ch);
    EXPECT_EQ(run(bytes), want) << input << " byte by byte";
  }
}

// The expectations share one parser and build on the state left by the calls before, so their
// order matters.
TEST(BoxTokenParser, CallByCall) {
  BoxTokenParser p;
  // A pending token hands nothing out for itself.
  EXPECT_EQ(p.process_chunk("Hi <|beg"), (BoxOutput{{}, "Hi "}));
  // This completes the "<|beg" held back from the previous chunk. "Hi " has already gone out, so
  // only the call remains.
  EXPECT_EQ(p.process_chunk("in_of_box|>f\nk\nv<|end_of_box|>"), (BoxOutput{{call("f", {{"k", "v"}})}, std::nullopt}));
  // A box that does not read waits for the next text that goes out.
  EXPECT_EQ(p.process_chunk(B + " " + E), (BoxOutput{}));
  // A call alone does not release the waiting blank box; the text stays unset.
  EXPECT_EQ(p.process_chunk(B + "g" + E), (BoxOutput{{call("g")}, std::nullopt}));
  EXPECT_EQ(p.process_chunk("<|b"), (BoxOutput{}));
  // "<|b" plus "ye" can no longer become a token, so "<|bye" goes out as text, with the waiting
  // box ahead of it to keep the input's order.
  EXPECT_EQ(p.process_chunk("ye"), (BoxOutput{{}, B + " " + E + "<|bye"}));
  EXPECT_EQ(p.flush(), std::nullopt);

  BoxTokenParser q;
  EXPECT_EQ(q.process_chunk(B + "\n" + E), (BoxOutput{}));
  // With no later text to carry it, the waiting box comes out of the flush.
  EXPECT_EQ(q.flush(), B + "\n" + E);
}

TEST(BoxTokenParser, LogsBoxesThatDoNotRead) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {" \n ", {"Empty content in simple format", "Failed to parse box content, emitting as text:  \\n "}},  // the line break as written in the log
      {"<tool_call>x", {"Empty tool name in box content (XML format)",
                        "Failed to parse box content, emitting as text: <tool_call>x"}},
  };
  for (const auto& [content, lines] : cases) {
    const std::string logged = test::captured_log([&] { (void)run({B + content + E}); });
    size_t at = 0;
    for (const auto& line : lines) {
      const size_t found = logged.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << " in " << logged;
      // Searching on from the end of the last match makes the messages appear in the listed order.
      at = found + line.size();
    }
    EXPECT_NE(logged.find("DEBUG ponterra_lib::model_engine::models::rig: "), std::string::npos) << logged;
  }
}

// Numbers at the limits: 9223372036854775808 is one above INT64_MAX and becomes floating point,
// 1e400 overflows and gives null, 1e-400 underflows to 0.0. An incomplete number such as "1e"
// stays text.
TEST(ParseArgumentValue, TypesTheText) {
  const std::vector<std::pair<std::string, Value>> cases = {
      {"TRUE", true},
      {"False", false},
      {"nUll", nullptr},
      {"-12", -12},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 9223372036854775808.0},
      {"3.50", 3.5},
      {"1e3", 1000.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5E-1", -0.05},
      {"NaN", nullptr},
      {"-inf", nullptr},
      {"Infinity", nullptr},
      {"1e400", nullptr},
      {"1e-400", 0.0},
      {"+", "+"},
      {"-", "-"},
      {".", "."},
      {"1e", "1e"},
      {"0x10", "0x10"},
      {"12 apples", "12 apples"},
      {"infinit", "infinit"},
      {"", ""},
      {"Paris", "Paris"},
  };
  for (const auto& [text, want] : cases) {
    const Value got = parse_argument_value(text);
    EXPECT_EQ(got, want) << text << " gave " << got.dump();
    // The type is compared separately because equality between numbers can ignore it: "1e3" has to
    // be the floating-point 1000.0, not the integer 1000.
    EXPECT_EQ(got.type(), want.type()) << text;
  }
}

}  // namespace
}  // namespace qel::model_engine::models::rig::box_token_parser
