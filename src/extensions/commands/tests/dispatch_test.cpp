// The built-in tools run for extensions: the argument readers and their snake_case fallbacks, each
// command's result and error texts, the conversation streamed last, rows hidden from the document
// list, and the mcp_invoke_tool mapping.
#include "src/extensions/commands/dispatch.h"

#include <gtest/gtest.h>

#include <string>

#include "src/model_engine/rig_tools/current_conversation.h"
#include "src/model_engine/rig_tools/tests/allowed_hosts.h"
#include "src/model_engine/rig_tools/tests/document_store_fixture.h"
#include "testing/fake_web_server.h"

namespace qel::extensions::commands::dispatch {
namespace {

using json::Value;

// The result as JSON text, or "error: " and the error text.
std::string run(std::string_view command, const Value& args, const BuiltinToolCaller& caller = {}) {
  ::testing::internal::CaptureStdout();
  // Standard output is captured around the call and thrown away, so what a tool prints stays out
  // of the test output. GoogleTest allows one stdout capture at a time, so don't call this helper
  // while another capture is open.
  auto r = run_builtin_tool_command(command, args, caller);
  (void)::testing::internal::GetCapturedStdout();
  // A string result is dumped with its JSON quotes, so it can't be mistaken for the unquoted
  // "error: " form.
  return r.ok() ? json::dump(*r) : "error: " + r.error().message;
}

// The parse result is unwrapped without a check, so pass well-formed JSON.
Value parse(const std::string& text) { return json::parse(text).value(); }

TEST(ExtensionToolArguments, Readers) {
  const Value args = parse(R"({"s":"","t":" x ","n":7,"big":256,"neg":-1,"f":5.0,"ds":"+007","dd":"255","dx":"256",)"
                           R"("dsp":" 7","fs":"-1.5e3","inf":"-Infinity","nan":"NaN","dot":".5","end":"5.","bad":"1e",)"
                           R"("hex":"0x10","ws":" 1","l":["  a ","",5,"b","\u3000"],"o":{}})");
  EXPECT_EQ(arg_string(args, "s"), "");
  EXPECT_EQ(arg_string(args, "t"), " x ");
  EXPECT_EQ(arg_string(args, "n"), std::nullopt);
  EXPECT_EQ(arg_string(args, "missing"), std::nullopt);

  // A JSON number must be an integer from 0 to 255: 256, -1 and even 5.0 are refused. A string may
  // carry a plus sign and leading zeros, so "+007" gives 7, but a leading space makes it
  // unreadable.
  const std::pair<const char*, std::optional<uint8_t>> u8_cases[] = {
      {"n", 7}, {"big", std::nullopt}, {"neg", std::nullopt}, {"f", std::nullopt}, {"ds", 7},
      {"dd", 255}, {"dx", std::nullopt}, {"dsp", std::nullopt}, {"s", std::nullopt}, {"l", std::nullopt}};
  for (const auto& [key, expected] : u8_cases) EXPECT_EQ(arg_u8(args, key), expected) << key;

  // Unlike the u8 reader, this one takes integers, floats and numeric strings, including
  // "-Infinity", "NaN" and a bare leading or trailing dot.
  EXPECT_EQ(arg_f64(args, "n"), 7.0);
  EXPECT_EQ(arg_f64(args, "f"), 5.0);
  EXPECT_EQ(arg_f64(args, "fs"), -1500.0);
  EXPECT_EQ(arg_f64(args, "dot"), 0.5);
  EXPECT_EQ(arg_f64(args, "end"), 5.0);
  EXPECT_EQ(arg_f64(args, "inf"), -HUGE_VAL);
  // NaN is unequal to itself, so EXPECT_EQ can't test it. The fallback of 0 makes a missing value
  // fail the check.
  EXPECT_TRUE(std::isnan(arg_f64(args, "nan").value_or(0)));
  for (const char* key : {"bad", "hex", "ws", "s", "o", "l"}) EXPECT_EQ(arg_f64(args, key), std::nullopt) << key;

  // Each string is trimmed, and entries that are empty afterwards or aren't strings are dropped.
  // Of the five entries, "  a " and "b" remain; the ideographic space counts as blank.
  EXPECT_EQ(arg_string_list(args, "l"), (std::vector<std::string>{"a", "b"}));
  // An empty list is still a value, distinct from the nullopt given for something that is no list.
  // The document name fallback depends on this difference.
  EXPECT_EQ(arg_string_list(parse(R"({"l":[]})"), "l"), std::vector<std::string>{});
  EXPECT_EQ(arg_string_list(args, "o"), std::nullopt);
  // A value that is no object holds no key.
  for (const char* other : {"[1,2]", "\"text\"", "null"}) EXPECT_EQ(arg_string(parse(other), "s"), std::nullopt);
}

TEST(ExtensionToolArguments, SnakeCaseFallbacks) {
  // The fallback gets the camelCase reading and consults the snake_case key just when that reading
  // is nullopt. An empty string counts as given, so "b" isn't used.
  EXPECT_EQ(fallback_document_name(arg_string(parse(R"({"documentName":"","document_name":"b"})"), "documentName"),
                                   parse(R"({"documentName":"","document_name":"b"})")),
            "");
  // Each camelCase value here has the wrong type, which reads as nullopt, just like an absent key,
  // so the second spelling is taken.
  const Value typed = parse(R"({"documentName":5,"document_name":"b","url":7,"website":"w","documentNames":"x",)"
                            R"("document_names":["n"],"chunkRange":null,"chunk_range":"1-2","target_extension_id":"t"})");
  EXPECT_EQ(fallback_document_name(arg_string(typed, "documentName"), typed), "b");
  EXPECT_EQ(fallback_website(arg_string(typed, "url"), typed), "w");
  EXPECT_EQ(fallback_document_names(arg_string_list(typed, "documentNames"), typed), std::vector<std::string>{"n"});
  EXPECT_EQ(fallback_chunk_range(arg_string(typed, "chunkRange"), typed), "1-2");
  EXPECT_EQ(fallback_target_extension_id(arg_string(typed, "targetExtensionId"), typed), "t");
  const Value empty_list = parse(R"({"documentNames":[],"document_names":["n"]})");
  EXPECT_EQ(fallback_document_names(arg_string_list(empty_list, "documentNames"), empty_list), std::vector<std::string>{});
}

TEST(ExtensionTools, CalculatorAndUnsupportedNames) {
  // Missing operands count as 0 and a missing operation adds, so no arguments at all give 0 + 0.
  EXPECT_EQ(run("calculator", Value::object()), "0.0");
  EXPECT_EQ(run("calculator", parse(R"({"x":"2","y":"3"})")), "5.0");
  // The string is read as infinity, which JSON can't write as a number, so the dump shows null.
  EXPECT_EQ(run("calculator", parse(R"({"x":"inf"})")), "null");
  // Operation names ignore case, while the command name itself must match exactly, as the
  // "Calculator" case below shows.
  EXPECT_EQ(run("calculator", parse(R"({"x":9,"operation":"SQRT"})")), "3.0");
  EXPECT_EQ(run("calculator", parse(R"({"x":2,"y":0,"operation":"divide"})")), "error: calculator tool error: Division by zero");
  EXPECT_EQ(run("calculator", parse(R"({"operation":"bogus"})")), "error: calculator tool error: Unknown operation: bogus");
  // An array holds no keys, so its numbers are ignored and the defaults apply.
  EXPECT_EQ(run("calculator", parse("[2,3]")), "0.0");
  EXPECT_EQ(run("Calculator", Value::object()), "error: unsupported built-in tool command: Calculator");
  EXPECT_EQ(run("calculator ", Value::object()), "error: unsupported built-in tool command: calculator ");
  EXPECT_EQ(run("mcp_invoke_tool", Value::object()), "error: unsupported built-in tool command: mcp_invoke_tool");

  ::testing::internal::CaptureStdout();
  // These calls bypass the run helper, so one capture covers all four. When both objects are
  // present, "arguments" wins over "args": 2 + 3 gives 5, and the 10 is ignored.
  auto mcp = run_mcp_builtin_tool("calculator", parse(R"({"arguments":{"x":2,"y":3},"args":{"x":10}})"));
  auto args_only = run_mcp_builtin_tool("calculator", parse(R"({"args":{"x":10,"y":1}})"));
  // Operands beside the wrapper objects aren't read, so x stays at its default and the sum is 0
  // instead of 10.
  auto neither = run_mcp_builtin_tool("calculator", parse(R"({"x":10})"));
  auto other_case = run_mcp_builtin_tool("CALCULATOR", parse(R"({"arguments":{}})"));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(mcp.value(), Value(5.0));
  EXPECT_EQ(args_only.value(), Value(11.0));
  EXPECT_EQ(neither.value(), Value(0.0));
  EXPECT_EQ(other_case.error().message, "unsupported built-in tool command: CALCULATOR");
}

// Runs the web commands against a local server. The two environment variables direct searches to
// it, and page addresses are built from its own URL.
class ExtensionWebTools : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qel::testing::FakeWebServer::start();
    ASSERT_TRUE(started.ok());
    site_ = std::move(*started);
    ::setenv("QEL_WEB_SEARCH_HTML_ORIGIN", site_->origin().c_str(), 1);
    ::setenv("QEL_WEB_SEARCH_ANSWER_ORIGIN", site_->origin().c_str(), 1);
  }
  // The variables belong to the whole process, so they are cleared here; otherwise later tests
  // would inherit the address of a server that is gone.
  void TearDown() override {
    ::unsetenv("QEL_WEB_SEARCH_HTML_ORIGIN");
    ::unsetenv("QEL_WEB_SEARCH_ANSWER_ORIGIN");
  }
  // Being a member, it exists before SetUp starts the server and outlives it, since members are
  // destroyed in reverse order.
  model_engine::rig_tools::test::AllowedHosts allowed_{"127.0.0.1"};
  std::unique_ptr<qel::testing::FakeWebServer> site_;
};

TEST_F(ExtensionWebTools, SearchAndPageCommands) {
  site_->set_page("/html/", {.body = qel::testing::web_search_results_page({{"A \"quoted\" title", "https://a.example/"}})});
  EXPECT_EQ(run("web_search", parse(R"({"query":"q"})")), R"([["A \"quoted\" title","https://a.example/"]])");
  // A query of the wrong type gives the same error as a missing one, and there is no shorter alias
  // such as "q".
  EXPECT_EQ(run("web_search", parse(R"({"query":5})")), "error: web_search requires query");
  EXPECT_EQ(run("web_search", parse(R"({"q":"x"})")), "error: web_search requires query");
  // Both origins point at this server, so both pages have to fail for the search to report an
  // error.
  site_->set_page("/html/", {.status = 500});
  site_->set_page("/", {.status = 404});
  EXPECT_EQ(run("web_search", parse(R"({"query":""})")), "error: web_search tool error: API request failed");
  // An empty query passes the argument check and is really sent, so the failure above comes from
  // the server's answers.
  EXPECT_EQ(site_->targets("/html/").back(), "/html/?q=");

  site_->set_page("/page", {.body = "<h1>Title</h1>"});
  EXPECT_EQ(run("extract_webpage_text", Value{{"website", site_->url("/page")}}), "\"# Title\\n\"");
  // A url that isn't a string counts as absent and website takes its place. In the next case the
  // usable url wins, and the ftp address is not tried.
  EXPECT_EQ(run("extract_webpage_text", Value{{"url", 7}, {"website", site_->url("/page")}}), "\"# Title\\n\"");
  EXPECT_EQ(run("extract_webpage_text", Value{{"url", site_->url("/page")}, {"website", "ftp://x/"}}), "\"# Title\\n\"");
  EXPECT_EQ(run("extract_webpage_text", Value::object()), "error: extract_webpage_text requires url");
  EXPECT_EQ(run("extract_webpage_text", Value{{"url", "ftp://x/"}}),
            "error: extract_webpage_text tool error: URL must use HTTP or HTTPS scheme");
  EXPECT_EQ(run("browse_and_extract", parse(R"({"website":null})")), "error: browse_and_extract requires url");
  EXPECT_EQ(run("browse_and_extract", Value{{"url", "about:blank"}}), "error: browse_and_extract tool error: Invalid URL");
}

class ExtensionDocumentTools : public model_engine::rig_tools::test::DocumentStoreTest {
 protected:
  // turn_ belongs to the base fixture, so the base SetUp runs first. Recording it gives the
  // document commands a current conversation, since their arguments name no thread.
  void SetUp() override {
    DocumentStoreTest::SetUp();
    model_engine::rig_tools::record_streamed_conversation(turn_);
  }
};

TEST_F(ExtensionDocumentTools, ConversationDocumentsAndReadRanges) {
  // The conversation is recorded, but its thread isn't stored until add_thread below, so both
  // commands fail at the thread lookup.
  EXPECT_EQ(run("documents_in_conversation", Value::object()), "error: documents_in_conversation tool error: Thread not found");
  EXPECT_EQ(run("read_document", Value{{"documentName", "a"}}), "error: read_document tool error: Thread not found");
  add_thread("t1", {"ten.md", "four.md"});
  for (uint32_t i = 0; i < 10; ++i) add_chunk({"ten.md", i, "t" + std::to_string(i), 0.5f});
  for (uint32_t i = 0; i < 4; ++i) add_chunk({"four.md", i, "f" + std::to_string(i), 0.5f});
  EXPECT_EQ(run("documents_in_conversation", parse("[1]")), R"([{"name":"ten.md"},{"name":"four.md"}])");

  // The range is a start and a length, not a start and an end: "2-3" reads three chunks from 2,
  // giving 2, 3 and 4.
  EXPECT_EQ(run("read_document", Value{{"documentName", "ten.md"}, {"chunkRange", "2-3"}}),
            R"([{"content":"t2","file_name":"ten.md","seq":2},{"content":"t3","file_name":"ten.md","seq":3},)"
            R"({"content":"t4","file_name":"ten.md","seq":4}])");
  // Error text isn't JSON, so this helper suits calls that are expected to succeed.
  auto count = [&](const Value& args) { return json::parse(run("read_document", args)).value().size(); };
  // A length past the end is cut to the chunks that exist, and a start past the end, as in "7-2"
  // on four chunks, gives an empty list instead of an error.
  EXPECT_EQ(count(Value{{"document_name", "four.md"}, {"chunk_range", "0-9"}}), 4u);
  EXPECT_EQ(count(Value{{"documentName", "four.md"}, {"chunkRange", "7-2"}}), 0u);
  // 1 + 4294967295 would wrap to 0 in 32 bits. The nine chunks from 1 to 9 show that the end of
  // the range doesn't wrap.
  EXPECT_EQ(count(Value{{"documentName", "ten.md"}, {"chunkRange", "1-4294967295"}}), 9u);
  // The camelCase name wins: four chunks come back, not the ten of the other document. With no
  // range the whole document is read, and the log records the range as null.
  EXPECT_EQ(count(Value{{"documentName", "four.md"}, {"document_name", "ten.md"}}), 4u);
  EXPECT_EQ(last_log("read_document")["chunk_range"], nullptr);
  // Ranges aren't trimmed; a space on either side of the dash's numbers fails with an error that
  // names the bad part.
  EXPECT_EQ(run("read_document", Value{{"documentName", "ten.md"}, {"chunkRange", " 1-2"}}),
            "error: read_document tool error: Invalid start value in chunk_range");
  EXPECT_EQ(run("read_document", Value{{"documentName", "ten.md"}, {"chunkRange", "1-2 "}}),
            "error: read_document tool error: Invalid length value in chunk_range");
  EXPECT_EQ(run("read_document", Value{{"documentName", "ten.md"}, {"chunkRange", "0-9-1"}}),
            "error: read_document tool error: Invalid chunk_range format. Use 'start-len' format (e.g., '0-9')");
  EXPECT_EQ(run("read_document", Value{{"documentName", "TEN.md"}}),
            "error: read_document tool error: Document 'TEN.md' not found in current conversation. Available "
            "documents: [\"ten.md\", \"four.md\"]");
  EXPECT_EQ(run("read_document", Value{{"chunkRange", "1-2"}}), "error: read_document requires documentName");

  // The conversation streamed last decides, thread and store together.
  add_thread("t2", {});
  model_engine::rig_tools::record_streamed_conversation({"t2", vectors_, embedder_});
  EXPECT_EQ(run("documents_in_conversation", Value::object()), "[]");
  // The thread is the first one again but the store is a fresh, unfilled one. The error shows that
  // the store comes from the latest record and isn't kept from the earlier one.
  model_engine::rig_tools::record_streamed_conversation({"t1", std::make_shared<app::VectorDbState>()});
  EXPECT_EQ(run("read_document", Value{{"documentName", "ten.md"}}),
            "error: read_document tool error: VectorDB not initialized");
}

TEST_F(ExtensionDocumentTools, SearchArgumentsAndHiddenRows) {
  add_thread("t1", {"a.pdf"});
  // Scores fall by 0.1 from 0.9 for a0 to about 0.2 for a7, so the expected order and cut-offs
  // below follow from them.
  for (uint32_t i = 0; i < 8; ++i) add_chunk({"a.pdf", i, "a" + std::to_string(i), 0.9f - 0.1f * i});
  add_chunk({"outside.pdf", 0, "outside", 0.5f});
  // The last two values are the extension that stored the row and whether it is hidden from the
  // document list.
  add_chunk({"shared.md", 0, "hidden of ext.a", 0.7f, "ext.a", true});
  add_chunk({"shared.md", 1, "listed of ext.b", 0.6f, "ext.b", false});
  add_chunk({"shared.md", 2, "hidden of ext.b", 0.4f, "ext.b", true});
  // Returns the contents in result order, or a single element holding the error text.
  auto kept = [&](const Value& args, const BuiltinToolCaller& caller = {}) {
    auto r = run_builtin_tool_command("search_documents", args, caller);
    if (!r.ok()) return std::vector<std::string>{"error: " + r.error().message};
    std::vector<std::string> out;
    for (const auto& hit : *r) out.push_back(hit["content"].get<std::string>());
    return out;
  };
  // An error also counts as one element here, so a size of 1 doesn't prove a hit.
  auto n = [&](const Value& args) { return kept(args).size(); };
  EXPECT_EQ(n(Value{{"query", "q"}}), 5u);
  // 300 doesn't fit the u8 reader and 3.0 isn't an integer, so both fall back to the default of 5
  // without an error. A 0 is valid and returns nothing.
  EXPECT_EQ(n(Value{{"query", "q"}, {"maxChunks", 300}}), 5u);
  EXPECT_EQ(n(Value{{"query", "q"}, {"maxChunks", 3.0}}), 5u);
  EXPECT_EQ(n(Value{{"query", "q"}, {"maxChunks", "3"}}), 3u);
  EXPECT_EQ(n(Value{{"query", "q"}, {"maxChunks", 0}}), 0u);
  EXPECT_EQ(n(Value{{"query", "q"}, {"maxChunks", 2}, {"max_chunks", 9}}), 2u);
  EXPECT_EQ(n(Value{{"query", "q"}, {"max_chunks", 7}}), 7u);
  EXPECT_EQ(kept(Value{{"maxChunks", 2}}), std::vector<std::string>{"error: search_documents requires query"});

  auto r = run_builtin_tool_command("search_documents", Value{{"query", "q"}, {"maxChunks", 1}});
  // The score is a float widened to double, so 0.9f prints as 0.8999999761581421.
  EXPECT_EQ(json::dump(*r), R"([{"content":"a0","file_name":"a.pdf","seq":0,"similarity":0.8999999761581421}])");

  // An empty list is a choice of no documents and doesn't fall back to those of the conversation.
  EXPECT_EQ(n(Value{{"query", "q"}, {"documentNames", Value::array()}}), 0u);
  EXPECT_EQ(last_log("search_documents"),
            (nlohmann::json{{"source", "get_document_names"}, {"document_names", nlohmann::json::array()}, {"n_results", 0}}));
  // The names are trimmed and the unusable ones dropped. A document named outright is searched
  // even though the thread doesn't list it.
  EXPECT_EQ(kept(Value{{"query", "q"}, {"documentNames", parse(R"(["  outside.pdf ","",5])")}}),
            std::vector<std::string>{"outside"});
  // The log holds a digest of the name plus its extension instead of the name itself.
  EXPECT_EQ(last_log("search_documents")["document_names"],
            (nlohmann::json{app::log_buffer::short_digest("outside.pdf") + ".pdf"}));

  // Rows hidden from the document list reach only the extension that stored them.
  const Value shared{{"query", "q"}, {"document_names", {"shared.md"}}};
  // ext.a gets its own hidden row and the listed row of ext.b, but not the hidden one of ext.b.
  EXPECT_EQ(kept(shared, {.extension_id = "ext.a"}), (std::vector<std::string>{"hidden of ext.a", "listed of ext.b"}));
  EXPECT_EQ(kept(shared, {.extension_id = "ext.b"}), (std::vector<std::string>{"listed of ext.b", "hidden of ext.b"}));
  EXPECT_EQ(kept(shared), std::vector<std::string>{"listed of ext.b"});
  // The count is taken after hidden rows are removed: one of the three stored rows is left for a
  // caller without an extension id.
  EXPECT_EQ(last_log("search_documents")["n_results"], 1);

  // Without an embedder of its own the caller gets the one the conversation recorded.
  model_engine::rig_tools::record_streamed_conversation({"t1", vectors_});
  EXPECT_EQ(kept(Value{{"query", "q"}}),
            std::vector<std::string>{"error: search_documents tool error: retrieve_documents error: the text embedding "
                                     "model is not in " + (dir_ / "model").string() + " (no refs/main)"});
  // The single element is the error text from the check above, not a hit.
  EXPECT_EQ(n(Value{{"query", "q"}}), 1u);
  // An embedder passed by the caller is enough for the search, although the recorded conversation
  // has none.
  EXPECT_EQ(kept(Value{{"query", "q"}, {"maxChunks", 1}}, {.embedder = embedder_}), std::vector<std::string>{"a0"});
}

}  // namespace
}  // namespace qel::extensions::commands::dispatch
