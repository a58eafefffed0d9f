// Lists the vector store derives from its rows: chunk rows of one document and the Markdown
// sections of OCR-read pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/docdb/value.h"
#include "src/db/vector_db/text_embedding_chunk.h"

namespace qel::vector_db {

// The fields the per-document chunk query selects.
struct ChunkRow {
  std::string content;
  uint32_t seq = 0;
  std::vector<float> embedding;
  bool operator==(const ChunkRow&) const = default;
};

std::vector<ChunkRow> chunk_rows_from_chunks(std::vector<db::vector_db::TextEmbeddingChunk> chunks);

// The chunk as a row of table `text_embedding_chunk`: its written fields as a database object
// whose "id", when the chunk has one, is the record identifier itself.
docdb::Value text_embedding_chunk_to_value(const db::vector_db::TextEmbeddingChunk& chunk);
// One database value per chunk, in order, for inserting a document's new chunks.
std::vector<docdb::Value> chunks_to_database_values(std::vector<db::vector_db::TextEmbeddingChunk> chunks);

// The text the OCR model read from one page (1-based page number).
struct OcrPageResult {
  uint64_t page_number = 0;
  std::string text;
};

// "## Page N\n\n" followed by the page's text trimmed of Unicode white space, one per page.
std::vector<std::string> ocr_page_sections(std::vector<OcrPageResult> pages);

}  // namespace qel::vector_db
