// HTML to Markdown: the constructs a page is made of, what is left out, and pages nested far
// deeper than any call stack would allow.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>

#include "src/model_engine/rig_tools/html_document.h"
#include "src/model_engine/rig_tools/html_to_markdown.h"

namespace qel::model_engine::rig_tools {
namespace {

TEST(HtmlToMarkdown, Constructs) {
  const std::pair<std::string, std::string> cases[] = {
      {"<h1>Title</h1><p>One  two\nthree.</p><p>Next</p>", "# Title\n\nOne two three.\n\nNext\n"},
      {"<h3>A <em>b</em><br>c</h3>", "### A *b* c\n"},
      {"<p><b>bold</b>, <i>it</i>, <del>gone</del> and <code>a `b`</code></p>",
       "**bold**, *it*, ~~gone~~ and `` a `b` ``\n"},
      {"<p><strong> spaced </strong>x<em></em></p>", "**spaced** x\n"},
      {"<p>Go <a href=\"https://e.example/a b\">there <b>now</b></a> or <a href=\"/x\"></a>.</p>",
       "Go [there **now**](<https://e.example/a b>) or .\n"},
      {"<p><img src=\"p.png\" alt=\"A [cat]\"><img alt=\"no source\"></p>", "![A \\[cat\\]](p.png)\n"},
      {"<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul><p>after</p>", "- a\n- b\n  - c\n\nafter\n"},
      {"<ol start=\"3\"><li>x</li><li>y</li></ol>", "3. x\n4. y\n"},
      {"<ul><li><p>p1</p><p>p2</p></li></ul>", "- p1\n\n  p2\n"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2\n"},
      {"<pre><code class=\"language-cpp\">int main() {\n  return 0;\n}\n</code></pre>",
       "```cpp\nint main() {\n  return 0;\n}\n```\n"},
      {"<pre>a ``` b</pre>", "````\na ``` b\n````\n"},
      {"<p>a<br>b<br></p>", "a\\\nb\n"},
      {"<p>one</p><hr><p>two</p>", "one\n\n---\n\ntwo\n"},
      {"<table><tr><th>H1</th><th>H|2</th></tr><tr><td>a<br>b</td><td><p>c</p><ul><li>d</li></ul></td></tr>"
       "<tr><td>only</td></tr></table>",
       "| H1 | H\\|2 |\n| --- | --- |\n| a b | c d |\n| only |  |\n"},
      {"<table><tr><td>outer<table><tr><td>inner</td></tr></table></td></tr></table>",
       "| outer inner |\n| --- |\n"},
      {"<p>*stars* _under_ [br] &lt;tag&gt; a\\b</p>", "\\*stars\\* \\_under\\_ \\[br\\] \\<tag\\> a\\\\b\n"},
      {"<p># not a heading</p><p>1. not a list</p><p>- nor this</p>", "\\# not a heading\n\n1\\. not a list\n\n\\- nor this\n"},
      {"<html><head><title>T</title><style>p{}</style><script>var x;</script></head>"
       "<body><noscript>enable js</noscript><p>Body &amp; soul</p><svg><text>pic</text></svg></body></html>",
       "Body & soul\n"},
      {"<div>text <span>in</span> <div>nested block</div> tail</div>", "text in\n\nnested block\n\ntail\n"},
      {"", ""},
      {"plain words", "plain words\n"},
  };
  for (const auto& [html, markdown] : cases) EXPECT_EQ(html_to_markdown(html), markdown) << html;
}

// A page nested hundreds of thousands of levels deep: gumbo's own release of the tree recurses into
// every child, which would overflow the stack; the tree is flattened before it is released.
TEST(HtmlToMarkdown, AnyNestingDepth) {
  constexpr int kDepth = 400000;
  std::string page;
  page.reserve(kDepth * 13 + 16);
  for (int i = 0; i < kDepth; ++i) page += "<span>";
  page += "deep";
  for (int i = 0; i < kDepth; ++i) page += "</span>";
  EXPECT_EQ(html_to_markdown(page), "deep\n");

  std::string lists;
  for (int i = 0; i < 2000; ++i) lists += "<blockquote><ul><li>x";
  const std::string md = html_to_markdown(lists);
  EXPECT_NE(md.find("x"), std::string::npos);
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Pages nested far deeper than any reader needs convert in time linear in their length: the levels
// below the depth limit are flattened into the deepest one kept, and nothing of their text is lost.
TEST(HtmlToMarkdown, DeepPagesAreFlattened) {
  constexpr size_t kDeep = 300000;
  EXPECT_EQ(html_to_markdown(repeat("<div>", kDeep) + "deep" + repeat("</div>", kDeep) + "<p>after</p>"),
            "deep\n\nafter\n");

  // Text at every level, in order, and the levels below the limit flattened into one paragraph.
  std::string levels;
  for (size_t i = 0; i < 1000; ++i) levels += "<div>L" + std::to_string(i) + " ";
  levels += repeat("</div>", 1000) + "<p>end</p>";
  const std::string md = html_to_markdown(levels);
  size_t at = 0;
  for (size_t i = 0; i < 1000; ++i) {
    const std::string label = "L" + std::to_string(i);
    size_t found = md.find(label, at);
    while (found != std::string::npos && std::isdigit(static_cast<unsigned char>(md[found + label.size()]))) {
      found = md.find(label, found + 1);
    }
    ASSERT_NE(found, std::string::npos) << i;
    at = found;
  }
  EXPECT_TRUE(md.ends_with("\n\nend\n")) << md.substr(md.size() - 40);
  EXPECT_NE(md.find("L10\n\nL11\n\nL12"), std::string::npos);  // above the limit: a block each
  EXPECT_NE(md.find("L300 L301 L302"), std::string::npos);      // below it: one block

  // Other shapes that make an HTML parser's work grow with the depth.
  const std::pair<std::string, std::string> cases[] = {
      {repeat("<blockquote>", kDeep) + "q", "> "},
      {repeat("<ul><li>", kDeep / 2) + "item", "- item"},
      {repeat("<table><tr><td>", kDeep / 3) + "cell", "cell"},
      {repeat("<p><b class=x>", kDeep / 2) + "bold", "bold"},
      {repeat("<p><b id=1><i id=2><u id=3></p>", kDeep / 4) + "reopened", "reopened"},
      {repeat("<span><div>", kDeep / 2) + "mixed", "mixed"},
      {repeat("<svg>", kDeep) + "<text>drawn</text>", ""},
      {"<p " + repeat("a ", kDeep) + ">many attributes</p>", "many attributes\n"},
      {repeat("<div><script><!--<script></div></script></div></script>", kDeep / 8) + "tail", "tail"},
  };
  for (const auto& [page, expected] : cases) {
    const std::string out = html_to_markdown(page);
    EXPECT_NE(out.find(expected), std::string::npos) << page.substr(0, 60) << " gave " << out.substr(0, 200);
  }
}

// The conversion stops when its deadline passes, in the parse as well as in the walk.
TEST(HtmlToMarkdown, ADeadlineEndsTheConversion) {
  rt::ManualClock clock;
  const auto passed = rt::Deadline::at(clock.now(), clock);
  auto late = html_to_markdown("<p>x</p>", passed);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "the time limit ran out");
  const auto later = rt::Deadline::after(std::chrono::hours(1), clock);
  EXPECT_EQ(html_to_markdown("<p>x</p>", later).value(), "x\n");

  // A clock that moves one second each time it is read: the deadline passes while gumbo parses.
  class Ticking final : public rt::Clock {
   public:
    rt::TimePoint now() const override { return rt::TimePoint{} + std::chrono::seconds(reads_++); }
    void park_until(rt::detail::Parker&, rt::TimePoint) const override {}
    int reads() const { return reads_; }

   private:
    mutable int reads_ = 0;
  } ticking;
  auto cut = html_to_markdown(repeat("<div>", 100000) + "x", rt::Deadline::at(rt::TimePoint{} + std::chrono::seconds(3), ticking));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "the time limit ran out");
  EXPECT_LE(ticking.reads(), 4);  // given up at the first look after the deadline
}

TEST(HtmlSelector, QuerySelectorSemantics) {
  auto doc = html::Document::parse(
      "<div class='outer'><h2 class='t x'><span id='s'><a href='1'>one</a></span></h2>"
      "<div class='result'><a class='result__a' href='2'>two</a><a href='3'>three</a></div></div>"
      "<div class='result'><b>b</b></div>");
  ASSERT_TRUE(doc);
  auto sel = [](const char* s) { return html::Selector::parse(s).value(); };
  auto href = [](const GumboNode* n) { return n ? std::string(html::attribute(n, "href").value_or("")) : "none"; };
  const auto results = html::select_all(doc->root(), sel("div.result"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(href(html::select_first(results[0], sel("a.result__a"))), "2");
  EXPECT_EQ(href(html::select_first(results[0], sel("a"))), "2");
  EXPECT_EQ(href(html::select_first(results[1], sel("a"))), "none");
  // The ancestor named by a descendant selector may lie outside the scope.
  const GumboNode* span = html::select_first(doc->root(), sel("span"));
  EXPECT_EQ(href(html::select_first(span, sel("h2 a"))), "1");
  EXPECT_EQ(href(html::select_first(span, sel("div.outer h2.t.x a"))), "1");
  EXPECT_EQ(href(html::select_first(span, sel("h2.y a"))), "none");
  EXPECT_EQ(html::text_content(results[0]), "twothree");
  EXPECT_FALSE(html::Selector::parse("a > b").ok());
  EXPECT_FALSE(html::Selector::parse("").ok());
  EXPECT_FALSE(html::Selector::parse("a.").ok());
}

}  // namespace
}  // namespace qel::model_engine::rig_tools
