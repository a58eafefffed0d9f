// An in-process stand-in for web sites on 127.0.0.1 (a free port): pages scripted per path, served
// to any method and written byte for byte (no header is added but Content-Length and
// "Connection: close"), with the faults the page tools must handle. It also plays the web search service
// (its HTML results page at "/html/" and its instant-answer endpoint at "/"), see web_search_*.
//
//   auto site = *qel::testing::FakeWebServer::start();
//   site->set_page("/a", {.body = "<p>Hello</p>"});                      // text/html; charset=utf-8
//   site->set_page("/old", qel::testing::WebPage::redirect(301, "/a"));
//   site->set_page("/slow", {.body = "late", .delay = 2s});
//   tool.extract(site->url("/a"));
//   site->requests();                                                      // method, raw target, headers
//
// Each connection is closed once the client has closed its end (or the server stops), so a reply
// is never left half-delivered to the kernel. A path without a page answers 404 with an HTML
// body. The query part of a request is ignored when the page is looked up; set_page("/html/")
// serves "/html/?q=..." .
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "testing/recorded_request.h"

namespace qel::testing {

struct WebPage {
  int status = 200;
  std::string body{};
  // The Content-Type header; none sends no such header.
  std::optional<std::string> content_type = std::string("text/html; charset=utf-8");
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // before the head is sent
  // After this many body bytes nothing more is written until the server stops (a stalled body).
  std::optional<size_t> stall_after{};
  // After this many body bytes, once the client has them, the connection is reset (a TCP reset
  // instead of the end of the reply).
  std::optional<size_t> reset_after{};
  // The body is sent in pieces of this size with `piece_delay` between them.
  size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};

  static WebPage redirect(int status, std::string location) {
    WebPage p;
    p.status = status;
    p.content_type = std::nullopt;
    p.headers = {{"Location", std::move(location)}};
    return p;
  }
};

class FakeWebServer {
 public:
  static Result<std::unique_ptr<FakeWebServer>> start();
  ~FakeWebServer();

  uint16_t port() const;
  std::string origin() const;                    // "http://127.0.0.1:<port>"
  std::string url(const std::string& path) const;  // origin() + path

  void set_page(const std::string& path, WebPage page);

  std::vector<RecordedRequest> requests() const;
  // The raw targets of the requests made so far for `path` (query included).
  std::vector<std::string> targets(const std::string& path) const;

  struct State;

 private:
  explicit FakeWebServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The HTML results page of the search stand-in with one container per (title, href) pair, each
// `<div class="result"><h2 class="result__title"><a class="result__a" href=...>title</a></h2></div>`.
std::string web_search_results_page(const std::vector<std::pair<std::string, std::string>>& links);
// An instant-answer reply with these RelatedTopics (FirstURL and Text; "Result" made from them).
std::string web_search_answer(const std::vector<std::pair<std::string, std::string>>& topics);

}  // namespace qel::testing
