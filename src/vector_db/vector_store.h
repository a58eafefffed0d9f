// Queries of the document store over table `text_embedding_chunk` of the main database: the chunks
// of one document, and the chunks of chosen documents ranked against a query by cosine similarity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "src/db/vector_db/text_embedding_chunk.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/vector_db/chunk_lists.h"

namespace qel::vector_db {

// Turns a search query into the vector it is compared by (the same embedding space as the
// stored chunks). The store is the one searched: the local model lives in its model slot. The
// embedder that chat turns use is the text embedding slot of the application's services
// (src/services/registry.h): the local model (document_store.h).
class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual Result<std::vector<float>> embed_query(const app::VectorDB& store, const std::string& text) const = 0;
};

// A handle on the open main database behind the store (taken under the read side of the
// store's database state); an error when it is not open.
Result<docdb::Database> open_database(const app::VectorDB& store);

// A row of table `text_embedding_chunk` as the chunk it stores (the record codec's reading of it
// as JSON, without going through JSON for rows of plain members).
Result<db::vector_db::TextEmbeddingChunk> chunk_from_row(const docdb::Value& row);

// Every chunk row of the document `file_name`, by seq; an error when the main database is not
// open or the query fails.
Result<std::vector<ChunkRow>> document_chunks(const app::VectorDB& store, const std::string& file_name);

// The number of chunk rows of the document `file_name` (what document_chunks would give, without
// reading them); an error when the main database is not open or the query fails.
Result<uint32_t> count_document_chunks(const app::VectorDB& store, const std::string& file_name);

// The chunks of the allowed documents with `file_name`, `content`, `seq` and `similarity` (cosine
// similarity of their embedding to the embedded query). Without `limit` every chunk of those
// documents, in the database's order, with `extensionId` and `hiddenFromDocumentList` too; with it
// only the `limit` most similar, most similar first.
// An error when the query cannot be embedded or the query fails.
Result<std::vector<db::vector_db::TextEmbeddingChunk>> similarity_search(
    const std::vector<std::string>& allowed_documents, const app::VectorDB& store, const std::string& query,
    std::optional<uint32_t> limit, const TextEmbedder& embedder);

}  // namespace qel::vector_db
