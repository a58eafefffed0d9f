// Summarised sub-threads through the headless shell: a real main database in a temporary folder
// and a model on the stand-in llama-server.
#include <gtest/gtest.h>

#include "common/codec.h"
#include "src/db/chat/thread_store.h"
#include "src/db/main_database.h"
#include "src/tests/stand_in_model_fixture.h"

namespace qel::app {
namespace {

using db::chat::Message;
using db::chat::StoredThreadData;
using shell::Json;

// The parent's record id; requests name it by the bare key "abc" or as "thread:abc".
const db::RecordId kParentId{"thread", "abc"};

// Builds a message with a single text part and the remaining members empty, so whole messages can
// be compared with ==.
Message text_message(std::string role, std::string text) {
  return Message{{db::chat::TextPart{std::move(text)}}, std::move(role), {}, {}, {}};
}

// `n` messages, alternating user and assistant; `long_tail` of them at the end with 800 tokens each
// (the stand-in's tokenizer counts each " w" as one token).
std::vector<Message> conversation(size_t n, size_t long_tail = 0) {
  // Built once and shared by the long messages: "Recent" plus 800 words, 801 tokens in all.
  std::string words;
  for (int i = 0; i < 800; ++i) words += " w";
  std::vector<Message> out;
  for (size_t i = 0; i < n; ++i) {
    // The index decides both role and length. With n = 10 and long_tail = 4, messages 0 to 5 are
    // short and 6 to 9 long; with long_tail = 0 the condition never holds.
    out.push_back(text_message(i % 2 ? "assistant" : "user",
                               i + long_tail >= n ? "Recent" + words : "Older message " + std::to_string(i)));
  }
  return out;
}

// Each test stores a parent thread straight into the database, sends the command through the
// shell, then checks the JSON answer, the stored threads and, where it matters, the requests the
// model received.
class CreateSummarizedSubthread : public testing::StandInModelFixture {
 protected:
  // The reply script is set before any test loads the model, and the database is opened before its
  // handle is copied and the state handed to the app.
  void manage_states() override {
    script(R"({"replies": [{"content": "Condensed."}]})");
    database_ = std::make_shared<DatabaseState>();
    **database_->write() = open_main_database(dir_ / "main_db").value();
    // A handle to the same database the app uses, so tests can write and read records without
    // going through a command.
    db_ = ***database_->read();
    app_->manage(database_);
    // 3600 tokens: summarising is due from 2700, and a conversation of up to 100 tokens fits the
    // summary budget (3600 - 3500).
    engine_->register_model("m", Json{{"tokenWindow", 3600}}, rig_);
  }

  // Keeps what was stored in parent_ as the expected side of later comparisons. A failing ASSERT
  // here leaves only this helper, not the calling test.
  void store_parent(std::vector<Message> messages) {
    parent_ = StoredThreadData::make_default();
    parent_.id = kParentId;
    parent_.title = "Trip planning";
    parent_.messages = std::move(messages);
    parent_.settings = {3, "Be brief."};
    parent_.model_settings = Json{{"allowThinking", false}};
    parent_.original_agent_id = db::RecordId{"agent", "a1"};
    ASSERT_TRUE(db::chat::create_thread_record(db_, kParentId, parent_).ok());
  }

  // This overload hides the base class's two-argument one, so the qualified name is needed to
  // reach it.
  std::string call_text(Json body) {
    return StandInModelFixture::call_text("create_summarized_subthread", std::move(body));
  }
  Json call(Json body) { return Json::parse(call_text(std::move(body))); }

  std::optional<StoredThreadData> thread(const std::string& key) {
    return db::chat::select_thread(db_, db::RecordId{"thread", key}).value();
  }
  // Counts the parent too, so 1 means that no sub-thread was written.
  size_t thread_count() { return db::chat::list_threads(db_, {}).value().size(); }

  std::shared_ptr<DatabaseState> database_;
  docdb::Database db_;
  StoredThreadData parent_;
};

TEST_F(CreateSummarizedSubthread, ShortThreadsAreAnsweredWithoutTheModel) {
  store_parent(conversation(5));
  // Compared as raw text, which also pins the field order and the explicit nulls that clients
  // receive.
  const std::string unsummarized =
      R"({"wasSummarized":false,"subthreadId":null,"originalMessageCount":5,"summarizedMessageCount":0,"summaryText":null})";
  // Three spellings of one id, with and without the table name and with spaces around it. The
  // unregistered model goes unnoticed because five messages are answered before the model is
  // looked up; Failures shows that six are not.
  for (const char* parent : {"abc", "thread:abc", " abc "}) {
    std::string answer = call_text(Json{{"modelId", "not-registered"}, {"parentThreadId", parent}});
    EXPECT_NE(answer.find(R"("value":)" + unsummarized), std::string::npos) << parent << ": " << answer;
  }
  EXPECT_EQ(call(Json{{"modelId", "m"}, {"parentThreadId", "thread:other"}})["error"], "parent thread not found");
  EXPECT_EQ(thread_count(), 1u);
  EXPECT_FALSE(rig_->is_loaded());
}

TEST_F(CreateSummarizedSubthread, LongThreadContinuesInASummarisedSubthread) {
  store_parent(conversation(10, 4));  // 4 x 801 tokens at the end: over the threshold of 2700
  // An explicit null for "force" is accepted, and the size of the thread alone makes the summary
  // due.
  Json answer = call(Json{{"modelId", "m"}, {"parentThreadId", "abc"}, {"workspaceId", "w1"}, {"force", nullptr}});
  const Json& value = answer["value"];
  ASSERT_TRUE(value.is_object()) << answer.dump();
  EXPECT_EQ(value["wasSummarized"], true);
  EXPECT_EQ(value["originalMessageCount"], 10);
  EXPECT_EQ(value["summarizedMessageCount"], 6);
  EXPECT_EQ(value["summaryText"], "Condensed.");
  const std::string key = value["subthreadId"].get<std::string>();
  EXPECT_EQ(key.size(), 16u);

  auto sub = thread(key);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->title, "Summary (6 \u2192 4)");
  // Two opening messages, the summary and its acknowledgement, then the 4 kept ones.
  ASSERT_EQ(sub->messages.size(), 6u);
  EXPECT_EQ(sub->messages[0],
            text_message("user", "Previous conversation summary:\nCondensed.\n\n---\nRecent messages follow:"));
  EXPECT_EQ(sub->messages[1],
            text_message("assistant", "I understand. I'll continue our conversation with this context in mind."));
  // Skipping those two, the rest must equal the parent's messages 6 to 9 unchanged.
  EXPECT_EQ(std::vector<Message>(sub->messages.begin() + 2, sub->messages.end()),
            std::vector<Message>(parent_.messages.begin() + 6, parent_.messages.end()));
  EXPECT_EQ(sub->parent_thread_id, kParentId);
  EXPECT_EQ(sub->workspace_id, (db::RecordId{"workspace", "w1"}));
  EXPECT_EQ(sub->original_agent_id, parent_.original_agent_id);
  EXPECT_EQ(sub->settings, parent_.settings);
  EXPECT_EQ(sub->model_settings, parent_.model_settings);
  // The parent itself must stay exactly as stored.
  EXPECT_EQ(thread("abc"), parent_);

  // One summary request, of the older messages only, with the window the model was loaded with
  // (no reload) and tools off.
  auto requests = requests_to("chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  // dump() escapes line breaks, so the text searched for below holds a backslash and an n instead
  // of real newlines.
  const std::string body = requests[0].dump();
  EXPECT_NE(body.find("Conversation to compress:\\nUser: Older message 0\\n\\nAssistant: Older message 1"),
            std::string::npos)
      << body;
  // Every long message begins with "Recent w", so its absence shows that none of the kept messages
  // was sent.
  EXPECT_EQ(body.find("Recent w"), std::string::npos);
  EXPECT_EQ(requests[0].value("tokenWindow", 0), 3600);
  EXPECT_EQ(requests[0].value("disableTools", false), true);
  EXPECT_EQ(requests[0].value("max_tokens", 0), 3000);  // the summary's length limit travels with it
  EXPECT_FALSE(requests[0].contains("tools"));
}

TEST_F(CreateSummarizedSubthread, ForcedSummaries) {
  store_parent(conversation(3));
  // Three short messages would otherwise be answered without a summary; "force" condenses all 3
  // and keeps none, which leaves only the two opening messages.
  Json value = call(Json{{"modelId", "m"}, {"parentThreadId", "abc"}, {"force", true}})["value"];
  EXPECT_EQ(value["wasSummarized"], true);
  EXPECT_EQ(value["summarizedMessageCount"], 3);
  auto sub = thread(value["subthreadId"].get<std::string>());
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->title, "Summary (3 \u2192 0)");
  EXPECT_EQ(sub->messages.size(), 2u);
  // The request named no workspace, so the sub-thread has none.
  EXPECT_FALSE(sub->workspace_id);

  // A parent without messages gets an empty sub-thread and no summary.
  ASSERT_TRUE(db::chat::create_thread_record(db_, db::RecordId{"thread", "empty"}, StoredThreadData::make_default()).ok());
  value = call(Json{{"modelId", "m"}, {"parentThreadId", "empty"}, {"force", true}})["value"];
  EXPECT_EQ(value["wasSummarized"], false);
  EXPECT_TRUE(value["summaryText"].is_null());
  // Unlike the unforced short thread, whose subthreadId is null, this one does get a record
  // although wasSummarized is false.
  sub = thread(value["subthreadId"].get<std::string>());
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->title, "Summary (0 \u2192 0)");
  EXPECT_TRUE(sub->messages.empty());
}

TEST_F(CreateSummarizedSubthread, ModelFailingDuringTheSummaryLeavesATruncationNotice) {
  store_parent(conversation(10, 4));
  // Loaded with another window: the summary request reloads the model, and that start fails.
  ASSERT_TRUE(rig_->load(Json{{"tokenWindow", 4000}}).ok());
  // Set only after the load above has succeeded, so that the failure hits the restart from window
  // 4000 to the registered 3600.
  script(R"({"exit_at_start": 1})");
  Json value = call(Json{{"modelId", "m"}, {"parentThreadId", "abc"}})["value"];
  // The failure isn't reported as an error: the notice takes the summary's place, and the
  // sub-thread keeps its usual shape of 2 + 4 messages.
  EXPECT_EQ(value["wasSummarized"], true);
  EXPECT_EQ(value["summaryText"], "[6 earlier messages were truncated to fit context window]");
  auto sub = thread(value["subthreadId"].get<std::string>());
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->messages.size(), 6u);
  EXPECT_EQ(sub->title, "Summary (6 \u2192 4)");
}

TEST_F(CreateSummarizedSubthread, Failures) {
  // Six is one message more than the thread answered without the model, so here the model id is
  // looked up and an unknown one is an error.
  store_parent(conversation(6));
  EXPECT_EQ(call(Json{{"modelId", "nope"}, {"parentThreadId", "abc"}})["error"],
            "can't get LLM: No model registered for id nope");
  // Six short messages stay below the threshold: nothing is written.
  Json value = call(Json{{"modelId", "m"}, {"parentThreadId", "abc"}})["value"];
  // Compared as parsed JSON, so field order plays no part here.
  EXPECT_EQ(value, (Json{{"wasSummarized", false}, {"subthreadId", nullptr}, {"originalMessageCount", 6},
                         {"summarizedMessageCount", 0}, {"summaryText", nullptr}}));
  EXPECT_EQ(thread_count(), 1u);
}

}  // namespace
}  // namespace qel::app
