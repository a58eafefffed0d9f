// Chatting through the real qel-tarvel-headless program with a local model on the stand-in
// llama-server: a reply streams in order and is kept in the thread, a reply stops on request, and
// a thread that fills the context is summarised into a sub-thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "src/tests/model_program_fixture.h"
#include "testing/model_fixtures.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChatProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    prepare_stand_in_model();
  }
  // Loads "tiny" with a 4000-token window, the stand-in server answering with `replies`.
  void start_with_model(const Json& replies) { ModelProgramFixture::start_with_model(replies, 4000); }
  // The text of the reply parts among `events`, in order.
  static std::string reply_text(const std::vector<Json>& events) {
    std::string text;
    for (const auto& e : events) {
      if (e.value("role", "") == "assistant" && e["content"].value("type", "") == "text") {
        text += e["content"].value("content", "");
      }
    }
    return text;
  }
  static Json message(const std::string& role, const std::string& text) {
    return Json{{"role", role}, {"content", {{{"type", "text"}, {"content", text}}}}};
  }
};

TEST_F(ChatProgram, ReplyStreamsInOrderIsKeptInTheThreadAndStopsOnRequest) {
  start_with_model(Json::array({{{"content", "Hello there, how can I help you today?"}, {"chunk_size", 5}},
                                {{"content", "This reply goes on and on and on and on and on and on."},
                                 {"chunk_size", 4},
                                 {"stall_after_events", 2}}}));
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();

  ASSERT_EQ(call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hi"},
                                         {"streamEventChannel", "main"}}),
            kDone)
      << log();
  const std::vector<Json> events = program_->events("onMessageToken:main");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(reply_text(events), "Hello there, how can I help you today?");
  EXPECT_EQ(events.back(), (Json{{"role", "done"}}));
  ASSERT_EQ(chat_requests().size(), 1u);
  EXPECT_EQ(chat_requests()[0]["messages"].back(), (Json{{"role", "user"}, {"content", "Hi"}}));
  // The turn's agent was built with an entry in the log store naming its options.
  Json logs = call("get_logs");
  ASSERT_TRUE(logs.is_string()) << logs.dump();
  std::smatch built;
  const std::string log_text = logs.get<std::string>();
  ASSERT_TRUE(std::regex_search(log_text, built, std::regex(R"(\] build_agent\n  Metadata: (.*)\n)"))) << log_text;
  Json metadata = Json::parse(built[1].str());
  EXPECT_TRUE(metadata["with_toolcalling"].is_boolean()) << metadata.dump();
  EXPECT_EQ(metadata["extra_options"]["tokenWindow"], 4000) << metadata.dump();

  // The interface keeps the turn by saving the thread with both messages.
  thread["messages"] = Json::array({message("user", "Hi"), message("assistant", reply_text(events))});
  ASSERT_EQ(call("update_thread", {{"thread", thread}}), Json()) << log();
  Json stored = call("get_full_thread_object", {{"threadId", thread["id"]}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  ASSERT_EQ(stored["messages"].size(), 2u);
  EXPECT_EQ(stored["messages"][1]["content"][0]["content"], "Hello there, how can I help you today?");

  // A reply that stalls ends as soon as generation is stopped; the turn still ends with done.
  const int streaming = program_->send(
      "stream_chat_command", {{"modelId", "tiny"}, {"thread", stored}, {"prompt", "Go on"}, {"streamEventChannel", "long"}});
  ASSERT_FALSE(program_->wait_for_events("onMessageToken:long", 1).empty()) << log();
  EXPECT_EQ(call("stop_generation", {{"modelId", "tiny"}}), kDone);
  EXPECT_EQ(value_of(program_->answer(streaming, 30s)), kDone) << log();
  const std::vector<Json> stopped = program_->events("onMessageToken:long");
  EXPECT_EQ(stopped.back(), (Json{{"role", "done"}}));
  EXPECT_LT(reply_text(stopped).size(), std::string("This reply goes on and on and on and on and on and on.").size());
  EXPECT_TRUE(program_->events("onMessageToken").empty());

  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A thread whose model settings hold an option of the wrong type: the chat answers which option.
TEST_F(ChatProgram, AnOptionOfTheWrongTypeIsNamed) {
  start_with_model(Json::array({{{"content", "Fine."}}}));
  struct Case {
    Json settings;
    std::string named;
  };
  const Case cases[] = {
      {{{"allowThinking", "yes"}}, "`allowThinking`: invalid type: string \"yes\", expected a boolean"},
      {{{"tokenWindow", 32768.5}}, "`tokenWindow`: invalid type: floating point `32768.5`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    Json thread = call("new_thread");
    thread["modelSettings"] = c.settings;
    const Json answer = call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hi"}});
    ASSERT_TRUE(answer.contains("rejected")) << answer;
    EXPECT_EQ(answer["rejected"].value("error", ""), "invalid_model_settings") << answer;
    const std::string message = answer["rejected"].value("message", "");
    EXPECT_EQ(message.rfind("The model settings hold an option that cannot be read: " + c.named, 0), 0u) << message;
  }
  // The same thread with the option readable chats.
  Json thread = call("new_thread");
  thread["modelSettings"] = {{"allowThinking", false}};
  EXPECT_EQ(call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hi"}}), kDone) << log();
}

// A /tokenize reply that repeats "tokens", or a token's "id" or "piece", fails the count of the
// thread's tokens, and with it the chat.
TEST_F(ChatProgram, ATokenizeReplyThatRepeatsAKeyFails) {
  struct Case {
    std::string reply;
    std::string says;
  };
  const Case cases[] = {
      {R"({"tokens": [1, 2], "tokens": [3]})", "duplicate field `tokens`"},
      {R"({"tokens": [{"id": 1, "id": 2, "piece": "a"}]})", "data did not match any variant of untagged enum TokenOutput"},
      {R"({"tokens": [{"id": 1, "piece": "a", "piece": "b"}]})",
       "data did not match any variant of untagged enum TokenOutput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    start_with_script(Json{{"replies", Json::array({{{"content", "Fine."}}})}, {"tokenize_reply_text", c.reply}},
                      {{"tokenWindow", 4000}});
    Json thread = call("new_thread");
    thread["messages"] = Json::array({message("user", "earlier words"), message("assistant", "a reply")});
    const Json answer = call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hi"}});
    ASSERT_TRUE(answer.contains("rejected")) << answer << log();
    EXPECT_NE(answer.dump().find(c.says), std::string::npos) << answer;
    EXPECT_EQ(program_->finish(), std::optional<int>(0));
  }
}

// The turn's DEBUG line names the whole thread it answers (its id, title and messages), not only its
// title.
TEST_F(ChatProgram, TheTurnsDebugLineShowsTheThread) {
  ModelProgramFixture::start_with_model(Json::array({{{"content", "Fine."}}}), 4000,
                                        {{"QEL_LOG", "ponterra_lib::commands::stream_chat_command=debug"}});
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  thread["title"] = "Plans";
  thread["messages"] = Json::array({message("user", "earlier words")});
  ASSERT_EQ(call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hi"}}), kDone) << log();
  const std::string logged = program_->log_text();
  const size_t at = logged.find("Model loaded, ready to generate based on past: ");
  ASSERT_NE(at, std::string::npos) << logged;
  const std::string line = logged.substr(at, logged.find(" language detected: ", at) - at);
  for (const std::string& part : {thread["id"].get<std::string>(), std::string("Plans"), std::string("earlier words")}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
}

TEST_F(ChatProgram, AThreadThatFillsTheContextIsSummarisedIntoASubThread) {
  const std::string summary = "### 1. CORE OBJECTIVE\nPlan a trip to Rotterdam";
  start_with_model(Json::array({{{"content", summary}}}));
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();

  // Six short messages, then four long ones: 3200 words of a 4000-token window.
  std::ostringstream long_text;
  for (int i = 0; i < 800; ++i) long_text << "word ";
  Json messages = Json::array();
  for (int i = 0; i < 6; ++i) messages.push_back(message(i % 2 ? "assistant" : "user", "short message " + std::to_string(i)));
  for (int i = 0; i < 4; ++i) messages.push_back(message(i % 2 ? "assistant" : "user", long_text.str()));
  thread["messages"] = messages;
  ASSERT_EQ(call("update_thread", {{"thread", thread}}), Json()) << log();

  EXPECT_EQ(call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "And then?"}}),
            (Json{{"status", "summarization_started"}}));
  const std::vector<Json> needed = program_->events("onContextSummarizationNeeded");
  ASSERT_EQ(needed.size(), 1u);
  const std::string id = thread["id"].get<std::string>();
  const std::string key = id.substr(id.find(':') + 1);  // the record key, with or without the table
  EXPECT_EQ(needed[0]["threadId"], key);
  EXPECT_EQ(needed[0]["currentMessageCount"], 10);
  EXPECT_EQ(needed[0]["maxContext"], 4000);
  EXPECT_TRUE(chat_requests().empty());

  Json result = call("create_summarized_subthread", {{"modelId", "tiny"}, {"parentThreadId", thread["id"]}});
  ASSERT_TRUE(result.is_object() && result.value("wasSummarized", false)) << result.dump() << log();
  EXPECT_EQ(result["originalMessageCount"], 10);
  EXPECT_EQ(result["summarizedMessageCount"], 6);
  EXPECT_EQ(result["summaryText"], summary);

  // The model was asked once, with the six older messages as the conversation to condense.
  const std::vector<Json> requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string prompt = requests[0]["messages"].back()["content"].get<std::string>();
  EXPECT_NE(prompt.find("User: short message 0\n\nAssistant: short message 1"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("word word"), std::string::npos);

  Json sub = call("get_full_thread_object", {{"threadId", result["subthreadId"]}});
  ASSERT_TRUE(sub.is_object()) << sub.dump();
  EXPECT_EQ(sub["title"], "Summary (6 \u2192 4)");
  EXPECT_TRUE(sub["parentThreadId"].get<std::string>().ends_with(key)) << sub["parentThreadId"];
  ASSERT_EQ(sub["messages"].size(), 6u);
  EXPECT_EQ(sub["messages"][0]["content"][0]["content"],
            "Previous conversation summary:\n" + summary + "\n\n---\nRecent messages follow:");
  EXPECT_EQ(sub["messages"][1]["role"], "assistant");
  EXPECT_EQ(sub["messages"][5]["content"][0]["content"], long_text.str());
  // The parent is left as it was.
  EXPECT_EQ(call("get_full_thread_object", {{"threadId", thread["id"]}})["messages"].size(), 10u);

  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
