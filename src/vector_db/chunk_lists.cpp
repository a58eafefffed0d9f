#include "src/vector_db/chunk_lists.h"

#include "common/unicode.h"
#include "src/db/db_utils.h"

namespace qel::vector_db {

std::vector<ChunkRow> chunk_rows_from_chunks(std::vector<db::vector_db::TextEmbeddingChunk> chunks) {
  std::vector<ChunkRow> out;
  out.reserve(chunks.size());
  for (auto& c : chunks) out.push_back({std::move(c.content), c.seq, std::move(c.embedding)});
  return out;
}

namespace {

// The row of a chunk whose embedding is taken out of it.
docdb::Value chunk_value(db::vector_db::TextEmbeddingChunk& chunk) {
  // The embedding goes in packed, as one value rather than one per number; the database stores
  // and reads it back exactly as the array of those numbers.
  std::vector<float> embedding = std::move(chunk.embedding);
  chunk.embedding.clear();
  // A chunk holds no integer beyond the database's range, so the conversion always succeeds.
  auto converted = db::db_utils::to_database_value(codec::to_value(chunk));
  docdb::Value value = converted.ok() ? std::move(converted).value() : docdb::Value(docdb::Object{});
  if (!value.is_object()) return value;
  value.as_object()["embedding"] = docdb::Value(docdb::Floats{std::move(embedding)});
  // A new row has no id: the database gives it one, so the key is left out rather than null.
  if (chunk.id) {
    value.as_object()["id"] = docdb::Value(db::db_utils::to_database_id(*chunk.id));
  } else {
    value.as_object().erase("id");
  }
  return value;
}

}  // namespace

docdb::Value text_embedding_chunk_to_value(const db::vector_db::TextEmbeddingChunk& chunk) {
  db::vector_db::TextEmbeddingChunk copy = chunk;
  return chunk_value(copy);
}

std::vector<docdb::Value> chunks_to_database_values(std::vector<db::vector_db::TextEmbeddingChunk> chunks) {
  std::vector<docdb::Value> out;
  out.reserve(chunks.size());
  for (auto& c : chunks) out.push_back(chunk_value(c));
  return out;
}

std::vector<std::string> ocr_page_sections(std::vector<OcrPageResult> pages) {
  std::vector<std::string> out;
  out.reserve(pages.size());
  for (const auto& p : pages)
    out.push_back("## Page " + std::to_string(p.page_number) + "\n\n" + std::string(unicode::trim(p.text)));
  return out;
}

}  // namespace qel::vector_db
