/*
 * Checks that SseParser yields the same events wherever its input is split between two feeds, and
 * that feeding ends once the callback asks it to. The first test drives a helper that builds a new
 * parser for each split; the second gives the parser its whole input at once.
 */
#include "platform/agent/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::agent::detail {
namespace {

std::vector<std::string> parse_in_two(const std::string& input, size_t cut) {
  std::vector<std::string> events;
  SseParser p;
  auto on = [&](std::string&& d) {
    events.push_back(std::move(d));
    return true;
  };
  p.feed(std::string_view(input).substr(0, cut), on);
  p.feed(std::string_view(input).substr(cut), on);
  // Without finish, the sample ending in "data: tail" has no blank line to complete its last
  // event.
  p.finish(on);
  return events;
}

TEST(SseParser, SplitsEventsWhereverTheBytesAreCut) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"LF", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"CRLF", "data: one\r\n\r\ndata: two\r\n\r\n", {"one", "two"}},
      {"CR", "data: one\r\rdata: two\r\r", {"one", "two"}},
      {"comments, other fields, no space after the colon", ": keep-alive\nevent: x\nid: 7\ndata:x\n\n", {"x"}},
      {"data lines of one event are joined", "data: a\ndata: b\n\n", {"a\nb"}},
      {"an event without data is nothing", "event: ping\n\ndata: y\n\n", {"y"}},
      {"last event without its blank line", "data: a\n\ndata: tail", {"a", "tail"}},
      {"empty data", "data:\n\n", {""}},
  };
  for (const auto& c : cases) {
    // Both ends are included, so either piece may be empty, and "\r\n" also gets cut between its
    // two characters.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(parse_in_two(c.input, cut), c.events) << c.what << " cut at " << cut;
    }
  }
}

TEST(SseParser, StopsWhenTheReaderSaysSo) {
  SseParser p;
  int seen = 0;
  auto on = [&](std::string&&) { return ++seen < 2; };
  EXPECT_FALSE(p.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", on));
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace qel::agent::detail
