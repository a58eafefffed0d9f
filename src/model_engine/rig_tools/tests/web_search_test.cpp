// The web search against a loopback stand-in of the search service: query encoding, the order of
// container and link selectors, redirect-link cleanup, the seen set, and the instant-answer
// fallback with its failure texts.
#include <gtest/gtest.h>

#include <string>

#include "src/model_engine/rig_tools/web_search.h"
#include "testing/fake_web_server.h"

namespace qel::model_engine::rig_tools::web_search {
namespace {

using namespace std::chrono_literals;
using qel::testing::WebPage;

// Runs the search against one loopback server that plays both services. The two origins are the
// same, and only the path tells the requests apart: /html/ serves the results page and / the
// instant answer. Each test gets a new server, so the recorded requests are its own.
class WebSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qel::testing::FakeWebServer::start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    site_ = std::move(*started);
    service_.html_origin = site_->origin();
    service_.answer_origin = site_->origin();
  }
  void results_page(const std::string& body) { site_->set_page("/html/", {.body = body}); }
  // The reply is labelled as JavaScript, not JSON, so the tests that read answers also show that
  // the search parses the body whatever its declared type.
  void answer(const std::string& body, int status = 200) {
    site_->set_page("/", {.status = status, .body = body, .content_type = "application/x-javascript"});
  }
  // The outcome as the model's result text, or the failure message.
  std::string search(const std::string& query) {
    ::testing::internal::CaptureStdout();
    // The search prints a line of its own, so stdout is captured around this call and kept in
    // printed_ for the test that checks it. Successful results come back as JSON pairs of title
    // and URL, in that order.
    auto r = perform_web_search(query, service_);
    printed_ = ::testing::internal::GetCapturedStdout();
    return r.ok() ? json::dump(results_value(*r)) : "failed: " + r.error().message;
  }
  std::unique_ptr<qel::testing::FakeWebServer> site_;
  // Tests change this between searches, to point an origin at a closed port or to shorten the time
  // limit. A change stays in force for the rest of the test.
  SearchService service_;
  std::string printed_;
};

TEST_F(WebSearch, QueryEncodingInBothRequests) {
  // A page without results is needed here, since a successful scrape would end the search before
  // the second request is sent.
  results_page("<html><body>no results</body></html>");
  answer("{}");
  EXPECT_EQ(search("a b+c/é~"), "[]");
  EXPECT_EQ(printed_, "Performing web search for: a b+c/é~\n");
  // A space becomes %20 and not a plus sign, a real plus becomes %2B, the slash %2F, and é its two
  // UTF-8 bytes C3 and A9. The tilde stays as it is.
  EXPECT_EQ(site_->targets("/html/"), std::vector<std::string>{"/html/?q=a%20b%2Bc%2F%C3%A9~"});
  EXPECT_EQ(site_->targets("/"), std::vector<std::string>{"/?q=a%20b%2Bc%2F%C3%A9~&format=json"});
  // An empty query is not cut short: both requests still go out, with nothing after q=.
  EXPECT_EQ(search(""), "[]");
  EXPECT_EQ(site_->targets("/html/").back(), "/html/?q=");
  EXPECT_EQ(site_->targets("/").back(), "/?q=&format=json");
  // No header of the search's own.
  EXPECT_FALSE(site_->requests().front().has_header("user-agent"));
}

TEST_F(WebSearch, SelectorOrderRedirectCleanupAndSeenSet) {
  results_page(
      // The same links inside div.result and its div.result__body are listed once.
      R"(<div class="result"><div class="result__body"><h2 class="result__title">)"
      R"(<a class="result__a" href="https://one.example/">One</a></h2></div></div>)"
      // a.result__a and a different first anchor: two results, a.result__a first.
      R"(<div class="result"><a href="https://first-anchor.example/">First anchor</a>)"
      R"(<a class="result__a" href="https://marked.example/x">Marked</a></div>)"
      // No href, an internal link, a fragment, then a protocol-relative link under an h2.
      R"(<div class="web-result"><a name="top">no href</a><a href="/html/?q=more">more</a>)"
      R"(<a href="#frag">frag</a><h2><a href="//two.example/p?q=1">  Two  </a></h2></div>)"
      // A relative redirect link whose target keeps its %2F.
      R"(<article class="result"><a class="result-link" href="/l/?uddg=https%3A%2F%2Fthree.example%2Fa%252Fb&amp;rut=x">Three</a></article>)"
      // A blank title takes nothing and keeps the URL out of later containers too.
      R"(<div class="result"><a class="result__a" href="https://blank.example/"> &#9; </a></div>)"
      R"(<div class="result"><a class="result__a" href="https://blank.example/">Blank again</a></div>)");
  // This answer would give a result if it were asked for, so a needless fallback would show in the
  // server's record.
  answer(R"({"RelatedTopics":[{"FirstURL":"https://never.example/","Result":"","Text":"never"}]})");
  // Results follow the page's order, except that a marked link comes before the other anchor of
  // its container. The title Two loses its outer spaces and its link gains https. The target of
  // Three is percent-decoded exactly once: %252F becomes %2F, and a second pass would turn it into
  // a slash.
  EXPECT_EQ(search("q"),
            R"([["One","https://one.example/"],["Marked","https://marked.example/x"],)"
            R"(["First anchor","https://first-anchor.example/"],["Two","https://two.example/p?q=1"],)"
            R"(["Three","https://three.example/a%2Fb"]])");
  EXPECT_TRUE(site_->targets("/").empty()) << "no fallback after a successful scrape";
}

TEST_F(WebSearch, ThirtyLinksNoCap) {
  std::vector<std::pair<std::string, std::string>> links;
  for (int i = 0; i < 30; ++i) links.emplace_back("Result " + std::to_string(i), "https://r" + std::to_string(i) + ".example/");
  results_page(qel::testing::web_search_results_page(links));
  auto r = perform_web_search("many", service_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 30u);
  EXPECT_EQ((*r)[29].first, "Result 29");
  EXPECT_EQ((*r)[29].second.as_str(), "https://r29.example/");
}

TEST_F(WebSearch, FailedOrEmptyHtmlAttemptFallsBack) {
  // This helper takes the URL before the title, the reverse of the results page helper used above
  // and of the pairs the search returns.
  answer(qel::testing::web_search_answer({{"https://topic.example/t", "Topic"}}));
  const std::string fallback = R"([["Topic","https://topic.example/t"]])";
  // A link that begins with "http" but is no URL fails the whole attempt, gathered results too.
  results_page(R"(<div class="result"><a class="result__a" href="https://ok.example/">ok</a></div>)"
               R"(<div class="result"><a class="result__a" href="httpx">bad</a></div>)");
  // The first link is good, yet it is missing from the outcome: one malformed link discards the
  // whole scrape, and only the fallback's topic remains.
  EXPECT_EQ(search("q"), fallback);
  site_->set_page("/html/", {.status = 500, .body = "<p>down</p>"});
  EXPECT_EQ(search("q"), fallback);
  site_->set_page("/html/", {.body = "<p>stalls</p>", .stall_after = 3});
  // Bounds the wait for the stalled page. The answer is still fetched after that wait, so the
  // limit is not one budget shared by both requests.
  service_.total = 300ms;
  EXPECT_EQ(search("q"), fallback);
  service_.html_origin = "http://127.0.0.1:1";  // nothing listens there
  EXPECT_EQ(search("q"), fallback);
}

TEST_F(WebSearch, InstantAnswerReplies) {
  // With nothing to scrape, every search below reaches the instant answer.
  results_page("<p>nothing</p>");
  struct Case {
    std::string body;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", 200, "[]"},
      {R"({"RelatedTopics":[{"name":"Group","topics":[]}]})", 200, "failed: JSON parsing failed"},
      {R"({"RelatedTopics":[{"FirstURL":"","Result":"","Text":"skipped"},)"
       R"({"FirstURL":"https://a.example","Result":"r","Text":" A ","Icon":{"URL":5},"icon":null,"name":null}],)"
       R"("Results":[{"FirstURL":"https://b.example/","Text":7},{"FirstURL":"https://c.example/","Text":"C"},3,)"
       R"({"FirstURL":"","Text":"empty"}]})",
       200, R"([[" A ","https://a.example/"],["C","https://c.example/"]])"},
      {R"({"RelatedTopics":[{"FirstURL":"/relative","Result":"","Text":"t"}]})", 200, "failed: Invalid URL format"},
      {R"({"Results":[{"FirstURL":"not a url","Text":"t"}]})", 200, "failed: Invalid URL format"},
      {R"({"RelatedTopics":{}})", 200, "failed: JSON parsing failed"},
      {"{}", 404, "failed: API request failed"},
  };
  for (const auto& c : cases) {
    answer(c.body, c.status);
    EXPECT_EQ(search("q"), c.expected) << c.body;
  }
  answer("<html><body>not json</body></html>");
  const std::string html_reply = search("q");
  // Text that is not JSON at all has its own message, distinct from that for JSON of the wrong
  // shape. The parser's own words follow the prefix, so only the prefix is compared.
  EXPECT_EQ(html_reply.rfind("failed: JSON parse failed: ", 0), 0u) << html_reply;
  // No further source is left after the answer service, so its failure becomes the failure of the
  // search.
  service_.answer_origin = "http://127.0.0.1:1";
  EXPECT_EQ(search("q"), "failed: HTTP request failed");
}

// The target is taken only when uddg is the first parameter; if it is repeated, the last value
// wins. Plus signs and broken escapes such as %zz stay as written. Bytes that are not UTF-8 once
// decoded, such as %FF, leave the entire link unchanged.
TEST(WebSearchParts, RedirectCleanup) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://duck.example/l/?uddg=https%3A%2F%2Fx.example%2F%3Fa%3D1&rut=abc", "https://x.example/?a=1"},
      {"https://duck.example/l/?uddg=first&kh=1&uddg=second", "second"},
      {"https://duck.example/l/?kh=1&uddg=first", "https://duck.example/l/?kh=1&uddg=first"},
      {"https://duck.example/l/?uddg=a+b%zz", "a+b%zz"},
      {"https://duck.example/l/?uddg=%FF&x=1", "https://duck.example/l/?uddg=%FF&x=1"},
      {"https://duck.example/l/?other=1&uddg", "https://duck.example/l/?other=1&uddg"},
      {"https://plain.example/page", "https://plain.example/page"},
      {"/l/?uddg=relative", "/l/?uddg=relative"},
  };
  // The relative link comes back untouched, although a relative redirect in a results page still
  // yields its target in the test above. Resolving it is therefore not this function's work.
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_redirect_url(in), out) << in;
  EXPECT_EQ(encode_query("a b+c"), "a%20b%2Bc");
}

TEST(WebSearchParts, ToolDefinitionAndArguments) {
  WebSearchTool tool;
  const agent::ToolDefinition def = tool.definition("prompt");
  EXPECT_EQ(def.description, "Search the web using DuckDuckGo and return results as (title, url) tuples");
  // The schema is compared as exact text, so the order of its keys matters as well.
  EXPECT_EQ(json::dump(def.parameters),
            R"({"properties":{"query":{"description":"Search query","type":"string"}},"required":["query"],"type":"object"})");
  // Both bad calls fail while their arguments are decoded, so no server is needed. Column 10 is
  // the digit 5 itself.
  auto bad = tool.call(R"({"query":5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid type: integer `5`, expected a string at line 1 column 10");
  // An array is an accepted form for the arguments, so an empty one fails for its length and not
  // for its type.
  auto short_array = tool.call("[]");
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error().message,
            "invalid length 0, expected struct WebSearchParameters with 1 element at line 1 column 2");
}

}  // namespace
}  // namespace qel::model_engine::rig_tools::web_search
