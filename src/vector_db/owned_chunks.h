// Documents in the store that belong to someone: rows of table `text_embedding_chunk` that carry a
// `source` and an `extensionId` (an extension's document snapshots). Replacing or deleting them
// touches only the rows with that file name, source and extension id, never a document of the
// same file name that someone else stored.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/vector_db/document_store.h"

namespace qel::vector_db {

// Cuts `text` into chunks of at most `chunk_size` characters, embeds them and, in one transaction
// under the document's lock, replaces the owner's rows of the document named by the last component
// of `document_path` with them (hidden from the document list). Nothing is written before every
// chunk is embedded; the model must already be in the store's model folder.
Status replace_owned_document_chunks(const app::VectorDB& store, const std::string& document_path,
                                     const std::string& text, uint32_t chunk_size, const ChunkOwner& owner);

// Deletes the owner's rows of the document named by the last component of `document_path`
// ("should have a filename" for a path without one). No matching row is no failure.
Status delete_owned_document_chunks(const app::VectorDB& store, const std::string& document_path,
                                    const ChunkOwner& owner);

}  // namespace qel::vector_db
