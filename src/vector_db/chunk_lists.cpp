#include "src/vector_db/chunk_lists.h"

#include "common/unicode.h"

namespace qel::vector_db {

std::vector<ChunkRow> chunk_rows_from_chunks(std::vector<db::vector_db::TextEmbeddingChunk> chunks) {
  std::vector<ChunkRow> out;
  out.reserve(chunks.size());
  for (auto& c : chunks) out.push_back({std::move(c.content), c.seq, std::move(c.embedding)});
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
