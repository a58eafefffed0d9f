/*
 * Searches the web in two stages: it scrapes the HTML results page and, if that fails or finds
 * nothing, asks the instant-answer JSON service. Both stages produce the same list of titles with
 * parsed URLs, which the tool writes out as a JSON array of pairs. Scraped links go through
 * take_link, which makes them absolute, unwraps redirects and drops repeats using a set shared by
 * the whole page. An error from the first stage is only logged, so the caller sees the second
 * stage's outcome.
 */
#include "src/model_engine/rig_tools/web_search.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "common/charset.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/http/client.h"
#include "src/model_engine/rig_tools/html_document.h"
#include "src/model_engine/rig_tools/tool_contract.h"
#include "src/model_engine/rig_tools/web_search_answer.h"

namespace qel::model_engine::rig_tools::web_search {
namespace {

constexpr const char* kLog = "ponterra_lib::model_engine::rig_tools::web_search";

// These can overlap, since a result's body may lie inside its outer block; the same link met twice
// is dropped by the seen set in take_link.
constexpr const char* kContainerSelectors[] = {"div.result", "div.web-result", "article.result", "div.result__body"};
// Each selector is tried, not just the first that matches, and each gives at most one link, so a
// container adds up to five results.
constexpr const char* kLinkSelectors[] = {"a.result__a", "h2.result__title a", "a.result-link", "h2 a", "a"};

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return value && *value ? std::string(value) : std::move(fallback);
}

// One GET with the client's defaults (redirects followed, no headers of the search's own) and the
// search's total time limit.
Result<http::Response, http::HttpError> get(const std::string& url, const SearchService& service) {
  http::Client client;
  return client.send({.url = url, .timeouts = {.total = service.total}, .redirects = {.max = 10}});
}

// Returns -1 for a character that is not a hexadecimal digit, which makes the decoder keep the "%"
// as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes that byte; any other "%" stays; "+" stays "+".
std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist, so a trailing "%4" stays unchanged. For "%2F" the values are 2 and
    // 15, and 2 * 16 + 15 = 47 is the byte "/".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Takes one link's href through the steps of the scrape; false when the whole attempt fails.
bool take_link(const GumboNode* link, std::string_view href, const SearchService& service,
               std::set<std::string>& seen, SearchResults& results) {
  QEL_DEBUG(kLog, "Raw href: {}", href);
  std::string candidate;
  // Empty links and links back to the results page are no results. Skipping returns true, because
  // false would end the scrape.
  if (href.empty() || href.starts_with("/html/?q=")) {
    QEL_DEBUG(kLog, "Skipping internal link: {}", href);
    return true;
  }
  if (href.starts_with("http")) {
    QEL_DEBUG(kLog, "Using absolute URL as-is: {}", href);
    candidate = std::string(href);
  } else if (href.starts_with("//")) {
    // This case has to be tested before the single slash, which would match these links too and
    // put the origin in front of them.
    candidate = "https:" + std::string(href);
    QEL_DEBUG(kLog, "Converted protocol-relative URL: {} -> {}", href, candidate);
  } else if (href.starts_with("/")) {
    candidate = service.html_origin + std::string(href);
    QEL_DEBUG(kLog, "Converted relative URL: {} -> {}", href, candidate);
  } else {
    QEL_DEBUG(kLog, "Invalid URL format: {}", href);
    return true;
  }
  std::string cleaned = clean_redirect_url(candidate);
  if (cleaned != candidate) QEL_DEBUG(kLog, "Cleaned DuckDuckGo redirect URL: {} -> {}", candidate, cleaned);
  // The comparison uses the unwrapped address, so a redirect link and a direct link to the same
  // page count as one.
  if (!seen.insert(cleaned).second) return true;
  auto parsed = url::Url::parse(cleaned);
  // One address that does not parse gives up the whole scrape, and perform_web_search then turns
  // to the other service.
  if (!parsed.ok()) return false;
  const std::string title(unicode::trim(html::text_content(link)));
  if (title.empty()) return true;
  results.emplace_back(title, std::move(*parsed));
  return true;
}

}  // namespace

// Each origin can be overridden on its own; the other keeps its default.
SearchService SearchService::configured() {
  SearchService s;
  s.html_origin = env_or("QEL_WEB_SEARCH_HTML_ORIGIN", s.html_origin);
  s.answer_origin = env_or("QEL_WEB_SEARCH_ANSWER_ORIGIN", s.answer_origin);
  return s;
}

// Separators inside the query are escaped as well: "a&b" becomes "a%26b", so the ampersand cannot
// start another parameter.
std::string encode_query(std::string_view query) { return url::percent_encode_except(query, "-._~"); }

// Takes the real target out of a redirect link: the query "uddg=x%2Fy&k=1" gives "x/y". Text
// without the redirect marker, without a parsable query or without a usable target comes back
// unchanged.
std::string clean_redirect_url(const std::string& text) {
  if (text.find("/l/?uddg=") == std::string::npos) return text;
  auto parsed = url::Url::parse(text);
  if (!parsed.ok() || !parsed->query()) return text;
  std::optional<std::string> target;
  std::string_view rest = *parsed->query();
  while (true) {
    const size_t amp = rest.find('&');
    // For the last piece amp is npos, and substr then takes everything that is left.
    std::string_view piece = rest.substr(0, amp);
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string key = percent_decode_bytes(piece.substr(0, eq));
      std::string value = percent_decode_bytes(piece.substr(eq + 1));
      // Decoded bytes need not be valid UTF-8, and such a pair is passed over. When the key is
      // repeated, the last valid value wins.
      if (unicode::is_valid_utf8(key) && unicode::is_valid_utf8(value) && key == "uddg") target = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return target ? *target : text;
}

Result<SearchResults> scrape_html_results(const std::string& query, const SearchService& service) {
  auto reply = get(service.html_origin + "/html/?q=" + encode_query(query), service);
  if (!reply.ok()) {
    // A success status on a failed request means that the reply began well but its body could not
    // be obtained, so the message differs.
    if (reply.error().status >= 200 && reply.error().status <= 299) {
      return Err("Failed to get HTML content: " + reply.error().message);
    }
    return Err("HTML request failed");
  }
  if (!reply->success()) return Err("HTML request failed");
  const std::string page = charset::decode_body_text(reply->body, reply->header("Content-Type"));
  auto document = html::Document::parse(page);
  // A page that yields no document counts as having no results, which leads to the fallback just
  // as an error does.
  if (!document) return SearchResults{};
  // Declared outside the loops so that repeats are caught across containers and selectors.
  std::set<std::string> seen;
  SearchResults results;
  for (const char* container_selector : kContainerSelectors) {
    const auto containers = html::select_all(document->root(), html::Selector::parse(container_selector).value());
    for (const GumboNode* container : containers) {
      for (const char* link_selector : kLinkSelectors) {
        const GumboNode* link = html::select_first(container, html::Selector::parse(link_selector).value());
        if (!link) continue;
        auto href = html::attribute(link, "href");
        if (!href) continue;
        if (!take_link(link, *href, service, seen, results)) return Err("Invalid URL format");
      }
    }
  }
  return results;
}

// The fallback stage. Related topics come first, then the direct results, and unlike the scrape it
// does not remove repeats.
Result<SearchResults> search_instant_answer(const std::string& query, const SearchService& service) {
  auto reply = get(service.answer_origin + "/?q=" + encode_query(query) + "&format=json", service);
  if (!reply.ok()) {
    if (reply.error().status >= 200 && reply.error().status <= 299) {
      return Err("JSON parse failed: error decoding response body: " + reply.error().message);
    }
    return Err("HTTP request failed");
  }
  if (!reply->success()) return Err("API request failed");
  auto value = json::parse(reply->body);
  if (!value.ok()) return Err("JSON parse failed: error decoding response body: " + value.error().message);
  QEL_DEBUG(kLog, "response = {}", json::dump_pretty(*value));
  auto answer = codec::from_value<DuckDuckGoResponse>(*value);
  if (!answer.ok()) return Err("JSON parsing failed");
  SearchResults results;
  for (const auto& topic : answer->related_topics) {
    if (topic.first_url.empty()) continue;
    auto url = url::Url::parse(topic.first_url);
    // Entries without an address are skipped, but one that cannot be parsed fails the search, with
    // no further service to try.
    if (!url.ok()) return Err("Invalid URL format");
    results.emplace_back(topic.text, std::move(*url));
  }
  // These entries are raw JSON values, so their shape is checked by hand and those that do not fit
  // are passed over.
  for (const auto& entry : answer->results) {
    if (!entry.is_object()) continue;
    auto first = entry.find("FirstURL");
    auto text = entry.find("Text");
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (first == entry.end() || !first->is_string() || first->get_ref<const std::string&>().empty()) continue;
    if (text == entry.end() || !text->is_string()) continue;
    auto url = url::Url::parse(first->get_ref<const std::string&>());
    if (!url.ok()) return Err("Invalid URL format");
    results.emplace_back(text->get<std::string>(), std::move(*url));
  }
  return results;
}

Result<SearchResults> perform_web_search(const std::string& query, const SearchService& service) {
  const std::string line = "Performing web search for: " + query + "\n";
  // Written by length, so a "%" in the query is not read as a format, and flushed so that the line
  // shows before the requests start.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  auto scraped = scrape_html_results(query, service);
  // An empty list is treated like a failure here, while an empty list from the second stage is
  // returned as the answer.
  if (scraped.ok() && !scraped->empty()) {
    QEL_DEBUG(kLog, "Successfully scraped {} results from HTML", scraped->size());
    return scraped;
  }
  if (scraped.ok()) {
    QEL_DEBUG(kLog, "HTML scraping returned no results, falling back to API");
  } else {
    QEL_DEBUG(kLog, "HTML scraping failed: {}, falling back to API", scraped.error().message);
  }
  return search_instant_answer(query, service);
}

// Gives [[title, url], ...], or [] when there are no results.
json::Value results_value(const SearchResults& results) {
  json::Value out = json::Value::array();
  for (const auto& [title, url] : results) out.push_back(json::Value::array({title, url.as_str()}));
  return out;
}

std::string WebSearchTool::name() const { return "web_search"; }

agent::ToolDefinition WebSearchTool::definition(const std::string&) const {
  return {"web_search", "Search the web using DuckDuckGo and return results as (title, url) tuples",
          object_schema({{"query", "string", "Search query"}}, {"query"})};
}

Result<std::string> WebSearchTool::call(const std::string& arguments) const {
  QEL_TRY(WebSearchParameters p, decode_arguments<WebSearchParameters>(arguments));
  QEL_TRY(SearchResults results, perform_web_search(p.query));
  // The array is already JSON, so it is written directly; encoding its text as a string would
  // quote it a second time.
  return json::dump(results_value(results));
}

}  // namespace qel::model_engine::rig_tools::web_search
