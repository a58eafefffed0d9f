// The text-embedding model on a tiny network of the real model's shape: token ids against
// @huggingface/tokenizers, vectors against onnxruntime-node, and the model's files in the cache.
#include "src/vector_db/text_embedding/embedding_model.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "src/commands/tests/temp_folder.h"
#include "testing/embedding_model.h"

namespace qel::vector_db::text_embedding {
namespace {

namespace fs = std::filesystem;

// Binary and untrimmed, so an extra newline in refs/main would show up in the comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test starts with a complete cache in its own temporary folder: the tiny model's files in
// the snapshot and a refs/main that names it. Tests may therefore move or overwrite files freely.
class TextEmbedding : public commands::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    snapshot = model_snapshot_dir(dir);
    auto written = qel::testing::write_tiny_embedding_model(snapshot);
    ASSERT_TRUE(written.ok()) << written.error().message;
    ASSERT_TRUE(write_model_ref(dir).ok());
  }
  fs::path snapshot;
};

// words(4) is "hello worlds, reading hello ". The comma is a token of its own, so 600 words give
// at least 800 tokens, well past the limit of 512.
std::string words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i % 3 == 0 ? "hello " : i % 3 == 1 ? "worlds, " : "reading ");
  return out;
}

TEST_F(TextEmbedding, TokenIdsMatchTheReferenceTokenizer) {
  const std::vector<std::string> texts = {
      "search_document: Hello, World!",
      "Café naïve RÉSUMÉ à la carte",              // accents stripped, lower-cased
      "中文字 東京 mixed中文text",                   // CJK characters one word each
      "«quoted» — ¿question? ¡yes! …and “more”",   // Unicode punctuation split off
      "tabs\tand\nnewlines\r\nand\u00a0nbsp\u200bzero-width",
      std::string(101, 'a') + " " + std::string(100, 'a'),  // 101 characters: unknown; 100 still pieces
      "unaffable tokens xyzzy Qux",                 // word pieces, and words with no pieces at all
      "[CLS] inside [SEP] text[MASK]",
      "",
      words(600),                                   // cut at 512 with [CLS] and [SEP] kept
  };
  // The expected ids come from the reference tokenizer reading the same tokenizer.json, so none
  // are written down here.
  auto expected = qel::testing::oracle_token_ids(snapshot, texts);
  ASSERT_TRUE(expected.ok()) << expected.error().message;
  auto tokenizer = Tokenizer::from_file((snapshot / "tokenizer.json").string(), kMaxInputTokens);
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  for (size_t i = 0; i < texts.size(); ++i) {
    const Encoding enc = tokenizer->encode(texts[i]);
    EXPECT_EQ(enc.ids, (*expected)[i]) << texts[i].substr(0, 80);
    // One text at a time and no padding: each token counts in the mean, and all belong to the
    // first segment.
    EXPECT_EQ(enc.attention_mask, std::vector<int64_t>(enc.ids.size(), 1));
    EXPECT_EQ(enc.type_ids, std::vector<int64_t>(enc.ids.size(), 0));
  }
  // [CLS] and [SEP] are part of the 512, which leaves 510 for the text itself.
  EXPECT_EQ(tokenizer->encode(words(600)).ids.size(), 512u);
}

TEST_F(TextEmbedding, VectorsMatchTheReferenceRuntime) {
  const std::vector<std::string> texts = {"search_document: Hello, World!", "search_query: café 中文", words(600), ""};
  auto ids = qel::testing::oracle_token_ids(snapshot, texts);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  // Computed from the reference's ids and not from those of our tokenizer, so a difference in
  // either tokenizer or pooling shows up here.
  auto expected = qel::testing::oracle_vectors(snapshot, *ids);
  ASSERT_TRUE(expected.ok()) << expected.error().message;
  auto model = EmbeddingModel::load(dir);
  ASSERT_TRUE(model.ok()) << model.error().message;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto v = (*model)->embed(texts[i]);
    ASSERT_TRUE(v.ok()) << v.error().message;
    ASSERT_EQ(v->size(), 768u);
    // The tolerance allows for rounding differences between the two runtimes. ASSERT stops at the
    // first wrong component, where EXPECT could print 768 of them.
    for (size_t d = 0; d < v->size(); ++d) ASSERT_NEAR((*v)[d], (*expected)[i][d], 1e-5) << texts[i].substr(0, 40) << " " << d;
  }
}

TEST_F(TextEmbedding, PrefixesTruncationAndTheEmptyText) {
  auto model = EmbeddingModel::load(dir);
  ASSERT_TRUE(model.ok()) << model.error().message;
  auto stored = embed_for_storage(**model, "hello world");
  auto queried = embed_for_retrieval(**model, "hello world");
  ASSERT_TRUE(stored.ok() && queried.ok());
  EXPECT_NE(*stored, *queried);
  // Pins the prefix to the letter, including the blank after the colon.
  EXPECT_EQ(*stored, *(*model)->embed("search_document: hello world"));
  // Only the first 512 tokens count: texts that agree that far embed alike.
  EXPECT_EQ(*embed_for_storage(**model, words(600) + " the"), *embed_for_storage(**model, words(600) + " cafe"));
  // The prefix alone still gives tokens, so an empty text has a vector of full width.
  auto empty = embed_for_storage(**model, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 768u);
}

TEST_F(TextEmbedding, TheFilesOfTheModelCache) {
  // Spelled out instead of built from the constants, so that an accidental change to the layout on
  // disk fails here.
  EXPECT_EQ(snapshot, dir / "models--nomic-ai--nomic-embed-text-v1.5" / "snapshots" / "manual-http-download");
  EXPECT_TRUE(model_files_present(dir));
  const fs::path ref = dir / "models--nomic-ai--nomic-embed-text-v1.5" / "refs" / "main";
  {
    // The temporary stream closes at the end of the statement, so the wrong content is on disk
    // before write_model_ref() compares it.
    std::ofstream(ref) << "something else\n";
  }
  ASSERT_TRUE(write_model_ref(dir).ok());
  EXPECT_EQ(read(ref), "manual-http-download");

  // Each round takes one file away and puts it back, so the next starts from a complete set and a
  // failure points at exactly one file.
  for (std::string_view file : kModelFiles) {
    const fs::path p = snapshot / file;
    fs::rename(p, dir / "aside");
    EXPECT_FALSE(model_files_present(dir)) << file;
    fs::create_directory(p);  // a folder in a file's place does not count either
    EXPECT_FALSE(model_files_present(dir)) << file;
    // The folder has to go first, since a file cannot be renamed onto a folder.
    fs::remove(p);
    fs::rename(dir / "aside", p);
  }
  EXPECT_TRUE(model_files_present(dir));
}

TEST_F(TextEmbedding, LoadFailsUntilTheFilesAreComplete) {
  fs::rename(snapshot / "tokenizer.json", dir / "aside");
  EXPECT_FALSE(EmbeddingModel::load(dir).ok());
  fs::rename(dir / "aside", snapshot / "tokenizer.json");
  // The same folder loads once the file is back: the failed attempt neither renamed anything nor
  // left a state behind.
  EXPECT_TRUE(EmbeddingModel::load(dir).ok());
  EXPECT_FALSE(EmbeddingModel::load(dir / "nowhere").ok());
}

TEST(Tokenizer, ComponentsItDoesNotKnowFailTheLoad) {
  // Left without its closing brace so that each case can append a further member before closing
  // the object.
  const std::string base = R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": 0}})";
  // The base alone loads, so each failure below is due to the member that was added.
  EXPECT_TRUE(Tokenizer::from_json(base + "}", 512).ok());
  const std::pair<std::string, std::string> cases[] = {
      {R"(, "normalizer": {"type": "NFKC"})", "unsupported normalizer NFKC"},
      {R"(, "pre_tokenizer": {"type": "Metaspace"})", "unsupported pre_tokenizer Metaspace"},
      {R"(, "post_processor": {"type": "RobertaProcessing"})", "unsupported post_processor RobertaProcessing"},
      {R"(, "added_tokens": [{"id": 0, "content": "[UNK]", "normalized": true}])", "unsupported options of added token [UNK]"},
  };
  // A component passed over in silence would give other token ids and so other vectors. The load
  // fails instead, and the message has to name the component.
  for (const auto& [extra, message] : cases) {
    auto t = Tokenizer::from_json(base + extra + "}", 512);
    ASSERT_FALSE(t.ok()) << extra;
    EXPECT_EQ(t.error().message, "tokenizer.json: " + message);
  }
  // Needs a document of its own, because the base already contains a model.
  auto bpe = Tokenizer::from_json(R"({"model": {"type": "BPE", "vocab": {}}})", 512);
  ASSERT_FALSE(bpe.ok());
  EXPECT_EQ(bpe.error().message, "tokenizer.json: unsupported model BPE");
}

}  // namespace
}  // namespace qel::vector_db::text_embedding
