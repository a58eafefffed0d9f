// What the document tools hand back: search hits cut to the tool's limit and the chunks of one
// document under its requested name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Every row as a chunk named `document_name`.
std::vector<DocumentChunk> chunks_with_document_name(std::vector<vector_db::ChunkRow> rows,
                                                     std::string_view document_name);
}  // namespace read_document

}  // namespace qel::model_engine::rig_tools
