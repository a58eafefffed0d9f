/*
 * Feeds text to ThinkTagParser in pieces and checks how it is split into reasoning, found between
 * the think tags, and plain text. One test pins what each single call hands out; the other joins
 * the output of all calls and requires the same totals wherever the input is cut. Both end with
 * flush, because the parser may still hold part of a tag or an unclosed block.
 */
#include "src/model_engine/models/rig/think_tag_parser.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::model_engine::models::rig::think_tag_parser {
namespace {

using Out = ThinkOutput;
const std::nullopt_t none = std::nullopt;

// Reasoning and text are gathered apart, so their order relative to each other is not compared.
struct Totals {
  std::string reasoning, text;
  bool operator==(const Totals&) const = default;
};

// Feeds the chunks, checks that no call returns an empty text, and joins everything handed out.
Totals run(const std::vector<std::string>& chunks) {
  ThinkTagParser p;
  Totals t;
  auto add = [&](const Out& o) {
    if (o.reasoning) {
      EXPECT_FALSE(o.reasoning->empty());
      t.reasoning += *o.reasoning;
    }
    if (o.text) {
      EXPECT_FALSE(o.text->empty());
      t.text += *o.text;
    }
  };
  for (const auto& c : chunks) add(p.process_chunk(c));
  // Without the flush a held tail would be missing: for "a<thi" process_chunk returns "a", and
  // "<thi" comes out only here.
  add(p.flush());
  return t;
}

// Plain text leaves at once, except a tail that could begin an opening tag, while reasoning waits
// for its closing tag or the flush. So an opened block fed "abc" and then "def" gives nothing
// twice and "abcdef" at the flush.
TEST(ThinkTagParser, CallByCall) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Out> outputs;  // one per chunk, then the flush
  };
  const std::vector<Case> cases = {
      {"one chunk", {"<think>abc</think>def"}, {{"abc", "def"}, {none, none}}},
      {"opening tag cut", {"<thi", "nk>abc"}, {{none, none}, {none, none}, {"abc", none}}},
      {"lone angle bracket", {"Hello <", "b>"}, {{none, "Hello "}, {none, "<b>"}, {none, none}}},
      {"closing tag cut", {"<think>", "x</thi", "nk>y"}, {{none, none}, {none, none}, {"x", "y"}, {none, none}}},
      {"empty block", {"<think></think>"}, {{none, none}, {none, none}}},
      {"tags are case-sensitive", {"<THINK>"}, {{none, "<THINK>"}, {none, none}}},
      {"unclosed block", {"<think>abc", "def"}, {{none, none}, {none, none}, {"abcdef", none}}},
      {"prefix pending at the end", {"a<thi"}, {{none, "a"}, {none, "<thi"}}},
      {"whole chunk is a prefix", {"<thi"}, {{none, none}, {none, "<thi"}}},
      {"two blocks", {"<think>a</think>x<think>b</think>y"}, {{"ab", "xy"}, {none, none}}},
      {"text around a block", {"A<think>B</think>C"}, {{"B", "AC"}, {none, none}}},
      {"closing tag outside is text", {"a</think>b"}, {{none, "a</think>b"}, {none, none}}},
      {"opening tag inside is reasoning", {"<think>a<think>b</think>"}, {{"a<think>b", none}, {none, none}}},
      {"closing prefix pending at the end", {"<think>ab</th"}, {{none, none}, {"ab</th", none}}},
      {"multi-byte characters", {"é<think>ü</think>ß"}, {{"ü", "éß"}, {none, none}}},
      {"pending then not a tag", {"x<", "<think>y</think>"}, {{none, "x"}, {"y", "<"}, {none, none}}},
      {"empty chunk", {""}, {{none, none}, {none, none}}},
  };
  for (const auto& c : cases) {
    ThinkTagParser p;
    // The loop below indexes outputs by chunk and the last entry belongs to the flush, so a row of
    // the wrong length must stop here.
    ASSERT_EQ(c.outputs.size(), c.chunks.size() + 1) << c.name;
    for (size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(p.process_chunk(c.chunks[i]), c.outputs[i]) << c.name << " #" << i;
    EXPECT_EQ(p.flush(), c.outputs.back()) << c.name << " flush";
  }
}

TEST(ThinkTagParser, EveryChunkBoundaryGivesTheSameResult) {
  const std::vector<std::pair<std::string, Totals>> cases = {
      {"<think>abc</think>def", {"abc", "def"}},
      {"Hello <b> <think>why</think> world", {"why", "Hello <b>  world"}},
      {"<think>a</think>x<think>b</think>y", {"ab", "xy"}},
      {"<think>never closed </thin", {"never closed </thin", ""}},
      {"<<think>><</think>>", {"><", "<>"}},
      {"é<think>ü</think>ß", {"ü", "éß"}},
      {"tail <thin", {"", "tail <thin"}},
      {"</think><think></think><think>", {"", "</think>"}},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(run({input}), want) << input;
    for (size_t cut = 0; cut <= input.size(); ++cut) {
      EXPECT_EQ(run({input.substr(0, cut), input.substr(cut)}), want) << input << " cut at " << cut;
      // Because cut2 starts at cut and both may reach the end, empty chunks occur too. The ten
      // bytes of "tail <thin" give 11 single cuts and 66 pairs.
      for (size_t cut2 = cut; cut2 <= input.size(); ++cut2) {
        EXPECT_EQ(run({input.substr(0, cut), input.substr(cut, cut2 - cut), input.substr(cut2)}), want)
            << input << " cut at " << cut << " and " << cut2;
      }
    }
    // One-byte chunks also split characters such as é, two bytes in UTF-8; the joined bytes must
    // still match.
    std::vector<std::string> bytes;
    for (char ch : input) bytes.emplace_back(1, ch);
    EXPECT_EQ(run(bytes), want) << input << " byte by byte";
  }
}

}  // namespace
}  // namespace qel::model_engine::models::rig::think_tag_parser
