// The document stage of a chat turn: which documents are searched, how many of their chunks fit
// the context and how the prompt carries them.
#include "src/commands/stream_chat_documents.h"

#include <gtest/gtest.h>

#include <string>

#include "src/commands/tests/temp_folder.h"
#include "src/model_engine/tests/scripted_backend.h"
#include "src/vector_db/tests/chunk_store.h"

namespace qel::commands::stream_chat_command {
namespace {

using json::Value;
using Names = std::vector<std::string>;

// Follows the document stage step by step: select_prompt_documents picks names,
// retrieve_candidate_chunks returns their chunks most similar first, fit_chunks_to_context keeps
// those that fit and puts them in seq order, and apply_retrieval_template writes them into the
// prompt. The order matters, because fitting relies on the best chunk coming first. Selection,
// fitting and the template are tested on plain values with a scripted tokenizer. Counting and
// retrieval run against a chunk store in a temporary folder.
db::chat::StoredThreadData thread_with_files(Names files) {
  db::chat::StoredThreadData t;
  t.files = std::move(files);
  return t;
}

DocumentRetrievalSettings tagged(Names files) {
  DocumentRetrievalSettings s;
  s.max_chunks = 1;  // never limits anything
  s.tagged_files = std::move(files);
  return s;
}

TEST(PromptDocuments, SelectedDocuments) {
  const auto thread = thread_with_files({"a", "b"});
  const Value snapshot_a = {{"datasetSnapshot", {{"documentName", "a"}}}};
  // The source key does not switch the mode here. The flag is passed separately, and a later row
  // sets it without any source and still gets its snapshot document.
  const Value dataset_a = {{"source", "qup-lorantheomavic-dataset-chat"}, {"datasetSnapshot", {{"documentName", "a"}}}};
  // In a normal chat the tagged files come first, without repeats or files the thread lacks, and
  // the snapshot document follows unless it is already there: tagging b, a, b gives b, a. In a
  // dataset chat the snapshot alone counts, even when the thread does not list it.
  struct Case {
    const char* what;
    std::optional<DocumentRetrievalSettings> with_documents;
    std::optional<Value> extra;
    bool dataset_chat;
    Names selected;
  } cases[] = {
      {"tagged in their order, each once", tagged({"b", "a", "b"}), std::nullopt, false, {"b", "a"}},
      {"tagged files the thread lacks", tagged({"x", "y"}), std::nullopt, false, {}},
      {"no settings", std::nullopt, std::nullopt, false, {}},
      {"empty tagged files", tagged({}), Value::object(), false, {}},
      {"snapshot after the tagged files", tagged({"b"}), snapshot_a, false, {"b", "a"}},
      {"snapshot already tagged", tagged({"a"}), snapshot_a, false, {"a"}},
      {"documentPath before documentName", std::nullopt,
       Value{{"datasetSnapshot", {{"documentPath", "b"}, {"documentName", "a"}}}}, false, {"b"}},
      {"snapshot name that is no text", std::nullopt, Value{{"datasetSnapshot", {{"documentName", 5}}}}, false, {}},
      {"dataset chat ignores tagged files", tagged({"b"}), dataset_a, true, {"a"}},
      {"dataset chat searches a snapshot the thread lacks", tagged({"a"}),
       Value{{"datasetSnapshot", {{"documentPath", "elsewhere/z.pdf"}}}}, true, {"elsewhere/z.pdf"}},
      {"dataset chat without extra options", tagged({"a"}), std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_prompt_documents(thread, c.with_documents, c.extra, c.dataset_chat), c.selected) << c.what;
  }
}

// Each candidate's content is its token count.
std::vector<TextEmbeddingChunk> candidates(std::vector<std::pair<uint32_t, uint32_t>> tokens_and_seq) {
  std::vector<TextEmbeddingChunk> out;
  for (const auto& [tokens, seq] : tokens_and_seq) {
    TextEmbeddingChunk c;
    c.content = std::to_string(tokens);
    c.seq = seq;
    // The name records the position in the input, so the expected lists show which candidate ended
    // up where after reordering.
    c.file_name = "f" + std::to_string(out.size());
    out.push_back(std::move(c));
  }
  return out;
}

TEST(PromptDocuments, FitToTheContext) {
  model_engine::testing::ScriptedBackend backend;
  // Reads the content as a number, so each row sets the exact token count of its chunks.
  backend.on_tokenize = [](const std::string& text) { return Result<uint32_t>(std::stoul(text)); };
  // The budget is max_context less tokens_used less a reserve, the larger of 4096 and a quarter of
  // the context. Chunks are taken best first until one does not fit, and later ones are not even
  // tokenized. With 1096 left, 500 and 596 fill it and the third chunk is refused after three
  // calls. An overdrawn budget must neither wrap round nor become zero, or the chunk of no tokens
  // would be accepted.
  struct Case {
    const char* what;
    uint32_t max_context, tokens_used;
    std::vector<std::pair<uint32_t, uint32_t>> candidates;  // (tokens, seq), best first
    Names chosen_files;
    int tokenize_calls;
  } cases[] = {
      // 8192 - 3000 - 4096 leaves 1096.
      {"exactly the budget", 8192, 3000, {{500, 1}, {596, 0}, {1, 2}}, {"f1", "f0"}, 3},
      {"a big best chunk stops the choice", 8192, 3000, {{1097, 0}, {1, 1}, {1, 2}}, {}, 1},
      {"over the context already, even a chunk of no tokens", 8192, 5000, {{0, 0}}, {}, 1},
      // 32768: a quarter (8192) is reserved.
      {"a quarter reserved", 32768, 20000, {{4576, 0}, {1, 1}}, {"f0"}, 2},
      // 16388: a quarter is 4097, more than the minimum.
      {"the minimum reserve ends at 16387", 16388, 0, {{12291, 0}, {1, 1}}, {"f0"}, 2},
      {"by seq, ties in similarity order", 100000, 0, {{1, 3}, {1, 1}, {1, 0}, {1, 1}}, {"f2", "f1", "f3", "f0"}, 4},
      {"no candidates", 8192, 0, {}, {}, 0},
  };
  for (const auto& c : cases) {
    // The backend is shared by all rows, so its call counter starts again for each.
    backend.tokenizes = 0;
    auto chosen = fit_chunks_to_context(backend, candidates(c.candidates), c.max_context, c.tokens_used);
    ASSERT_TRUE(chosen.ok()) << c.what;
    Names files;
    for (const auto& chunk : *chosen) files.push_back(chunk.file_name);
    EXPECT_EQ(files, c.chosen_files) << c.what;
    EXPECT_EQ(backend.tokenizes.load(), c.tokenize_calls) << c.what;
  }

  backend.on_tokenize = [](const std::string&) { return Result<uint32_t>(Err("tokenizer down")); };
  auto failed = fit_chunks_to_context(backend, candidates({{1, 0}}), 8192, 0);
  ASSERT_FALSE(failed.ok());
  // A tokenizer failure ends the fitting with an error that names the step, instead of skipping
  // the chunk.
  EXPECT_EQ(failed.error(), (Value{{"error", "get_token_length_per_chunk"}, {"message", "tokenizer down"}}));
}

TEST(PromptDocuments, RetrievalTemplate) {
  EXPECT_EQ(RETRIEVAL_PROMPT_TEMPLATE.size(), 114u);
  EXPECT_EQ(CHUNK_SEPARATOR, "\n------\n");
  auto chunks = candidates({{1, 0}, {2, 1}});
  // Chunk text that looks like a placeholder must come out unchanged, not be replaced by the
  // prompt.
  chunks[0].content = "First {{ prompt }} part";
  chunks[1].content = "Second part";
  auto prompt = apply_retrieval_template("Why?", "Italian", chunks);
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(*prompt,
            "Based on the context below, reply to the the prompt in clear Italian.\n"
            "Context: First {{ prompt }} part\n------\nSecond part\n"
            "Prompt: Why?");
  // Without chunks the user's prompt is returned alone, with no context frame and no language
  // instruction.
  EXPECT_EQ(*apply_retrieval_template("Why?", "Italian", {}), "Why?");
}

class PromptDocumentStore : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    chunks = std::make_unique<vector_db::testing::ChunkStore>(dir / "db");
    chunks->add("a.pdf", 0, "a zero", 0.5f);
    chunks->add("a.pdf", 1, "a one", 0.9f);
    chunks->add("b.pdf", 0, "b zero", 0.5f);
    // The best match of all belongs to a document the candidate test does not select, so it would
    // come first if the filter by name failed.
    chunks->add("c.pdf", 0, "c zero", 1.0f);
  }
  // The database closes before its folder goes.
  void TearDown() override {
    chunks.reset();
    TempFolderTest::TearDown();
  }
  std::unique_ptr<vector_db::testing::ChunkStore> chunks;
  // GoogleTest builds a new fixture for each test, so the list of recorded queries starts empty.
  vector_db::testing::AxisEmbedder embedder;
};

TEST_F(PromptDocumentStore, ChunkCounts) {
  const auto thread = thread_with_files({"a.pdf", "missing.pdf", "b.pdf"});
  // Each file of the thread gets an entry in thread order, and one without stored chunks counts 0
  // instead of being left out.
  auto counts = count_document_chunks(chunks->store(), thread);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].name, "a.pdf");
  EXPECT_EQ(counts[0].chunks, 2u);
  EXPECT_EQ(counts[1].chunks, 0u);
  EXPECT_EQ(counts[2].chunks, 1u);
  for (const auto& c : count_document_chunks(std::nullopt, thread)) EXPECT_EQ(c.chunks, 0u);
  // A state in which no database was opened gives zero counts, not an error.
  const app::VectorDB closed{std::make_shared<app::DatabaseState>(), dir / "model"};
  for (const auto& c : count_document_chunks(closed, thread)) EXPECT_EQ(c.chunks, 0u);
}

TEST_F(PromptDocumentStore, CandidatesMostSimilarFirst) {
  auto found = retrieve_candidate_chunks(chunks->store(), embedder, "the prompt", {"a.pdf", "b.pdf"});
  ASSERT_TRUE(found.ok()) << found.error().dump();
  Names contents;
  for (const auto& c : *found) contents.push_back(c.content);
  EXPECT_EQ(contents, (Names{"a one", "a zero", "b zero"}));  // equal similarities keep the search's order
  // The prompt is embedded once, although two documents are searched.
  EXPECT_EQ(embedder.queries(), Names{"the prompt"});
}

TEST_F(PromptDocumentStore, CandidateFailures) {
  // Nothing selected: no search, not even without a store.
  auto none = retrieve_candidate_chunks(std::nullopt, embedder, "q", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(embedder.queries().empty());

  auto uninitialised = retrieve_candidate_chunks(std::nullopt, embedder, "q", {"a.pdf"});
  ASSERT_FALSE(uninitialised.ok());
  // This error is an object, while the embedding failure below is a plain string, so a caller has
  // to handle both shapes.
  EXPECT_EQ(uninitialised.error(), (Value{{"error", "Vector db not initialized yet"}}));

  const vector_db::testing::FailingEmbedder failing("the embedding model is switched off");
  auto unembedded = retrieve_candidate_chunks(chunks->store(), failing, "q", {"a.pdf"});
  ASSERT_FALSE(unembedded.ok());
  EXPECT_EQ(unembedded.error(), Value("retrieve_documents error: the embedding model is switched off"));
}

}  // namespace
}  // namespace qel::commands::stream_chat_command
