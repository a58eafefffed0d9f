// Fetching a page as Markdown against a loopback site: address checks, statuses, redirects, the
// Content-Type rules, the body's charset, the time limit and refused private-network targets.
#include <gtest/gtest.h>

#include <string>

#include "platform/agent/tool.h"
#include "src/model_engine/rig_tools/extract_webpage_text.h"
#include "src/model_engine/rig_tools/tests/allowed_hosts.h"
#include "testing/fake_web_server.h"

namespace qel::model_engine::rig_tools::extract_webpage_text {
namespace {

using namespace std::chrono_literals;
using qel::testing::WebPage;

// Starts a new local web server for each fixture test, publishes pages on it with `set_page`, and
// compares the text that `fetch` returns. `fetch` puts "OK " before converted Markdown and leaves
// failure messages bare, so one string tells both cases apart. The server's own request record
// then shows whether a refused address was contacted at all. The last two tests need no server:
// one classifies addresses, the other checks the JSON contract of the tool.
class ExtractWebpageText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qel::testing::FakeWebServer::start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    site_ = std::move(*started);
  }
  std::string fetch(const std::string& url, FetchLimits limits = {}) {
    auto r = extract(url, limits);
    return r.ok() ? "OK " + *r : r.error().message;
  }
  // Loopback is refused unless listed, so fetching the served pages depends on this entry. It sits
  // in a process-wide environment variable, which a test can override.
  test::AllowedHosts allowed_{"127.0.0.1"};
  std::unique_ptr<qel::testing::FakeWebServer> site_;
};

TEST_F(ExtractWebpageText, AddressesThatAreNotFetched) {
  EXPECT_EQ(fetch("example.com/page"), "Invalid URL: relative URL without a base");
  EXPECT_EQ(fetch("http://"), "Invalid URL: empty host");
  EXPECT_EQ(fetch("http://exa mple.com/"), "Invalid URL: invalid domain character");
  EXPECT_EQ(fetch("http://127.0.0.1:99999/"), "Invalid URL: invalid port number");
  // This address and the next parse correctly; their scheme is what gets them refused.
  EXPECT_EQ(fetch("ftp://127.0.0.1/file"), "URL must use HTTP or HTTPS scheme");
  EXPECT_EQ(fetch("mailto:someone@example.com"), "URL must use HTTP or HTTPS scheme");
  // Confirms that none of the attempts above reached the server.
  EXPECT_TRUE(site_->requests().empty());
}

TEST_F(ExtractWebpageText, PageStatusesAndRedirects) {
  site_->set_page("/a", {.body = "<h1>Hello</h1><p>World</p>"});
  EXPECT_EQ(fetch(site_->url("/a")), "OK # Hello\n\nWorld\n");
  // The scheme is lower-cased by the parser.
  EXPECT_EQ(fetch("HTTP://127.0.0.1:" + std::to_string(site_->port()) + "/a"), "OK # Hello\n\nWorld\n");
  const auto sent = site_->requests().back();
  EXPECT_EQ(sent.header("user-agent"), kUserAgent);

  site_->set_page("/missing", {.status = 404, .body = "<p>gone</p>"});
  site_->set_page("/broken", {.status = 500, .body = "<p>oops</p>"});
  // 599 has no standard reason phrase, hence the placeholder in the message.
  site_->set_page("/odd", {.status = 599, .body = "<p>?</p>"});
  EXPECT_EQ(fetch(site_->url("/missing")), "HTTP request failed with status: 404 Not Found");
  EXPECT_EQ(fetch(site_->url("/broken")), "HTTP request failed with status: 500 Internal Server Error");
  EXPECT_EQ(fetch(site_->url("/odd")), "HTTP request failed with status: 599 <unknown status code>");

  // Ten redirects in a row are followed, an eleventh fails the request.
  for (int i = 0; i < 11; ++i) {
    // Page i points to page i+1, alternating 302 and 308. From /r1 the chain to /r11 is ten
    // redirects, from /r0 eleven.
    site_->set_page("/r" + std::to_string(i), WebPage::redirect(i % 2 ? 308 : 302, "/r" + std::to_string(i + 1)));
  }
  site_->set_page("/r11", {.body = "<p>end of the chain</p>"});
  EXPECT_EQ(fetch(site_->url("/r1")), "OK end of the chain\n");
  EXPECT_EQ(fetch(site_->url("/r0")), "HTTP request failed: Number of redirects hit maximum amount");
}

TEST_F(ExtractWebpageText, ContentTypeRules) {
  struct Case {
    std::optional<std::string> type;
    std::string expected;
  };
  // The type is compared in lower case only, so TEXT/HTML is refused; a charset parameter is
  // accepted and a missing header passes. A value with non-ASCII bytes appears as empty text in
  // the message.
  const Case cases[] = {
      {"text/html; charset=utf-8", "OK x\n"},
      {"text/html", "OK x\n"},
      {"application/xhtml+xml", "Unsupported content type: application/xhtml+xml. Only text/html is supported."},
      {"TEXT/HTML", "Unsupported content type: TEXT/HTML. Only text/html is supported."},
      {"text/html\xC3\xA9", "Unsupported content type: . Only text/html is supported."},
      {std::nullopt, "OK x\n"},
  };
  for (const auto& c : cases) {
    site_->set_page("/t", {.body = "<p>x</p>", .content_type = c.type});
    EXPECT_EQ(fetch(site_->url("/t")), c.expected) << c.type.value_or("(none)");
  }
}

TEST_F(ExtractWebpageText, CharsetAndByteOrderMark) {
  // In windows-1252 byte E9 is é and byte 80 is €.
  site_->set_page("/1252", {.body = "<p>caf\xE9 \x80</p>", .content_type = "text/html; charset=windows-1252"});
  EXPECT_EQ(fetch(site_->url("/1252")), "OK café €\n");
  site_->set_page("/latin1", {.body = "<p>caf\xE9</p>", .content_type = "text/html; charset=latin1"});
  EXPECT_EQ(fetch(site_->url("/latin1")), "OK café\n");
  // The byte order mark outranks the declared charset and is dropped from the text. Read as
  // windows-1252, C3 A9 would give two characters instead of é.
  site_->set_page("/bom", {.body = "\xEF\xBB\xBF<p>caf\xC3\xA9</p>", .content_type = "text/html; charset=windows-1252"});
  EXPECT_EQ(fetch(site_->url("/bom")), "OK café\n");
  // Without a charset the page is read as UTF-8, where a lone E9 is invalid and becomes U+FFFD.
  site_->set_page("/bad", {.body = "<p>caf\xE9</p>", .content_type = "text/html"});
  EXPECT_EQ(fetch(site_->url("/bad")), "OK caf\uFFFD\n");
  // A page of several megabytes comes back whole.
  std::string big;
  for (int i = 0; i < 60000; ++i) big += "<p>paragraph number " + std::to_string(i) + " with some words</p>";
  site_->set_page("/big", {.body = big});
  const std::string got = fetch(site_->url("/big"));
  // About 40 bytes a paragraph times 60 000 gives some 2.4 million; finding the last paragraph
  // shows that the end was not cut.
  EXPECT_GT(got.size(), 2'000'000u);
  EXPECT_NE(got.find("paragraph number 59999 with some words\n"), std::string::npos);
  // A page nested 300 000 levels deep (3.3 MB) converts, its levels past the limit flattened.
  std::string deep;
  for (int i = 0; i < 300000; ++i) deep += "<div>";
  deep += "deep";
  for (int i = 0; i < 300000; ++i) deep += "</div>";
  site_->set_page("/deep", {.body = deep});
  EXPECT_EQ(fetch(site_->url("/deep")), "OK deep\n");
}

TEST_F(ExtractWebpageText, TimeLimitCoversTheHeadAndTheBody) {
  const FetchLimits limits{.total = 300ms};
  // The head itself is two seconds late, so the failure belongs to the request and not to the
  // body.
  site_->set_page("/late", {.body = "<p>late</p>", .delay = 2s});
  EXPECT_EQ(fetch(site_->url("/late"), limits), "HTTP request failed: Timeout was reached");
  // Ten pieces 100 ms apart take about a second. Each gap is shorter than 300 ms, so the limit
  // must count the whole fetch, not the silence between pieces.
  site_->set_page("/dribble", {.body = std::string(100, 'x'), .piece_size = 10, .piece_delay = 100ms});
  EXPECT_EQ(fetch(site_->url("/dribble"), limits), "Failed to read body: Timeout was reached");
  site_->set_page("/stall", {.body = "<p>never whole</p>", .stall_after = 4});
  EXPECT_EQ(fetch(site_->url("/stall"), limits), "Failed to read body: Timeout was reached");
}

TEST_F(ExtractWebpageText, PrivateNetworkTargetsAreRefused) {
  site_->set_page("/a", {.body = "<p>inside</p>"});
  {
    // The allow list is empty by default.
    ::unsetenv(kAllowedHostsVariable);
    EXPECT_EQ(fetch(site_->url("/a")), "HTTP request failed: connection to loopback address 127.0.0.1 refused; add 127.0.0.1 to "
              "QEL_TOOLS_ALLOWED_HOSTS (comma-separated) to allow it");
    EXPECT_EQ(fetch("http://[::1]:" + std::to_string(site_->port()) + "/a"),
              "HTTP request failed: connection to loopback address ::1 refused; add ::1 to QEL_TOOLS_ALLOWED_HOSTS "
              "(comma-separated) to allow it");
    EXPECT_EQ(fetch("http://0.0.0.0:" + std::to_string(site_->port()) + "/a"),
              "HTTP request failed: connection to unspecified address 0.0.0.0 refused; add 0.0.0.0 to "
              "QEL_TOOLS_ALLOWED_HOSTS (comma-separated) to allow it");
    ::setenv(kAllowedHostsVariable, "127.0.0.1", 1);
  }
  // The check is on the address connected to: a name that resolves to loopback does not pass,
  // and neither does a redirect from an allowed host to one that is not allowed.
  const std::string by_name = fetch("http://localhost:" + std::to_string(site_->port()) + "/a");
  // Only the prefix is compared, because localhost can resolve to an IPv4 or an IPv6 loopback
  // address.
  EXPECT_EQ(by_name.rfind("HTTP request failed: connection to loopback address ", 0), 0u) << by_name;
  // The advice names the host as written, the one the allow list is matched against.
  EXPECT_NE(by_name.find("; add localhost to QEL_TOOLS_ALLOWED_HOSTS (comma-separated) to allow it"),
            std::string::npos)
      << by_name;
  // The first hop is on the list; its target is written as localhost, which is not, though it
  // leads to the same server.
  site_->set_page("/hop", WebPage::redirect(302, "http://localhost:" + std::to_string(site_->port()) + "/a"));
  const std::string hop = fetch(site_->url("/hop"));
  EXPECT_EQ(hop.rfind("HTTP request failed: connection to loopback address ", 0), 0u) << hop;
  // None of the refused attempts sent a request for /a. This has to be checked before the final
  // fetch, which does reach that page.
  EXPECT_TRUE(site_->targets("/a").empty());
  // A host on the list is reached on its private address.
  test::AllowedHosts named("127.0.0.1, LOCALHOST ,10.1.2.3");
  // The new list replaced the fixture's, so it repeats the loopback address for the first hop.
  // Spaces around LOCALHOST and its case do not matter.
  EXPECT_EQ(fetch(site_->url("/hop")), "OK inside\n");
}

TEST(PrivateAddresses, Kinds) {
  // The 172 rows sit on both sides of the private range's upper edge. IPv6 forms that carry an
  // IPv4 address are judged by it: c0a8:0101 holds the bytes 192, 168, 1, 1, which is private. A
  // zone suffix such as %eth0 is ignored, and text that is not an address has no kind.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"127.0.0.1", "loopback"},    {"127.255.0.9", "loopback"},    {"::1", "loopback"},
      {"10.0.0.1", "private"},      {"172.16.0.1", "private"},      {"172.31.255.255", "private"},
      {"172.32.0.1", std::nullopt}, {"192.168.1.1", "private"},     {"100.64.0.1", "private"},
      {"fd00::1", "private"},       {"fec0::1", "private"},         {"169.254.169.254", "link-local"},
      {"fe80::1", "link-local"},    {"fe80::1%eth0", "link-local"}, {"0.0.0.0", "unspecified"},
      {"::", "unspecified"},        {"::ffff:127.0.0.1", "loopback"}, {"::ffff:10.0.0.1", "private"},
      {"64:ff9b::c0a8:0101", "private"}, {"8.8.8.8", std::nullopt}, {"2606:4700::1111", std::nullopt},
      {"::ffff:8.8.8.8", std::nullopt}, {"not an address", std::nullopt},
  };
  for (const auto& [address, kind] : cases) {
    auto got = private_address_kind(address);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, kind) << address;
  }
}

TEST(ExtractWebpageTextTool, ContractAndDefinition) {
  ExtractWebpageTextTool tool;
  auto missing = tool.call("{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing field `url` at line 1 column 2");
  EXPECT_EQ(missing.error().kind, agent::kToolJsonError);
  // The unknown key `depth` is ignored, so the failure comes from the scheme check. Its empty kind
  // separates it from the argument error above.
  auto extra = tool.call(R"({"url":"ftp://x/","depth":3})");
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().message, "URL must use HTTP or HTTPS scheme");
  EXPECT_EQ(extra.error().kind, "");
  const agent::ToolDefinition def = tool.definition("");
  EXPECT_EQ(def.name, "extract_webpage_text");
  EXPECT_EQ(def.description, "Extract text content from a webpage and convert it to markdown format");
  EXPECT_EQ(json::dump(def.parameters),
            R"j({"properties":{"url":{"description":"URL of the webpage to extract text from","type":"string"}},"required":["url"],"type":"object"})j");
}

}  // namespace
}  // namespace qel::model_engine::rig_tools::extract_webpage_text
