/*
 * Runs template sources through the public parse and render calls and checks either the output
 * text or the kind and wording of the error. The first test replays recorded cases from a JSON
 * file, while the others spell out their source and context inline. Together those cover
 * byte-for-byte text, reuse of one parsed template, error messages, the limits on nesting and
 * size, and the printing of extreme numbers. The tests share no state, so they can run in any
 * order.
 */
#include "platform/templates/template.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qel::templates {
namespace {

using nlohmann::json;

// Every case of oracle_cases.json carries the output Jinja2 gave for it (see record_oracle.py).
TEST(TemplateOracle, MatchesJinja2OnEveryRecordedCase) {
  std::ifstream in(TEMPLATE_ORACLE_CASES);
  ASSERT_TRUE(in) << TEMPLATE_ORACLE_CASES;
  json cases = json::parse(in);
  // An emptied or cut-down case file would otherwise let the loop below pass while checking next
  // to nothing.
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    // The assertions are the same for every case, so the name is what tells a reader which one
    // failed.
    SCOPED_TRACE(c["name"].get<std::string>());
    auto result = render(c["template"].get<std::string>(), c["context"]);
    // A case holds either "expect_error", an error kind, or "expect", the exact output. ASSERT
    // leaves the test at once, so the result is not dereferenced in the wrong state; an EXPECT
    // mismatch lets the remaining cases run.
    if (c.contains("expect_error")) {
      ASSERT_FALSE(result.ok()) << "rendered: " << *result;
      EXPECT_EQ(result.error().kind, c["expect_error"].get<std::string>()) << result.error().message;
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, c["expect"].get<std::string>());
    }
  }
}

TEST(Template, KeepsMixedLineBreaksAndTrailingNewlineByteForByte) {
  // Jinja2 would rewrite these line breaks to one sequence and drop the final newline.
  const std::string source = "a\r\nb\nc\r{{ x }}\r\n\n";
  auto out = render(source, json{{"x", "X"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "a\r\nb\nc\rX\r\n\n");
}

TEST(Template, ParsedTemplateRendersManyContexts) {
  auto t = Template::parse("{% for d in documents %}- {{ d.name }} ({{ d.chunks }} chunks)\n{% endfor %}");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t->render(json{{"documents", json::array()}}), "");
  // The extra brace level makes documents a list of one object. Without it the loop would walk the
  // object's keys.
  EXPECT_EQ(*t->render(json{{"documents", {{{"name", "a"}, {"chunks", 2}}}}}), "- a (2 chunks)\n");
  // A context that is not an object gives no variables.
  EXPECT_EQ(*t->render(json::array()), "");
}

TEST(Template, ErrorsNameTheProblemAndLine) {
  struct Case {
    const char* source;
    const char* kind;
    const char* fragment;
  };
  const Case cases[] = {
      {"{{ 1 + }}", kSyntaxError, "syntax error: "},
      {"a\nb\n{% if x %}", kSyntaxError, "endif"},
      {"x\n{{ v|bogus }}", kSyntaxError, "no filter named 'bogus' (line 2)"},
      {"{{ missing.name }}", kRenderError, "'missing' is undefined"},
      {"\n\n{{ 1 // 0 }}", kRenderError, "(line 3)"},
  };
  for (const auto& c : cases) {
    // The empty context leaves x, v and missing undefined, which the attribute case relies on.
    auto r = render(c.source, json::object());
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_EQ(r.error().kind, c.kind) << c.source;
    EXPECT_NE(r.error().message.find(c.fragment), std::string::npos) << r.error().message;
  }
}

TEST(Template, BoundsWhatHostileTemplatesCanCost) {
  std::string deep(5000, '(');
  EXPECT_FALSE(render("{{ " + deep + "1" + std::string(5000, ')') + " }}", {}).ok());
  std::string nested;
  for (int i = 0; i < 1000; ++i) nested += "{% if true %}";
  EXPECT_FALSE(render(nested, {}).ok());
  // Long chains build trees as deep as they are long: each link counts as a level of nesting.
  auto repeat = [](const std::string& part, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += part;
    return s;
  };
  for (const std::string& chain : {"{{ 1" + repeat(" + 1", 100000) + " }}", "{{ x" + repeat("|upper", 100000) + " }}",
                                   "{{ x" + repeat(".a", 100000) + " }}", "{{ x" + repeat("[0]", 100000) + " }}",
                                   "{{ 1" + repeat(" if 1", 100000) + " }}", "{{ " + repeat("not ", 100000) + "x }}"}) {
    auto r = render(chain, json{{"x", "v"}});
    ASSERT_FALSE(r.ok()) << chain.substr(0, 30);
    EXPECT_NE(r.error().message.find("too deeply nested"), std::string::npos) << r.error().message;
  }
  // 100 links stay below kMaxNesting (128), so ordinary long chains must still render: 1 plus 100
  // ones is 101.
  EXPECT_EQ(*render("{{ 1" + repeat(" + 1", 100) + " }}", {}), "101");
  EXPECT_EQ(*render("{{ x" + repeat("|upper", 100) + " }}", json{{"x", "v"}}), "V");
  // The size is checked before any copying, so this fails at once instead of filling memory.
  auto big = render("{{ 'x' * 1000000000000 }}", {});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, kRenderError);
  EXPECT_FALSE(render("{{ 9223372036854775807 + 1 }}", {}).ok());
  EXPECT_FALSE(render("{{ 3 ** 200 }}", {}).ok());
}

TEST(Template, LargeUnsignedAndFloatContextValuesPrint) {
  // 2^64 - 1 does not fit int64_t; it prints because to_str handles unsigned values itself and
  // does not go through as_int.
  json ctx = {{"u", uint64_t{18446744073709551615ull}}, {"f", 1e300}, {"small", -1.5e-7}};
  auto out = render("{{ u }} {{ f }} {{ small }}", ctx);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, "18446744073709551615 1e+300 -1.5e-07");
}

}  // namespace
}  // namespace qel::templates
