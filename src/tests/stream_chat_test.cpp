// A chat turn through the headless shell, against a model on the stand-in llama-server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/codec.h"
#include "common/json.h"
#include "platform/shell/headless_shell.h"
#include "src/commands/stream_chat_command.h"
#include "src/services/registry.h"
#include "src/dispatcher.h"
#include "src/model_engine/models/rig/rig.h"
#include "src/model_engine/tests/scripted_backend.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/tests/stand_in_model_fixture.h"
#include "src/vector_db/tests/chunk_store.h"
#include "testing/headless_output.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;

class StreamChat : public testing::StandInModelFixture {
 protected:
  // Model `m` is registered with a window of 4096 tokens; a test that needs a fuller or roomier
  // context passes its own `tokenWindow` in `extraOptions`.
  void manage_states() override {
    app_->manage(vectors_);
    engine_->register_model("m", Json{{"tokenWindow", 4096}}, rig_);
  }
  void TearDown() override {
    // The document database closes before its folder goes.
    if (auto store = vectors_->write(); store.ok()) **store = std::nullopt;
    chunks_.reset();
    StandInModelFixture::TearDown();
  }

  Json call(Json body) { return call_answer("stream_chat_command", std::move(body)); }
  // The id carries the prefix `thread:`, while events and the backend's turn name the thread `t1`.
  // An empty text gives a thread without messages, since the prompt travels beside the thread and
  // not in it.
  static Json thread(std::string text, std::vector<std::string> files = {}) {
    auto t = db::chat::ThreadData::make_default();
    t.id = "thread:t1";
    t.settings.system_prompt = "Be brief.";
    t.files = std::move(files);
    if (!text.empty()) t.messages.push_back({{db::chat::TextPart{std::move(text)}}, "user", {}, {}, {}});
    return codec::to_value(t);
  }
  std::vector<Json> chat_requests() { return requests_to("/chat/completions"); }
  // Documents a.pdf and b.pdf of the thread, and c.pdf of another, in the store the shell hands out.
  void store_documents() {
    chunks_ = std::make_unique<vector_db::testing::ChunkStore>(dir_ / "db");
    chunks_->add("a.pdf", 0, "Alpha facts", 0.5f);
    chunks_->add("a.pdf", 1, "Beta facts", 0.9f);
    chunks_->add("b.pdf", 0, "Gamma facts", 0.7f);
    // This chunk has the highest similarity of the four and seq 0, so it would come first in the
    // prompt if the search did not keep to the chosen files.
    chunks_->add("c.pdf", 0, "Delta facts", 1.0f);
    **vectors_->write() = chunks_->store();
  }
  // Only `withDocuments` differs between the document tests. The thread lists a.pdf and b.pdf but
  // not c.pdf, and the window of 16384 tokens leaves room for all their chunks.
  Json document_turn(Json with_documents) {
    return call(Json{{"modelId", "m"},
                     {"thread", thread("", {"a.pdf", "b.pdf"})},
                     {"prompt", "What do the documents say about the facts?"},
                     {"withDocuments", std::move(with_documents)},
                     {"extraOptions", Json{{"tokenWindow", 16384}}}});
  }

  std::shared_ptr<VectorDbState> vectors_ = std::make_shared<VectorDbState>();
  std::unique_ptr<vector_db::testing::ChunkStore> chunks_;
};

TEST_F(StreamChat, ForwardsTheReplyOnTheChannelAndEndsWithDone) {
  Json answer = call(Json{{"modelId", "m"}, {"thread", thread("")}, {"prompt", "Hi"}, {"streamEventChannel", "c1"}});
  ASSERT_EQ(answer.value("value", Json()), (Json{{"status", "done"}})) << answer.dump();
  auto events = output_.events("onMessageToken:c1");
  ASSERT_GE(events.size(), 2u);
  std::string text;
  // The last event is the closing one and is checked apart, so the loop stops before it. The reply
  // may come in several pieces; the text is joined before it is compared, and content of other
  // types is passed over.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["role"], "assistant") << events[i].dump();
    if (events[i]["content"].value("type", "") == "text") text += events[i]["content"].value("content", "");
  }
  EXPECT_EQ(text, "Hello there");
  EXPECT_EQ(events.back(), (Json{{"role", "done"}}));
  // With a `streamEventChannel` the events go out under `onMessageToken:c1` only; without one they
  // use the bare name, as the document tests read them.
  EXPECT_TRUE(output_.events("onMessageToken").empty());
  EXPECT_TRUE(rig_->is_loaded());
}

TEST_F(StreamChat, AFullContextAsksForSummarisationInsteadOfReplying) {
  // 16 tokens of context: the threshold is 12; the thread's message alone is longer.
  Json answer = call(Json{{"modelId", "m"},
                          {"thread", thread("one two three four five six seven eight nine ten eleven twelve thirteen")},
                          {"prompt", "Hi"},
                          {"extraOptions", Json{{"tokenWindow", 16}}}});
  ASSERT_EQ(answer.value("value", Json()), (Json{{"status", "summarization_started"}})) << answer.dump();
  auto events = output_.events("onContextSummarizationNeeded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["threadId"], "t1");
  // The count covers the messages stored in the thread: one here, the prompt not included.
  EXPECT_EQ(events[0]["currentMessageCount"], 1);
  EXPECT_EQ(events[0]["maxContext"], 16);
  EXPECT_GE(events[0]["currentTokenCount"].get<int>(), 12);
  EXPECT_TRUE(output_.events("onMessageToken").empty());
}

// The share of the context used is a single-precision figure: it reaches the page as its own
// shortest digits (104.99999), not as the double it widens to (104.99999237060547).
TEST_F(StreamChat, TheContextShareIsWrittenInItsOwnShortestForm) {
  std::string words = "one two three four five six seven eight nine ten eleven twelve thirteen";
  Json answer = call(Json{{"modelId", "m"}, {"thread", thread(words)}, {"prompt", "Hi"}, {"extraOptions", Json{{"tokenWindow", 17}}}});
  ASSERT_EQ(answer.value("value", Json()), (Json{{"status", "summarization_started"}})) << answer.dump();
  auto events = output_.events("onContextSummarizationNeeded");
  ASSERT_EQ(events.size(), 1u);
  // The share is worked out again in single precision and in this order, division first, because a
  // double or another order could round to different last digits.
  const float share = static_cast<float>(events[0]["currentTokenCount"].get<int>()) / 17.0f * 100.0f;
  const double shortest = std::stod(json::format_f32(share));
  // A count of 17 would give exactly 100, for which both forms are the same number and the
  // comparison below would prove nothing. This check makes such a count fail visibly.
  EXPECT_NE(shortest, static_cast<double>(share)) << "the count gives an exact share; pick another window";
  EXPECT_EQ(events[0]["percentageUsed"].get<double>(), shortest) << events[0].dump();
}

TEST(ConversationDate, TextsWithinTheCalendarAndUnknownBeyondIt) {
  using commands::stream_chat_command::conversation_date_text;
  EXPECT_EQ(conversation_date_text(0), "Thursday, 01 January 1970 00:00");
  // The largest accepted value is the last minute of the year 262143; one second more is already
  // `Unknown`. The loop also tries the largest 64-bit number, which as a signed value would be -1,
  // a moment just before 1970, and so has to be caught before any such conversion.
  EXPECT_NE(conversation_date_text(8'210'298'412'799).find(" December 262143 23:59"), std::string::npos)
      << conversation_date_text(8'210'298'412'799);
  for (uint64_t beyond : {8'210'298'412'800ull, 10'000'000'000'000ull, ~0ull}) {
    EXPECT_EQ(conversation_date_text(beyond), "Unknown") << beyond;
  }
}

TEST_F(StreamChat, AnUnknownModelFails) {
  // An unknown model is answered under `error` with a code and a message; the turn does not fall
  // back to the registered model `m`.
  Json answer = call(Json{{"modelId", "nope"}, {"thread", thread("")}, {"prompt", "Hi"}});
  EXPECT_EQ(answer.value("error", Json()),
            (Json{{"error", "cant_get_llm"}, {"message", "No model registered for id nope"}}));
}


TEST_F(StreamChat, ChosenDocumentChunksEnterThePromptAndTheSources) {
  store_documents();
  auto embedder = std::make_shared<vector_db::testing::AxisEmbedder>();
  auto services = std::make_shared<services::Registry>();
  services->text_embedding = embedder;
  // The registry is handed over before the turn, so the turn embeds its query with the test's
  // embedder, which also records what it was asked.
  app_->manage(services);
  Json answer = document_turn(Json{{"taggedFiles", {"b.pdf", "a.pdf"}}, {"maxChunks", 1}});
  ASSERT_EQ(answer.value("value", Json()), (Json{{"status", "done"}})) << answer.dump();
  EXPECT_EQ(embedder->queries(), std::vector<std::string>{"What do the documents say about the facts?"});

  // Every chunk of a and b fits; they enter by seq, equal seqs in similarity order.
  auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  // Gamma (0.7) and Alpha (0.5) both have seq 0, so the more similar one leads; Beta has the
  // highest figure, 0.9, but seq 1 puts it last. Neither the similarity alone nor the order of the
  // tagged files would give this text. All three enter although `maxChunks` is 1.
  EXPECT_EQ(requests[0]["messages"].back(),
            (Json{{"role", "user"},
                  {"content",
                   "Based on the context below, reply to the the prompt in clear English.\n"
                   "Context: Gamma facts\n------\nAlpha facts\n------\nBeta facts\n"
                   "Prompt: What do the documents say about the facts?"}}));
  auto events = output_.events("onMessageToken");
  ASSERT_FALSE(events.empty());
  // The sources come with the closing event, one entry per chunk and in the order of the context,
  // so a.pdf is named twice.
  EXPECT_EQ(events.back(), (Json{{"role", "done"},
                                 {"sources",
                                  {{{"file", "b.pdf"}, {"content", "Gamma facts"}},
                                   {{"file", "a.pdf"}, {"content", "Alpha facts"}},
                                   {{"file", "a.pdf"}, {"content", "Beta facts"}}}}}));
}

TEST_F(StreamChat, TaggedDocumentsWithoutAStoreOrAnEmbedderFailTheTurn) {
  // The order of the three turns matters. This one has to run before `store_documents`, while the
  // shared state holds no store; the next has a store but no usable embedder.
  Json uninitialised = document_turn(Json{{"taggedFiles", {"a.pdf"}}});
  EXPECT_EQ(uninitialised.value("error", Json()), (Json{{"error", "Vector db not initialized yet"}}));
  store_documents();
  // The process's own embedder is the local model, whose files were never fetched here.
  Json unembedded = document_turn(Json{{"taggedFiles", {"a.pdf"}}});
  ASSERT_TRUE(unembedded.value("error", Json()).is_string()) << unembedded.dump();
  EXPECT_TRUE(unembedded["error"].get<std::string>().starts_with(
      "retrieve_documents error: the text embedding model is not in "))
      << unembedded.dump();
  // Tagged files the thread lacks select nothing: no search, the prompt goes out alone.
  Json untouched = document_turn(Json{{"taggedFiles", {"c.pdf"}}});
  ASSERT_EQ(untouched.value("value", Json()), (Json{{"status", "done"}})) << untouched.dump();
  EXPECT_EQ(chat_requests().back()["messages"].back()["content"], "What do the documents say about the facts?");
  EXPECT_EQ(output_.events("onMessageToken").back(), (Json{{"role", "done"}}));
}


TEST_F(StreamChat, TheBackendGetsTheTurnsThreadAndStoreForItsTools) {
  // No reply is scripted, so the turn fails at its start. That is enough here: the backend has
  // recorded the turn it was given by then.
  auto backend = std::make_shared<::qel::model_engine::testing::ScriptedBackend>();
  backend->max_token_length = 8192;
  engine_->register_model("scripted", std::nullopt, backend);
  Json answer = call(Json{{"modelId", "scripted"}, {"thread", thread("")}, {"prompt", "Hi"}});
  EXPECT_EQ(answer.value("error", Json()), (Json{{"error", "stream_chat_start_failed"}, {"message", "not scripted"}}));
  ASSERT_TRUE(backend->last_turn);
  EXPECT_EQ(backend->last_turn->thread_id, "t1");
  // This compares pointers: the backend must get the very state the app manages, so that its tools
  // see a store opened later.
  EXPECT_EQ(backend->last_turn->vector_db, vectors_);
}

}  // namespace
}  // namespace qel::app
