// The three document tools against a real main database: the current conversation, ranking and
// ranges, the log entries with pseudonyms, and every failure text.
#include <gtest/gtest.h>

#include <string>

#include "src/model_engine/rig_tools/current_conversation.h"
#include "src/model_engine/rig_tools/documents_in_conversation.h"
#include "src/model_engine/rig_tools/read_document.h"
#include "src/model_engine/rig_tools/search_documents.h"
#include "src/model_engine/rig_tools/tests/document_store_fixture.h"

namespace qel::model_engine::rig_tools {
namespace {

// Stores threads and chunks through the fixture, calls a document tool with JSON text or its
// `read` or `search` function directly, and then often inspects the last log entry. `outcome`
// flattens a result into one string, marking failures with "failed: ", so a single comparison
// covers both the kind of ending and its text. The three aliases share one fixture class but give
// each tool its own suite name, which also ends up in the folder name. The last test needs no
// database: it checks the slot that remembers the streamed conversation.
std::string outcome(const Result<std::string>& r) { return r.ok() ? *r : "failed: " + r.error().message; }

using DocumentsInConversation = test::DocumentStoreTest;
using SearchDocuments = test::DocumentStoreTest;
using ReadDocument = test::DocumentStoreTest;

TEST_F(DocumentsInConversation, ListsTheThreadsFilesAsStored) {
  documents_in_conversation::DocumentsInConversationTool tool(turn_);
  // `turn_` names "t1", which has no record yet. The same tool object succeeds after `add_thread`,
  // so it looks the thread up on each call.
  EXPECT_EQ(outcome(tool.call("{}")), "failed: Thread not found");
  add_thread("t1", {"B.pdf", "A \"x\".md", "B.pdf"});
  const std::string listed = R"([{"name":"B.pdf"},{"name":"A \"x\".md"},{"name":"B.pdf"}])";
  EXPECT_EQ(outcome(tool.call("{}")), listed);
  EXPECT_EQ(outcome(tool.call(R"({"any":"key","more":[1]})")), listed);
  EXPECT_EQ(outcome(tool.call("[]")), listed);
  // An empty array passes as empty arguments, but an element in it is refused at its own position,
  // column 2.
  auto element = tool.call("[1]");
  ASSERT_FALSE(element.ok());
  EXPECT_EQ(element.error().kind, agent::kToolJsonError);
  EXPECT_EQ(element.error().message, "trailing characters at line 1 column 2");
  EXPECT_FALSE(tool.call("").ok());
  EXPECT_FALSE(tool.call(R"("text")").ok());

  add_thread("t2", {});
  EXPECT_EQ(outcome(documents_in_conversation::DocumentsInConversationTool({"t2", vectors_}).call("{}")), "[]");
  // No conversation yet, and no database yet.
  EXPECT_EQ(outcome(documents_in_conversation::DocumentsInConversationTool({}).call("{}")),
            std::string("failed: ") + kNoConversation);
  **test::published_database()->write() = std::nullopt;
  // `tool` was built while the database was there, so the lookup has to happen at call time.
  // `SetUp` fills the state again for the next test.
  EXPECT_EQ(outcome(tool.call("{}")), std::string("failed: ") + kDatabaseNotReady);
  const agent::ToolDefinition def = tool.definition("");
  EXPECT_EQ(json::dump(def.parameters), R"({"properties":{},"required":[],"type":"object"})");
}

TEST_F(SearchDocuments, RanksTheConversationsChunks) {
  add_thread("t1", {"a.pdf", "b.pdf"});
  // Distinct binary fractions (0.8125 is 13/16) give a ranking without ties and similarities that
  // print in few digits.
  const float scores[] = {0.5f, 0.8125f, 0.25f, 1.0f, 0.75f, 0.625f, 0.0625f};
  for (uint32_t i = 0; i < 7; ++i) add_chunk({i % 2 ? "b.pdf" : "a.pdf", i, "c" + std::to_string(i), scores[i]});
  // At 0.99 this chunk would rank second if rows were not limited to the thread's files.
  add_chunk({"other.pdf", 0, "outside the conversation", 0.99f});
  search_documents::SearchDocumentsTool tool(turn_);

  // The default of five cuts off c2 (0.25) and c6 (0.0625).
  EXPECT_EQ(outcome(tool.call(R"({"query":"what"})")),
            R"([{"file_name":"b.pdf","content":"c3","similarity":1.0,"seq":3},)"
            R"({"file_name":"b.pdf","content":"c1","similarity":0.8125,"seq":1},)"
            R"({"file_name":"a.pdf","content":"c4","similarity":0.75,"seq":4},)"
            R"({"file_name":"b.pdf","content":"c5","similarity":0.625,"seq":5},)"
            R"({"file_name":"a.pdf","content":"c0","similarity":0.5,"seq":0}])");
  EXPECT_EQ(embedder_->queries().back(), "what");
  // `n_results` counts the seven chunks scored, not the five returned; the outside chunk would
  // make it eight.
  EXPECT_EQ(last_log("search_documents"),
            (nlohmann::json{{"source", "get_document_names"},
                            {"document_names", {app::log_buffer::short_digest("a.pdf") + ".pdf",
                                                app::log_buffer::short_digest("b.pdf") + ".pdf"}},
                            {"n_results", 7}}));

  // max_chunks: 0 keeps none (the scored count is still logged), null keeps 5, 255 is accepted.
  EXPECT_EQ(outcome(tool.call(R"({"query":"q","max_chunks":0})")), "[]");
  EXPECT_EQ(last_log("search_documents")["n_results"], 7);
  EXPECT_EQ(json::parse(*tool.call(R"({"query":"q","max_chunks":null})")).value().size(), 5u);
  EXPECT_EQ(json::parse(*tool.call(R"({"query":"q","max_chunks":255})")).value().size(), 7u);
  // 300 and -1 do not fit uint8_t, 2.5 is not whole and "3" is not converted to a number. The last
  // two inputs lack the query or some array elements.
  for (const char* bad : {R"({"query":"q","max_chunks":300})", R"({"query":"q","max_chunks":2.5})",
                          R"({"query":"q","max_chunks":-1})", R"({"query":"q","max_chunks":"3"})", "{}",
                          R"(["q"])"}) {
    auto r = tool.call(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, agent::kToolJsonError) << bad;
  }
  EXPECT_EQ(tool.call("{}").error().message, "missing field `query` at line 1 column 2");
  // The array form needs all three elements, even the optional ones.
  EXPECT_EQ(tool.call(R"(["q",null])").error().message,
            "invalid length 2, expected struct SearchDocumentsParameters with 3 elements at line 1 column 10");
}

TEST_F(SearchDocuments, NamedDocumentsPseudonymsAndFailures) {
  add_chunk({"Report.final.PDF", 0, "report", 0.5f});
  add_chunk({"README", 0, "readme", 0.25f});
  search_documents::SearchDocumentsTool tool(turn_);
  // Named documents need no thread record and need not be the conversation's.
  EXPECT_EQ(outcome(tool.call(R"({"query":"q","document_names":["Report.final.PDF","README","missing."]})")),
            R"([{"file_name":"Report.final.PDF","content":"report","similarity":0.5,"seq":0},)"
            R"({"file_name":"README","content":"readme","similarity":0.25,"seq":0}])");
  // The logged ending is what follows the last dot, with its case kept. Without a dot the whole
  // name serves, so README is logged as its digest plus ".README", and "missing." ends in a bare
  // dot. A name without chunks is still logged and causes no failure.
  EXPECT_EQ(last_log("search_documents")["document_names"],
            (nlohmann::json{app::log_buffer::short_digest("Report.final.PDF") + ".PDF",
                            app::log_buffer::short_digest("README") + ".README",
                            app::log_buffer::short_digest("missing.") + "."}));
  // An empty list still counts as given, so the missing thread record does not matter here.
  EXPECT_EQ(outcome(tool.call(R"({"query":"q","document_names":[]})")), "[]");
  EXPECT_EQ(last_log("search_documents"),
            (nlohmann::json{{"source", "get_document_names"}, {"document_names", nlohmann::json::array()}, {"n_results", 0}}));
  // Without names a missing thread record fails.
  EXPECT_EQ(outcome(tool.call(R"({"query":"q"})")), "failed: Thread not found");

  // With the thread stored, the failures below come from the embedder or the vector store.
  add_thread("t1", {"README"});
  // Without an embedder of its own the tool takes the local model, whose files are not here.
  EXPECT_EQ(outcome(search_documents::SearchDocumentsTool({"t1", vectors_}).call(R"({"query":"q"})")),
            "failed: retrieve_documents error: the text embedding model is not in " + (dir_ / "model").string() +
                " (no refs/main)");
  EXPECT_EQ(outcome(search_documents::SearchDocumentsTool({"t1", nullptr, embedder_}).call(R"({"query":"q"})")),
            std::string("failed: ") + kVectorDbNotInitialized);
  // A state that exists but was never filled gives the same message as a null pointer.
  auto empty_state = std::make_shared<app::VectorDbState>();
  EXPECT_EQ(outcome(search_documents::SearchDocumentsTool({"t1", empty_state, embedder_}).call(R"({"query":"q"})")),
            std::string("failed: ") + kVectorDbNotInitialized);
}

TEST_F(SearchDocuments, EqualScoresKeepTheStoresOrder) {
  add_thread("t1", {"a.pdf"});
  for (uint32_t i = 0; i < 6; ++i) add_chunk({"a.pdf", i, "c" + std::to_string(i), i == 5 ? 0.9f : 0.5f});
  // The order of ties is asked of the store rather than assumed to be insertion order.
  auto store_order = vector_db::similarity_search({"a.pdf"}, *(**vectors_->read()), "q", std::nullopt, *embedder_);
  ASSERT_TRUE(store_order.ok());
  // c5 is stored last with 0.9 and must move to the front; the five chunks at 0.5 follow it in
  // store order.
  std::vector<std::string> expected{"c5"};
  for (const auto& row : *store_order) {
    if (row.content != "c5") expected.push_back(row.content);
  }
  // Ten exceeds the six chunks, so nothing is cut off and the full order can be compared.
  auto hits = search_documents::search(turn_, {.query = "q", .max_chunks = 10});
  ASSERT_TRUE(hits.ok()) << hits.error().message;
  std::vector<std::string> got;
  for (const auto& h : *hits) got.push_back(h.content);
  EXPECT_EQ(got, expected);
}

TEST_F(ReadDocument, RangesArePositionsInSeqOrder) {
  add_thread("t1", {"doc.md", "four.md", "empty.md", "gaps.md"});
  // Stored from seq 19 down to 0, so ascending output cannot come from insertion order.
  for (uint32_t i = 0; i < 20; ++i) add_chunk({"doc.md", 19 - i, "d" + std::to_string(19 - i), 0.5f});
  for (uint32_t i = 0; i < 4; ++i) add_chunk({"four.md", i, "f" + std::to_string(i), 0.5f});
  for (uint32_t seq : {0u, 5u, 10u, 15u}) add_chunk({"gaps.md", seq, "g" + std::to_string(seq), 0.5f});

  auto seqs = [&](const std::string& name, std::optional<std::string> range) {
    auto r = read_document::read(turn_, name, range);
    if (!r.ok()) return "failed: " + r.error().message;
    std::string out;
    for (const auto& c : *r) out += (out.empty() ? "" : ",") + std::to_string(c.seq);
    return out;
  };
  EXPECT_EQ(seqs("doc.md", std::nullopt), "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19");
  // The second number is a length, not an end: nine chunks from position 0 stop at seq 8.
  EXPECT_EQ(seqs("doc.md", "0-9"), "0,1,2,3,4,5,6,7,8");
  EXPECT_EQ(seqs("doc.md", "2-3"), "2,3,4");
  EXPECT_EQ(seqs("doc.md", "18-5"), "18,19");
  // Position 20 is one past the last chunk. That gives an empty result rather than a failure, as
  // does a length of 0.
  EXPECT_EQ(seqs("doc.md", "20-1"), "");
  EXPECT_EQ(seqs("doc.md", "7-0"), "");
  // Start plus length is 4294967296, which would wrap to 0 in 32 bits, yet the rest of the
  // document has to come back.
  EXPECT_EQ(seqs("doc.md", "1-4294967295"), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19");
  EXPECT_EQ(seqs("doc.md", "+1-+2"), "1,2");
  EXPECT_EQ(seqs("four.md", "0-9"), "0,1,2,3");
  // Positions 1 and 2 of seq 0, 5, 10, 15 hold 5 and 10; matching on seq itself would find
  // nothing.
  EXPECT_EQ(seqs("gaps.md", "1-2"), "5,10");
  // The thread lists this file but no chunks are stored for it: the read succeeds empty and logs a
  // null range.
  EXPECT_EQ(seqs("empty.md", std::nullopt), "");
  EXPECT_EQ(last_log("read_document"), (nlohmann::json{{"source", "read_document"},
                                                       {"document_name", app::log_buffer::short_digest("empty.md") + ".md"},
                                                       {"chunk_range", nullptr},
                                                       {"chunks_returned", 0}}));

  read_document::ReadDocumentTool tool(turn_);
  EXPECT_EQ(outcome(tool.call(R"({"document_name":"four.md","chunk_range":"1-2"})")),
            R"([{"file_name":"four.md","content":"f1","seq":1},{"file_name":"four.md","content":"f2","seq":2}])");
  EXPECT_EQ(last_log("read_document")["chunk_range"], "1-2");
  EXPECT_EQ(json::parse(*tool.call(R"({"document_name":"four.md","chunk_range":null})")).value().size(), 4u);
  EXPECT_EQ(tool.call(R"(["four.md"])").error().message,
            "invalid length 1, expected struct ReadDocumentParameters with 2 elements at line 1 column 11");
}

TEST_F(ReadDocument, FailureTexts) {
  add_thread("t1", {"Doc.md", "q\"uote\\d\tx.md"});
  const std::string format = "Invalid chunk_range format. Use 'start-len' format (e.g., '0-9')";
  const std::string start = "Invalid start value in chunk_range";
  const std::string length = "Invalid length value in chunk_range";
  // A range error comes before the store is looked at.
  const ToolTurnContext no_store{"t1", std::make_shared<app::VectorDbState>()};
  // The text must split at '-' into exactly two parts, so "3" and "1--2" are format errors, while
  // "-3" has an empty start. Each part must be a whole 32-bit number: 4294967296 is one too large,
  // spaces are not trimmed, and a lone plus sign has no digits.
  const std::pair<std::string, std::string> ranges[] = {
      {"3", format},  {"1-2-3", format}, {"1--2", format},       {"", format},  {"-3", start},
      {" 1-2", start}, {"4294967296-1", start}, {"a-1", start}, {"3-", length}, {"1-2 ", length},
      {"1-+", length}, {"1-4294967296", length},
  };
  for (const auto& [range, message] : ranges) {
    auto r = read_document::read(no_store, "Doc.md", range);
    ASSERT_FALSE(r.ok()) << range;
    EXPECT_EQ(r.error().message, message) << range;
  }
  // With a valid range the same context does fail on the unfilled store, which confirms the order
  // of the checks.
  EXPECT_EQ(read_document::read(no_store, "Doc.md", "0-1").error().message, kVectorDbNotInitialized);
  // Names match by exact case. The message quotes and escapes the stored names, so the tab in the
  // second one appears as a backslash and t.
  EXPECT_EQ(read_document::read(turn_, "doc.md", std::nullopt).error().message,
            "Document 'doc.md' not found in current conversation. Available documents: [\"Doc.md\", "
            "\"q\\\"uote\\\\d\\tx.md\"]");
  EXPECT_EQ(read_document::read({"t9", vectors_}, "Doc.md", std::nullopt).error().message, "Thread not found");
}

// A second record replaces the first as a whole, so a thread id is not paired with another
// conversation's store.
TEST(StreamedConversation, OneSlotHoldsThreadAndStoreTogether) {
  auto a = std::make_shared<app::VectorDbState>();
  auto b = std::make_shared<app::VectorDbState>();
  record_streamed_conversation({"thread-a", a});
  record_streamed_conversation({"thread-b", b});
  auto last = streamed_conversation();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->thread_id, "thread-b");
  EXPECT_EQ(last->vector_db, b);
  EXPECT_EQ(logged_document_name("a.b.c"), app::log_buffer::short_digest("a.b.c") + ".c");
}

}  // namespace
}  // namespace qel::model_engine::rig_tools
