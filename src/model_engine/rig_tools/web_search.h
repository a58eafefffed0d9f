// The web_search tool: the search service's HTML results page scraped for links, with its
// instant-answer JSON endpoint as the fallback when that fails or finds nothing.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/codec.h"
#include "common/json.h"
#include "common/result.h"
#include "common/url.h"
#include "platform/agent/tool.h"
#include "platform/runtime/wait.h"

namespace qel::model_engine::rig_tools::web_search {

struct WebSearchParameters {
  std::string query;
};

constexpr auto qel_record(codec::tag<WebSearchParameters>) {
  using namespace codec;
  return record<WebSearchParameters>("WebSearchParameters", required("query", &WebSearchParameters::query));
}

// Ordered (title, URL) pairs.
using SearchResults = std::vector<std::pair<std::string, url::Url>>;

// Where the search service is reached: the main host (its HTML results page at "/html/", and the
// base of relative result links) and the instant-answer host, each as an origin. Settings of the
// environment, QEL_WEB_SEARCH_HTML_ORIGIN and QEL_WEB_SEARCH_ANSWER_ORIGIN, replace the public
// service's (tests point them at a loopback stand-in).
struct SearchService {
  std::string html_origin = "https://html.duckduckgo.com";
  std::string answer_origin = "https://api.duckduckgo.com";
  // Each request's total time limit (one stalled request must not hold a chat turn forever).
  rt::Duration total = std::chrono::seconds(30);

  static SearchService configured();
};

// Percent-encodes the UTF-8 bytes of `query`: letters, digits and "-._~" stay, every other byte
// becomes "%XX" (upper-case hex).
std::string encode_query(std::string_view query);

// Writes "Performing web search for: {query}" to standard output, then tries the HTML page and
// falls back to the instant answers when it fails or finds nothing.
Result<SearchResults> perform_web_search(const std::string& query, const SearchService& service = SearchService::configured());
Result<SearchResults> scrape_html_results(const std::string& query, const SearchService& service);
Result<SearchResults> search_instant_answer(const std::string& query, const SearchService& service);
// The "uddg" target of the service's redirect links ("/l/?uddg=<encoded target>&..."); any other
// text unchanged.
std::string clean_redirect_url(const std::string& url);

// [[title, url], ...] as a JSON value.
json::Value results_value(const SearchResults& results);

class WebSearchTool final : public agent::Tool {
 public:
  std::string name() const override;
  agent::ToolDefinition definition(const std::string& prompt) const override;
  Result<std::string> call(const std::string& arguments) const override;
};

}  // namespace qel::model_engine::rig_tools::web_search
