// What the document tools hand back: search hits cut to the tool's limit and the chunks of one
// document under its requested name, with their JSON records (keys in this order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "src/db/vector_db/text_embedding_chunk.h"
#include "src/vector_db/chunk_lists.h"

namespace qel::model_engine::rig_tools {

namespace search_documents {
struct SearchHit {
  std::string file_name;
  std::string content;
  float similarity = 0;
  uint32_t seq = 0;
  bool operator==(const SearchHit&) const = default;
};

constexpr auto qel_record(codec::tag<SearchHit>) {
  using namespace codec;
  return record<SearchHit>("DocumentSearchHit", required("file_name", &SearchHit::file_name),
                           required("content", &SearchHit::content), required("similarity", &SearchHit::similarity),
                           required("seq", &SearchHit::seq));
}

// The first `limit` rows (already ordered by the tool) as hits; later rows are not converted.
std::vector<SearchHit> top_search_hits(std::vector<db::vector_db::TextEmbeddingChunk> rows, uint8_t limit);
}  // namespace search_documents

namespace read_document {
struct DocumentChunk {
  std::string file_name;
  std::string content;
  uint32_t seq = 0;
  bool operator==(const DocumentChunk&) const = default;
};

constexpr auto qel_record(codec::tag<DocumentChunk>) {
  using namespace codec;
  return record<DocumentChunk>("ReadDocumentChunk", required("file_name", &DocumentChunk::file_name),
                               required("content", &DocumentChunk::content), required("seq", &DocumentChunk::seq));
}

// Every row as a chunk named `document_name`.
std::vector<DocumentChunk> chunks_with_document_name(std::vector<vector_db::ChunkRow> rows,
                                                     std::string_view document_name);
}  // namespace read_document

}  // namespace qel::model_engine::rig_tools
