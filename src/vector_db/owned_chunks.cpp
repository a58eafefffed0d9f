/*
 * Both calls reduce the path to its file name first, so a path without one fails before any row is
 * built or removed; the document store functions then do the row work for the given owner.
 */
#include "src/vector_db/owned_chunks.h"

#include <utility>

namespace qel::vector_db {

Status replace_owned_document_chunks(const app::VectorDB& store, const std::string& document_path,
                                     const std::string& text, uint32_t chunk_size, const ChunkOwner& owner) {
  QEL_TRY(std::string file_name, file_name_string(document_path));
  // The third value ends up as hidden_from_document_list on the rows.
  const ChunkOptions options{owner.source, owner.extension_id, true};
  QEL_TRY(std::vector<db::vector_db::TextEmbeddingChunk> rows,
          build_chunk_rows(store, file_name, text, chunk_size, options));
  return replace_document_rows(store, file_name, std::move(rows), owner);
}

Status delete_owned_document_chunks(const app::VectorDB& store, const std::string& document_path,
                                    const ChunkOwner& owner) {
  QEL_TRY(std::string file_name, file_name_string(document_path));
  return delete_owned_document_rows(store, file_name, owner);
}

}  // namespace qel::vector_db
