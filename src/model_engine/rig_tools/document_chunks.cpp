/*
 * Turns stored rows into the records the document tools return. Both functions take their rows by
 * value and move the strings out of them, so a caller that still needs its rows must pass a copy.
 */
#include "src/model_engine/rig_tools/document_chunks.h"

namespace qel::model_engine::rig_tools {

namespace search_documents {
std::vector<SearchHit> top_search_hits(std::vector<db::vector_db::TextEmbeddingChunk> rows, uint8_t limit) {
  std::vector<SearchHit> out;
  // With 3 rows and a limit of 5, n is 3; a limit of 0 gives an empty list.
  const size_t n = std::min<size_t>(rows.size(), limit);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back({std::move(rows[i].file_name), std::move(rows[i].content), rows[i].similarity, rows[i].seq});
  return out;
}
}  // namespace search_documents

namespace read_document {
std::vector<DocumentChunk> chunks_with_document_name(std::vector<vector_db::ChunkRow> rows,
                                                     std::string_view document_name) {
  std::vector<DocumentChunk> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back({std::string(document_name), std::move(r.content), r.seq});
  return out;
}
}  // namespace read_document

}  // namespace qel::model_engine::rig_tools
