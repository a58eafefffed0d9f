// Writes of the document store and what they need: a document's file name, the per-document
// locks, the loaded embedding model, and the chunk rows built from a text.
//
// Lock order: the embedding model's lock is taken and released before any document lock; a
// document lock is taken before the read side of the database handle. Rows of one file name are
// written by one request at a time; reads take no document lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/runtime/lock.h"
#include "src/db/vector_db/text_embedding_chunk.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/vector_db/text_embedding/embedding_model.h"
#include "src/vector_db/vector_store.h"

namespace qel::vector_db {

// Where a stored text came from: copied into every row built with it.
struct ChunkOptions {
  std::optional<std::string> source;
  std::optional<std::string> extension_id;
  bool hidden = false;
};

// One owner's rows among those of a file name: the rows that carry exactly this source and
// extension id (an extension's document snapshots).
struct ChunkOwner {
  std::string source;
  std::string extension_id;
};

// The last component of the path as text (invalid UTF-8 replaced by U+FFFD); trailing separators
// and "." components do not count. "should have a filename" for an empty path, a root, or a path
// ending in "..".
Result<std::string> file_name_string(const std::filesystem::path& path);

// The shared lock of one file name's rows, made on first use.
std::shared_ptr<rt::Mutex<>> document_lock(const app::VectorDB& store, const std::string& file_name);

// The store's model, loaded on first use, with the read side of its slot held.
struct LoadedEmbeddingModel {
  std::shared_lock<std::shared_mutex> slot;
  std::shared_ptr<text_embedding::EmbeddingModel> model;
};
Result<LoadedEmbeddingModel> load_embedding_model(const app::VectorDB& store);

// The text cut into chunks of at most `max_chunk_size` characters, each embedded for storage,
// as new rows (no id) numbered from 0. "Document extraction produced no chunks for {name}" when
// the text has none.
Result<std::vector<db::vector_db::TextEmbeddingChunk>> build_chunk_rows(const app::VectorDB& store,
                                                                        const std::string& file_name,
                                                                        const std::string& text, uint32_t max_chunk_size,
                                                                        const std::optional<ChunkOptions>& options);

// Every row of the path's file name removed; a name without rows succeeds.
Status delete_document_chunks(const app::VectorDB& store, const std::filesystem::path& path);
// The rows of `file_name` that `owner` owns removed, under the document's lock; none is no failure.
Status delete_owned_document_rows(const app::VectorDB& store, const std::string& file_name, const ChunkOwner& owner);
// The text's rows added beside the document's existing rows.
Status insert_document_chunks(const app::VectorDB& store, const std::filesystem::path& path, const std::string& text,
                              uint32_t max_chunk_size);
// The text's rows in place of all of the document's rows, in one transaction.
Status ingest_document_chunks(const app::VectorDB& store, const std::filesystem::path& path, const std::string& text,
                              uint32_t max_chunk_size, const std::optional<ChunkOptions>& options);
// The text's rows, marked with the file's path (absolute, normalised), in place of the rows of the
// file name that carry that path, in one transaction: a file ingested again replaces its own rows,
// and another file of the same name (or an extension's snapshot of it) keeps its rows.
Status replace_file_chunks(const app::VectorDB& store, const std::filesystem::path& path, const std::string& text,
                           uint32_t max_chunk_size);
// The path text that `replace_file_chunks` marks a file's rows with.
std::string document_path_text(const std::filesystem::path& path);
// The transactional part of the above, under the document's lock: the rows of `file_name` deleted
// (with an owner, only that owner's rows) and `rows` inserted, or (on any failure) the rows as
// they were.
Status replace_document_rows(const app::VectorDB& store, const std::string& file_name,
                             std::vector<db::vector_db::TextEmbeddingChunk> rows,
                             const std::optional<ChunkOwner>& owner = std::nullopt);

// The query embedder of the local model: the store's model embeds the query for retrieval.
std::shared_ptr<const TextEmbedder> local_text_embedder();

}  // namespace qel::vector_db
