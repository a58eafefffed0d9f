// The document store's chunk queries over a real main database in a temporary folder.
#include "src/vector_db/vector_store.h"

#include <gtest/gtest.h>

#include "common/codec.h"
#include "src/commands/tests/temp_folder.h"
#include "src/db/db_utils.h"
#include "src/vector_db/tests/chunk_store.h"

namespace qel::vector_db {
namespace {

using testing::AxisEmbedder;
using testing::ChunkStore;

// Five chunks of three documents; the last argument is the similarity a chunk should get. Those of
// a.pdf go in as 2, 0, 1, so insertion order cannot pass for order by seq. The one of c.pdf has
// the highest similarity, so a search that ignored the list of allowed documents would rank it
// first.
class VectorStore : public commands::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    chunks = std::make_unique<ChunkStore>(dir / "db");
    chunks->add("a.pdf", 2, "a two", 0.2f);
    chunks->add("a.pdf", 0, "a zero", 0.9f);
    chunks->add("b.pdf", 0, "b zero", 0.5f);
    chunks->add("a.pdf", 1, "a one", 0.7f);
    chunks->add("c.pdf", 0, "c zero", 0.99f);
  }
  // The database closes before its folder goes.
  void TearDown() override {
    chunks.reset();
    TempFolderTest::TearDown();
  }
  std::unique_ptr<ChunkStore> chunks;
};

std::vector<std::string> contents(const std::vector<db::vector_db::TextEmbeddingChunk>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.content);
  return out;
}

TEST_F(VectorStore, DocumentChunksAreOneDocumentsRowsBySeq) {
  auto rows = document_chunks(chunks->store(), "a.pdf");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ((*rows)[i].seq, i);
  EXPECT_EQ((*rows)[1].content, "a one");
  // Exact equality, without a tolerance: the vector has to come back from the database with the
  // same floats that were stored.
  EXPECT_EQ((*rows)[1].embedding, testing::vector_with_similarity(0.7f));
  // An unknown document is an empty list and not an error.
  EXPECT_TRUE(document_chunks(chunks->store(), "missing.pdf")->empty());
}

TEST_F(VectorStore, SimilaritySearchRanksTheAllowedDocumentsChunks) {
  AxisEmbedder embedder;
  // Without a limit each chunk of the allowed documents comes back. The loop below looks chunks up
  // by content, so this part checks the scores and not their order.
  auto all = similarity_search({"a.pdf", "b.pdf"}, chunks->store(), "what is a", std::nullopt, embedder);
  ASSERT_TRUE(all.ok()) << all.error().message;
  // The query reaches the embedder once and unchanged.
  EXPECT_EQ(embedder.queries(), std::vector<std::string>{"what is a"});
  ASSERT_EQ(all->size(), 4u);  // every chunk of a and b, none of c
  for (const auto& chunk : *all) {
    EXPECT_NE(chunk.file_name, "c.pdf");
    const float expected = chunk.content == "a zero" ? 0.9f : chunk.content == "a one" ? 0.7f
                           : chunk.content == "a two" ? 0.2f : 0.5f;
    EXPECT_NEAR(chunk.similarity, expected, 1e-5) << chunk.content;
  }

  auto nearest = similarity_search({"a.pdf", "b.pdf"}, chunks->store(), "q", 2, embedder);
  ASSERT_TRUE(nearest.ok()) << nearest.error().message;
  // With a limit the order counts: 0.9 and 0.7 stay, 0.5 of b.pdf and 0.2 drop out.
  EXPECT_EQ(contents(*nearest), (std::vector<std::string>{"a zero", "a one"}));
  EXPECT_TRUE(similarity_search({}, chunks->store(), "q", std::nullopt, embedder)->empty());
}

TEST_F(VectorStore, FailuresOfTheDatabaseAndTheEmbedder) {
  AxisEmbedder embedder;
  // A state in which the test has opened no database. The embedder used with it works, so the
  // search below can fail only because of the database.
  const app::VectorDB closed{std::make_shared<app::DatabaseState>(), dir / "model"};
  EXPECT_FALSE(document_chunks(closed, "a.pdf").ok());
  EXPECT_FALSE(similarity_search({"a.pdf"}, closed, "q", std::nullopt, embedder).ok());

  const testing::FailingEmbedder failing("the embedding model is switched off");
  auto unembedded = similarity_search({"a.pdf"}, chunks->store(), "q", std::nullopt, failing);
  ASSERT_FALSE(unembedded.ok());
  // The embedder's message has to arrive as it is, with nothing put around it.
  EXPECT_EQ(unembedded.error().message, "the embedding model is switched off");
  // Documents without a stored chunk have nothing to rank: the query is not embedded at all.
  auto unstored = similarity_search({"z.pdf"}, chunks->store(), "q", std::nullopt, failing);
  ASSERT_TRUE(unstored.ok()) << unstored.error().message;
  EXPECT_TRUE(unstored->empty());
}

// Rows read without the record codec read exactly as the codec reads them, and rows it would
// refuse still get its error.
TEST(ChunkFromRow, ReadsAsTheRecordCodec) {
  using docdb::Array;
  using docdb::Object;
  using docdb::Value;
  // Pairs of limits and wrong types: seq at 4294967295, the largest 32-bit value, and one above
  // it, negative and fractional; numbers finer than a float holds, such as 1e-40; null against
  // absent fields; a field the chunk does not have; and a row that is no object.
  const std::vector<Value> rows = {
      Value(Object{{"fileName", Value("a.pdf")}, {"content", Value("x")}, {"seq", Value(3)},
                   {"similarity", Value(0.1234567890123)}, {"extensionId", Value::null()},
                   {"hiddenFromDocumentList", Value::null()}, {"source", Value::null()}}),
      Value(Object{{"fileName", Value("b")}, {"seq", Value(int64_t{4294967295})}, {"similarity", Value(1)},
                   {"extensionId", Value("ext")}, {"hiddenFromDocumentList", Value(true)}, {"source", Value("s")},
                   {"embedding", Value(Array{Value(0.5), Value(-2), Value(1e-40)})}}),
      Value(Object{}),
      Value(Object{{"seq", Value(-1)}}),
      Value(Object{{"seq", Value(int64_t{4294967296})}}),
      Value(Object{{"seq", Value(1.5)}}),
      Value(Object{{"similarity", Value("high")}}),
      Value(Object{{"content", Value(7)}}),
      Value(Object{{"hiddenFromDocumentList", Value(0)}}),
      Value(Object{{"embedding", Value(Array{Value("x")})}}),
      Value(Object{{"embedding", Value::null()}}),
      Value(Object{{"id", Value(docdb::RecordId{"text_embedding_chunk", "k"})}, {"other", Value(1)}}),
      Value(Array{}),
  };
  // No outcome is written down per row, because the codec is the measure. A change to the codec or
  // to the chunk's fields thus moves the expectation, and chunk_from_row has to follow.
  for (const auto& row : rows) {
    const auto direct = chunk_from_row(row);
    const auto codec = codec::from_value<db::vector_db::TextEmbeddingChunk>(db::db_utils::from_database_value(row));
    const std::string shown = docdb::to_json(row).dump();
    // An ASSERT, because the lines below read the value or the error of both results and rely on
    // both having ended the same way.
    ASSERT_EQ(direct.ok(), codec.ok()) << shown;
    if (codec.ok()) EXPECT_TRUE(*direct == *codec) << shown;
    else EXPECT_EQ(direct.error().message, codec.error().message) << shown;
  }
}

}  // namespace
}  // namespace qel::vector_db
