// A main database in a folder with document chunks in it, and a query embedder whose similarities
// the test chooses: every query embeds to the first axis, and a chunk stored with similarity s
// gets a unit vector whose cosine to that axis is s.
#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/db/main_database.h"
#include "src/db/database_state.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/vector_db/chunk_lists.h"
#include "src/vector_db/vector_store.h"

namespace qel::vector_db::testing {

// The dimension the main schema's vector index takes.
inline constexpr size_t kEmbeddingDimension = 768;

inline std::vector<float> vector_with_similarity(float similarity) {
  std::vector<float> v(kEmbeddingDimension, 0.0f);
  v[0] = similarity;
  v[1] = std::sqrt(std::max(0.0f, 1.0f - similarity * similarity));
  return v;
}

class AxisEmbedder final : public TextEmbedder {
 public:
  Result<std::vector<float>> embed_query(const app::VectorDB&, const std::string& text) const override {
    std::lock_guard lock(mu_);
    queries_.push_back(text);
    return vector_with_similarity(1.0f);
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> queries_;
};

// An embedder that fails every query with the test's own message.
class FailingEmbedder final : public TextEmbedder {
 public:
  explicit FailingEmbedder(std::string message) : message_(std::move(message)) {}
  Result<std::vector<float>> embed_query(const app::VectorDB&, const std::string&) const override {
    return Err(message_);
  }

 private:
  std::string message_;
};

// The main database opened in `folder` (schema applied) and a store over it.
class ChunkStore {
 public:
  explicit ChunkStore(const std::filesystem::path& folder) {
    auto db = app::open_main_database(folder);
    EXPECT_TRUE(db.ok()) << db.error().message;
    if (!db.ok()) return;
    db_ = *db;
    auto state = std::make_shared<app::DatabaseState>();
    **state->write() = *db;
    store_ = app::VectorDB{state, folder / "model"};
  }

  // Stores a new row as ingestion does: without an id, which the database gives it.
  void add(const std::string& file, uint32_t seq, const std::string& content, float similarity) {
    db::vector_db::TextEmbeddingChunk chunk;
    chunk.file_name = file;
    chunk.seq = seq;
    chunk.content = content;
    chunk.embedding = vector_with_similarity(similarity);
    auto answer = db_->query("CREATE text_embedding_chunk CONTENT $row;",
                             docdb::Params{{"row", text_embedding_chunk_to_value(chunk)}});
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    ASSERT_TRUE(answer->at(0).ok()) << answer->at(0).error().message;
  }

  const app::VectorDB& store() const { return store_; }

 private:
  std::optional<docdb::Database> db_;
  app::VectorDB store_;
};

}  // namespace qel::vector_db::testing
