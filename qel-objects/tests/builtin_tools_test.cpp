/*
 * Pins down the list of built-in tools, whose order, ids and texts must stay as they are, and
 * checks the time helper against the system clock.
 */
#include "qel-objects/src/builtin_tools.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(BuiltinTools, SevenToolsInTheirFixedOrder) {
  const auto tools = qel_objects::builtin_tool_descriptors();
  std::vector<std::string_view> ids;
  for (const auto& t : tools) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"calculator", "web_search", "extract_webpage_text",
                                                 "browse_and_extract", "search_documents",
                                                 "documents_in_conversation", "read_document"}));
  // A second call has to give an equal list, so the descriptors may not vary from call to call.
  EXPECT_EQ(tools, qel_objects::builtin_tool_descriptors());
  EXPECT_EQ(tools[1].title, "Web Search");
  EXPECT_EQ(tools[1].description, "Search the web using DuckDuckGo and return results");
  // In the quoted example '0-9' means start 0 and length 9, so the last chunk read is 0 + 9 - 1 =
  // 8.
  EXPECT_EQ(tools[6].description,
            "Read specific chunks from a document by name. Use chunk_range in 'start-len' format (e.g., '0-9' to "
            "read chunks 0-8). If chunk_range is not provided, all chunks are returned.");
  // A digit, hyphen or capital letter in an id fails here.
  for (const auto& t : tools)
    for (char c : t.id) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << t.id;
}

TEST(BuiltinTools, UnixTimeIsWholeSecondsOfTheSystemClock) {
  // The readings before and after bracket the call, so the test holds even when a second ticks
  // over in between.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t t = qel_objects::unix_time_now();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(t, static_cast<uint64_t>(before));
  EXPECT_LE(t, static_cast<uint64_t>(after));
}

}  // namespace
