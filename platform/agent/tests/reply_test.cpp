/*
 * Feeds ReplyReader the data of one event at a time and checks the items, the gathered text, calls
 * and usage, and the failed and done marks. Some tests state the expected result; the one over
 * streamed pieces takes it from parse_reply_json, so the reader must agree with a whole parse of
 * the same text. The last test covers the nesting bound, also in argument_text and
 * parse_reply_json.
 */
#include "platform/agent/reply.h"

#include <gtest/gtest.h>

namespace qel::agent::detail {
namespace {

using nlohmann::json;

std::string delta(const json& d) { return json{{"choices", json::array({json{{"index", 0}, {"delta", d}}})}}.dump(); }

// Call 1 starts before call 0, and call 0 comes in two parts: "ca" and "lc" make "calc", and {"x"
// and : 2 } make {"x": 2 }. calls() still answers in index order.
TEST(ReplyReader, GathersToolCallsFromInterleavedDeltasByIndex) {
  ReplyReader r;
  const std::string events[] = {
      delta(json::parse(R"({"tool_calls": [{"index": 1, "id": "b", "function": {"name": "web", "arguments": ""}}]})")),
      delta(json::parse(R"({"tool_calls": [{"index": 0, "id": "a", "function": {"name": "ca", "arguments": "{\"x\""}}]})")),
      delta(json::parse(R"({"tool_calls": [{"index": 0, "function": {"name": "lc", "arguments": ": 2 }"}},
                                           {"index": 1, "function": {"arguments": "{\"q\":\"z\"}"}}]})")),
      delta(json::parse(R"({"tool_calls": [{"index": 2, "id": "c", "function": {"name": "raw", "arguments": "not json"}}]})")),
      delta(json::parse(R"({"tool_calls": [{"index": 3, "id": "d", "function": {"name": "none"}}]})")),
  };
  // Tool-call deltas yield no items; the calls are had from calls() once the deltas are read.
  for (const auto& e : events) EXPECT_TRUE(r.read(e).empty());
  // Compact text where the arguments are JSON, so {"x": 2 } loses its spaces; "not json" stays as
  // it is, and a call without arguments gets {}.
  EXPECT_EQ(r.calls(), (std::vector<ToolCall>{{"a", "calc", R"({"x":2})"},
                                              {"b", "web", R"({"q":"z"})"},
                                              {"c", "raw", "not json"},
                                              {"d", "none", "{}"}}));
  EXPECT_EQ(r.model_arguments(), (std::vector<std::string>{"{\"x\": 2 }", "{\"q\":\"z\"}", "not json", ""}));
}

TEST(ReplyReader, YieldsItemsAndMarksTheEnd) {
  struct Case {
    const char* what;
    std::string data;
    std::vector<StreamItem> items;
    bool failed;
  };
  auto error_text = [](const StreamItem& i) { return std::get<StreamError>(i).message; };
  // The json object sorts its keys, so in the first case "content" stands before
  // "reasoning_content" in the text, yet the reasoning is yielded first. An error that is not an
  // object gives its JSON text as the message, quotes included.
  const std::vector<Case> cases = {
      {"reasoning then text of one delta", delta({{"reasoning_content", "hm"}, {"content", "Hi"}}),
       {ReasoningItem{{"hm"}}, TextChunk{"Hi"}}, false},
      {"empty and null pieces yield nothing", delta({{"content", ""}, {"reasoning_content", nullptr}}), {}, false},
      {"no choices (a usage chunk)", R"({"choices": [], "usage": {"total_tokens": 3}})", {}, false},
      {"error event", R"({"error": {"code": 500, "message": "slot unavailable"}})",
       {StreamError{"slot unavailable"}}, true},
      {"error event without message", R"({"error": "oops"})", {StreamError{R"("oops")"}}, true},
      {"unreadable data", "{not json", {StreamError{"invalid stream chunk: {not json"}}, true},
  };
  for (const auto& c : cases) {
    ReplyReader r;
    // A copy: read answers a reference to items whose room the next read reuses.
    auto items = r.read(c.data);
    ASSERT_EQ(items.size(), c.items.size()) << c.what;
    for (size_t i = 0; i < items.size(); ++i) {
      ASSERT_EQ(items[i].index(), c.items[i].index()) << c.what;
      // Index 4 is StreamError, with TextChunk as 0; it moves if StreamItem's alternatives are
      // reordered. Other kinds are compared by kind alone.
      if (c.items[i].index() == 4) {
        EXPECT_EQ(error_text(items[i]), error_text(c.items[i])) << c.what;
      }
    }
    EXPECT_EQ(r.failed(), c.failed) << c.what;
  }

  // One reader over a whole reply: the usage comes in a chunk with no choices, and text after
  // "[DONE]" neither yields an item nor joins "a".
  ReplyReader r;
  r.read(delta({{"content", "a"}}));
  r.read(R"({"choices": [], "usage": {"total_tokens": 3}})");
  r.read("[DONE]");
  EXPECT_TRUE(r.done());
  EXPECT_TRUE(r.read(delta({{"content", "late"}})).empty());  // nothing counts after the end
  EXPECT_EQ(r.text(), "a");
  EXPECT_EQ(r.usage(), json::parse(R"({"total_tokens": 3})"));
}

// Members the reader does not look at are read past; what it reads is what a whole parse gives.
TEST(ReplyReader, ReadsTheSamePartsOfAFullChunk) {
  ReplyReader r;
  auto items = r.read(R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
                      R"("system_fingerprint":{"x":[1,{"content":"no"}]},"timings":{"n":[1.5,-2,3e400e]},)"
                      R"("choices":[{"index":0,"delta":{"content":"a","content":"bé","reasoning_content":"r"},)"
                      R"("finish_reason":null},{"index":1,"delta":{"content":"second"}}],)"
                      R"("usage":{"total_tokens":3,"more":[true,null,{"k":"v"}]}})");
  ASSERT_EQ(items.size(), 1u);  // "3e400e" is no number: the whole chunk is unreadable, skipped part or not
  EXPECT_TRUE(r.failed());

  ReplyReader ok;
  items = ok.read(R"({"id":"c1","created":1700000000,"timings":{"n":[1.5,-2,{"a":[]}]},"choices":[{"index":0,)"
                  R"("delta":{"content":"a","content":"bé","reasoning_content":"r"},"finish_reason":null},)"
                  R"({"index":1,"delta":{"content":"second"}}],"usage":{"total_tokens":3,"more":[true,null,{"k":"v"}]},)"
                  R"("choices2":[]})");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<ReasoningItem>(items[0]).reasoning, std::vector<std::string>{"r"});
  EXPECT_EQ(std::get<TextChunk>(items[1]).text, "b\xc3\xa9");  // the later of two "content" members
  EXPECT_EQ(ok.usage(), json::parse(R"({"total_tokens":3,"more":[true,null,{"k":"v"}]})"));
  EXPECT_FALSE(ok.failed());

  // Just the first choice counts; when it is no object, the next is not tried in its place.
  ReplyReader first_not_object;
  EXPECT_TRUE(first_not_object.read(R"({"choices":[1,{"delta":{"content":"x"}}]})").empty());
  ReplyReader error;
  items = error.read(R"({"id":"x","error":{"message":"first"},"error":{"code":1,"message":"gone"}})");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<StreamError>(items[0]).message, "gone");
  ReplyReader not_object;
  items = not_object.read(R"([{"choices":[]}])");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(not_object.failed());
}

// Chunks as a server streams them, each piece of text in its own, and their near misses: every
// chunk yields what the whole parse of its text gives (an unreadable chunk, or the first choice's
// delta content when it is text).
TEST(ReplyReader, ReadsEachStreamedPieceAsTheWholeParseGives) {
  const std::string head = R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":)";
  const std::string tail =
      R"(}}],"created":1798434542,"id":"chatcmpl-72Hi","model":"tiny.gguf","system_fingerprint":"b1-eaced9a",)"
      R"("object":"chat.completion.chunk"})";
  // content_json is JSON text with its own quotes, so broken strings and values of other types can
  // be put in the place of the text.
  auto piece = [&](const std::string& content_json) { return head + content_json + tail; };
  // Drops the closing brace of the chunk, adds the member and closes it again: for "n":1e3 the
  // chunk ends in ,"n":1e3}. The content is "x", the expected text whenever the member is legal.
  auto with_member = [&](const std::string& member) { return head + R"("x")" + tail.substr(0, tail.size() - 1) + "," + member + "}"; };
  // Past the largest double, about 1.8e308, while the 300 nines in the list still fit.
  const std::string digits400(400, '7');
  // Cases sit on both sides of limits. In UTF-8, ed 9f bf is U+D7FF, the last before the
  // surrogates, and ed a0 80 would be the first surrogate; f4 8f bf bf is U+10FFFF and f4 90 80 80
  // lies one past it. For nesting, 1 + 126 arrays in the chunk's object make 128 levels, the
  // bound, and the next case makes 129. Texts with a zero byte give std::string their length, or
  // it would stop at that byte, and literals such as "\x1f" "456" are split so the hex escape does
  // not take the digits after it.
  const std::vector<std::string> chunks = {
      piece(R"(" fac")"),
      piece(R"("")"),
      piece("null"),
      piece("12"),
      piece(R"({"type":"text"})"),
      piece(R"("a\"b\\c\/d\b\f\n\r\t")"),
      piece(R"("\u00e9\u0000x\ud83d\ude00\uD83D\uDE00\u20AC")"),
      piece("\"\xd0\xb4\xd0\xb0\xd1\x82 \xf0\x9f\x98\x80 \x7f\""),
      piece(R"("\ud83d")"),
      piece(R"("\ude00")"),
      piece(R"("\ud83d\u0041")"),
      piece(R"("\ud83dx")"),
      piece(R"("\u12g4")"),
      piece(R"("\x")"),
      piece("\"\xc0\x80\""),
      piece("\"\xc1\xbf\""),
      piece("\"\xed\xa0\x80\""),
      piece("\"\xed\x9f\xbf\""),
      piece("\"\xe0\x80\x80\""),
      piece("\"\xe0\xa0\x80\""),
      piece("\"\xf0\x8f\xbf\xbf\""),
      piece("\"\xf4\x8f\xbf\xbf\""),
      piece("\"\xf4\x90\x80\x80\""),
      piece("\"\xf5\x80\x80\x80\""),
      piece("\"\x80\""),
      piece("\"\xe2\x82\""),
      piece("\"a\x01\""),
      piece(R"("0123456789abcdef\"0123456789\\x 0123456789abcdef")"),
      piece("\"012\x1f" "456789abcdef0123456789\""),
      piece("\"012\x7f" "456789abcdef\xc3\xa9 0123456789abcdef\""),
      piece("\"012\xc3" "456789abcdef0123456789\""),
      piece("\"012\"456789abcdef0123456789\""),
      piece(std::string("\"a\0b\"", 5)),
      with_member(std::string("\"n\":\"a\0b\"", 9)),
      with_member("\"n\":\"\xff\""),
      with_member(R"("timings":{"prompt_ms":3.904,"predicted_per_second":552.3844595838704,"n":-0})"),
      with_member(R"("n":1e3)"),
      with_member(R"("n":1E+3)"),
      with_member(R"("n":2.5e-400)"),
      with_member(R"("n":1e400)"),
      with_member(R"("n":-1.5e400)"),
      with_member(R"("n":18446744073709551616)"),
      with_member(R"("n":-9223372036854775809)"),
      with_member("\"n\":" + digits400),
      with_member("\"n\":" + digits400 + ".5"),
      with_member("\"n\":" + std::string(300, '9')),
      with_member(R"("n":01)"),
      with_member(R"("n":1.)"),
      with_member(R"("n":.5)"),
      with_member(R"("n":-)"),
      with_member(R"("n":+1)"),
      with_member(R"("n":-x)"),
      with_member(R"("n":tru)"),
      with_member(R"("n":nul)"),
      with_member(R"("n":[true,false,null,{"a":[]},"]}{["])"),
      with_member(R"("n":[1,])"),
      with_member(R"("n":{"a":1,})"),
      with_member(R"("n":{"a" 1})"),
      with_member(R"("n":{1:2})"),
      with_member(R"("n":{"k\u0041":"\u00e9"})"),
      with_member(R"("n":[)" + std::string(126, '[') + std::string(127, ']')),
      with_member(R"("n":[)" + std::string(127, '[') + std::string(128, ']')),
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"cont\u0065nt":"escaped name"}}]})",
      R"({"choices":[{"delt\u0061":{"content":"escaped name"}}]})",
      R"({"ch\u006fices":[{"delta":{"content":"escaped name"}}]})",
      R"({"choices":[{"delta":{"contenu":"x","c\u00f6ntent":"y","content":"z"}}]})",
      R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
      R"({"choices":[1,{"delta":{"content":"second"}}]})",
      R"({"choices":[],"model":"m"})",
      R"({"choices":{"delta":{"content":"x"}}})",
      R"({"choices":[{"delta":"x"}]})",
      R"({"choices":[{"delta":{}}]})",
      R"({})",
      R"([])",
      R"("text")",
      " \t\r\n" + piece(R"("spaced")") + " \n",
      "\xef\xbb\xbf" + piece(R"("after a byte order mark")"),
      piece(R"("x")") + "x",
      piece(R"("x")") + "{}",
      piece(R"("x")").substr(0, 80),
      "",
  };
  for (const auto& text : chunks) {
    const json whole = parse_reply_json(text);
    ReplyReader r;
    const std::vector<StreamItem> items = r.read(text);
    // [] and "text" are legal JSON yet count as unreadable here, like broken text; the error
    // repeats the chunk as it came, even when it is empty.
    if (whole.is_discarded() || !whole.is_object()) {
      ASSERT_EQ(items.size(), 1u) << text;
      EXPECT_EQ(std::get<StreamError>(items[0]).message, "invalid stream chunk: " + text);
      EXPECT_TRUE(r.failed()) << text;
      continue;
    }
    // Stays empty when a step on the way to the first choice's content is absent or of another
    // type, as when the first choice is 1. Of members with the same name the parsed object holds
    // the later.
    std::string expected;
    if (auto c = whole.find("choices"); c != whole.end() && c->is_array() && !c->empty() && c->front().is_object()) {
      if (auto d = c->front().find("delta"); d != c->front().end() && d->is_object()) {
        if (auto t = d->find("content"); t != d->end() && t->is_string()) expected = t->get<std::string>();
      }
    }
    EXPECT_FALSE(r.failed()) << text;
    if (expected.empty()) {
      EXPECT_TRUE(items.empty()) << text;
      continue;
    }
    ASSERT_EQ(items.size(), 1u) << text;
    EXPECT_EQ(std::get<TextChunk>(items[0]).text, expected) << text;
    EXPECT_EQ(r.text(), expected);
  }
}

// JSON from a server nested deeper than the bound is an unreadable chunk, or argument text taken as
// sent; copying it or writing it out again would recurse once per level, off the end of the stack.
TEST(ReplyReader, TakesJsonNestedTooDeepAsUnreadable) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const int deep = 300000;
  // The third text is the shallowest that is refused: the chunk's object, the usage object and 127
  // arrays make 129 levels.
  const std::string too_deep[] = {
      R"({"usage":{"a":)" + arrays(deep) + "}}",
      R"({"error":)" + arrays(deep) + "}",
      R"({"usage":{"a":)" + arrays(kMaxReplyNesting - 1) + "}}",
  };
  for (const auto& data : too_deep) {
    ReplyReader r;
    auto items = r.read(data);
    ASSERT_EQ(items.size(), 1u);
    // rfind from position 0 looks just at the start, so this tests the prefix without comparing
    // the whole long text.
    EXPECT_EQ(std::get<StreamError>(items[0]).message.rfind("invalid stream chunk: ", 0), 0u);
    EXPECT_TRUE(r.failed());
  }
  // Two objects and 126 arrays make exactly 128 levels, which is still read.
  ReplyReader at_bound;  // the chunk's own object is the first level
  EXPECT_TRUE(at_bound.read(R"({"usage":{"a":)" + arrays(kMaxReplyNesting - 2) + "}}").empty());
  EXPECT_FALSE(at_bound.failed());

  EXPECT_EQ(argument_text(arrays(deep)), arrays(deep));
  // The outer brackets and 127 pairs make 128 levels; this is read as JSON, and so the spaces go.
  EXPECT_EQ(argument_text("[ " + arrays(kMaxReplyNesting - 1) + " ]"), arrays(kMaxReplyNesting));
  EXPECT_TRUE(parse_reply_json(R"({"s":"[[[[ not nesting"})").is_object());
}

}  // namespace
}  // namespace qel::agent::detail
