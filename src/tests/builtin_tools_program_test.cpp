// The built-in tools in a chat through the real qel-tarvel-headless program: the stand-in
// llama-server asks for tool calls, the program runs them (a loopback search service and site,
// the real chromium, the stored thread's files) and the next model request carries every result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "src/tests/model_program_fixture.h"
#include "testing/fake_web_server.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

class BuiltinToolsProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    prepare_stand_in_model();
    auto started = qel::testing::FakeWebServer::start();
    ASSERT_TRUE(started.ok());
    site_ = std::move(*started);
    // Short: the browser's singleton socket lies in the temporary folder.
    tmp_ = fs::path("/tmp") / ("qbt-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ / "tmp");
    // The program keeps the browser's sandbox; as root the test browser runs without it.
    std::ofstream(tmp_ / "chrome") << "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox \"$@\"\n";
    fs::permissions(tmp_ / "chrome", fs::perms::owner_all);
  }
  void TearDown() override {
    ModelProgramFixture::TearDown();
    site_.reset();
    fs::remove_all(tmp_);
  }
  static Json call_of(const std::string& id, const std::string& name, const Json& arguments) {
    return Json{{"id", id}, {"name", name}, {"arguments", arguments.dump()}};
  }
  // The tool results a chat request carries, by call id: text as it is, other content as JSON.
  static std::map<std::string, std::string> tool_results(const Json& request) {
    std::map<std::string, std::string> results;
    for (const auto& m : request["messages"]) {
      if (m.value("role", "") != "tool") continue;
      const Json& content = m["content"];
      results[m.value("tool_call_id", "")] = content.is_string() ? content.get<std::string>() : content.dump();
    }
    return results;
  }

  std::unique_ptr<qel::testing::FakeWebServer> site_;
  fs::path tmp_;
};

TEST_F(BuiltinToolsProgram, AChatTurnRunsTheToolsAndTheNextRequestCarriesTheirResults) {
  site_->set_page("/html/", {.body = qel::testing::web_search_results_page({{"Example result", "https://result.example/"}})});
  site_->set_page("/plain", {.body = "<h1>Plain page</h1><p>Plain text</p>"});
  site_->set_page("/script", {.body = "<h1>Static heading</h1><p id=\"x\">placeholder</p>"
                                      "<script>document.getElementById('x').textContent = 'written by a script';</script>"});
  const Json calls = Json::array({call_of("call_0", "calculator", {{"x", 2}, {"y", 3}, {"operation", "add"}}),
                                  call_of("call_1", "web_search", {{"query", "tools test"}}),
                                  call_of("call_2", "extract_webpage_text", {{"url", site_->url("/plain")}}),
                                  call_of("call_3", "browse_and_extract", {{"url", site_->url("/script")}}),
                                  call_of("call_4", "documents_in_conversation", Json::object()),
                                  call_of("call_5", "read_document", {{"document_name", "notes.md"}})});
  // Tools need a token window of at least 32768.
  start_with_model(Json::array({{{"tool_calls", calls}}, {{"content", "All done"}}}), 32768,
                   {{"QEL_TOOLS_ALLOWED_HOSTS", "127.0.0.1"},
                    {"QEL_WEB_SEARCH_HTML_ORIGIN", site_->origin()},
                    {"QEL_WEB_SEARCH_ANSWER_ORIGIN", site_->origin()},
                    {"CHROME", (tmp_ / "chrome").string()},
                    {"TMPDIR", (tmp_ / "tmp").string()}});
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  thread["files"] = Json::array({"notes.md"});
  ASSERT_EQ(call("update_thread", {{"thread", thread}}), Json()) << log();

  // read_document is switched off for this chat.
  const Json enabled = Json::array(
      {"calculator", "web_search", "extract_webpage_text", "browse_and_extract", "documents_in_conversation"});
  ASSERT_EQ(call("stream_chat_command", {{"modelId", "tiny"},
                                         {"thread", thread},
                                         {"prompt", "Use the tools"},
                                         {"streamEventChannel", "main"},
                                         {"extraOptions", {{"accessibleBuiltinTools", enabled}}}}),
            kDone)
      << log();

  const std::vector<Json> requests = chat_requests();
  ASSERT_EQ(requests.size(), 2u) << log();
  std::vector<std::string> offered;
  for (const auto& tool : requests[0]["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"browse_and_extract", "calculator", "documents_in_conversation",
                                               "extract_webpage_text", "web_search"}));

  auto results = tool_results(requests[1]);
  EXPECT_EQ(results["call_0"], "5.0");
  EXPECT_EQ(results["call_1"], R"([["Example result","https://result.example/"]])");
  EXPECT_EQ(results["call_2"], R"("# Plain page\n\nPlain text\n")");
  EXPECT_EQ(results["call_3"], R"("# Static heading\n\nwritten by a script\n")");
  EXPECT_EQ(results["call_4"], R"([{"name":"notes.md"}])");
  EXPECT_EQ(results["call_5"], "Toolset error: ToolNotFoundError: read_document");
  EXPECT_EQ(site_->targets("/html/"), std::vector<std::string>{"/html/?q=tools%20test"});
  // The page-text tool's request carries no header of its own but the User-Agent.
  std::vector<std::map<std::string, std::string>> plain_heads;
  for (const auto& r : site_->requests()) {
    if (r.target == "/plain") plain_heads.push_back(r.headers);
  }
  ASSERT_EQ(plain_heads.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : plain_heads[0]) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent"}));
  EXPECT_EQ(plain_heads[0]["user-agent"],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
            "Safari/537.36");
  // The browser is gone with its profile.
  EXPECT_TRUE(fs::is_empty(tmp_ / "tmp"));
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The tool reads the model's argument text as it was sent: its own rules refuse a field given
// twice and blank text, and blanks around a valid object are fine.
TEST_F(BuiltinToolsProgram, AToolReadsTheModelsArgumentTextAsSent) {
  const Json calls = Json::array({
      {{"id", "call_0"}, {"name", "calculator"}, {"arguments", R"({"x":1,"x":2,"y":2,"operation":"add"})"}},
      {{"id", "call_1"}, {"name", "calculator"}, {"arguments", "  "}},
      {{"id", "call_2"}, {"name", "calculator"}, {"arguments", " {\"x\": 2, \"y\": 3, \"operation\": \"add\"}\n"}},
  });
  start_with_model(Json::array({{{"tool_calls", calls}}, {{"content", "All done"}}}), 32768);
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  ASSERT_EQ(call("stream_chat_command", {{"modelId", "tiny"},
                                         {"thread", thread},
                                         {"prompt", "Add"},
                                         {"extraOptions", {{"accessibleBuiltinTools", Json::array({"calculator"})}}}}),
            kDone)
      << log();
  const std::vector<Json> requests = chat_requests();
  ASSERT_EQ(requests.size(), 2u) << log();
  auto results = tool_results(requests[1]);
  EXPECT_EQ(results["call_0"], "Toolset error: ToolCallError: JsonError: duplicate field `x` at line 1 column 10");
  EXPECT_EQ(results["call_1"], "Toolset error: ToolCallError: JsonError: EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(results["call_2"], "5.0");
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Without an allow list the page tools refuse this machine's own addresses, and the model is told
// how to allow one.
TEST_F(BuiltinToolsProgram, ARefusedLoopbackTargetNamesTheAllowList) {
  site_->set_page("/plain", {.body = "<p>inside</p>"});
  const Json calls = Json::array({call_of("call_0", "extract_webpage_text", {{"url", site_->url("/plain")}}),
                                  call_of("call_1", "browse_and_extract", {{"url", site_->url("/plain")}})});
  start_with_model(Json::array({{{"tool_calls", calls}}, {{"content", "All done"}}}), 32768,
                   {{"QEL_TOOLS_ALLOWED_HOSTS", std::nullopt},
                    {"CHROME", (tmp_ / "chrome").string()},
                    {"TMPDIR", (tmp_ / "tmp").string()}});
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  ASSERT_EQ(call("stream_chat_command",
                 {{"modelId", "tiny"},
                  {"thread", thread},
                  {"prompt", "Read it"},
                  {"extraOptions",
                   {{"accessibleBuiltinTools", Json::array({"extract_webpage_text", "browse_and_extract"})}}}}),
            kDone)
      << log();
  const std::vector<Json> requests = chat_requests();
  ASSERT_EQ(requests.size(), 2u) << log();
  auto results = tool_results(requests[1]);
  const std::string advice =
      "connection to loopback address 127.0.0.1 refused; add 127.0.0.1 to QEL_TOOLS_ALLOWED_HOSTS (comma-separated) "
      "to allow it";
  EXPECT_NE(results["call_0"].find("HTTP request failed: " + advice), std::string::npos) << results["call_0"];
  EXPECT_NE(results["call_1"].find("Navigation failed: " + advice), std::string::npos) << results["call_1"];
  EXPECT_TRUE(site_->targets("/plain").empty());
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
