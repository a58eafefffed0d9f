/*
 * Stores, replaces and deletes the embedded text chunks of documents in table
 * text_embedding_chunk. Text is split, each piece is embedded by the shared model, and the
 * resulting rows are turned into database values for one insert. Rows are built before the
 * document's lock is taken, so slow embedding does not hold up other writers of that name, and a
 * failure there leaves the stored rows alone. Each write then records its footprint, takes the
 * lock for the file name and only then opens the database. Replacing runs the delete and the
 * insert in one transaction.
 */
#include "src/vector_db/document_store.h"

#include "common/footprint.h"
#include "src/db/record_footprint.h"

#include <mutex>
#include <utility>

#include "common/unicode.h"
#include "src/vector_db/chunk_lists.h"
#include "src/vector_db/text_splitter.h"

namespace qel::vector_db {

// The stored documents as the order of calls names them (one by the file name its chunks are stored
// under, in the calls' footprints, common/footprint.h), and the chunks' table: the calls here name
// the documents their statements touch.
using db::kDocumentThing;
using db::kChunkTable;
namespace {

using db::vector_db::TextEmbeddingChunk;

constexpr std::string_view kDeleteDocument = "DELETE text_embedding_chunk WHERE fileName = $deleteName";
// Rows stored under the same name by another source or extension do not match and stay.
constexpr std::string_view kDeleteOwnedDocument =
    "DELETE text_embedding_chunk WHERE fileName = $deleteName AND source = $source AND extensionId = $extensionId";
// Two files in different folders can share a name: replacing /a/report.pdf leaves the rows of
// /b/report.pdf in place.
constexpr std::string_view kDeleteFileRows =
    "DELETE text_embedding_chunk WHERE fileName = $deleteName AND documentPath = $documentPath";
// The inserted rows are not answered back: only the statement's success is used.
constexpr std::string_view kInsertRows = "INSERT INTO text_embedding_chunk $rows RETURN NONE";

// The one statement's own result, as a status.
Status run_one(docdb::Database& db, std::string_view statement, docdb::Params params) {
  // A query that goes through can still carry a failed statement, so each answer is checked too
  // and the first error is returned.
  QEL_TRY(docdb::Responses answers, db.query(statement, params));
  for (const auto& answer : answers)
    if (!answer.ok()) return Err(answer.error().message);
  return Ok();
}

// The delete of a replace: every row of the name, or only the owner's.
std::pair<std::string_view, docdb::Params> delete_statement(const std::string& file_name,
                                                            const std::optional<ChunkOwner>& owner) {
  docdb::Params params{{"deleteName", docdb::Value(file_name)}};
  if (!owner) return {kDeleteDocument, std::move(params)};
  params["source"] = docdb::Value(owner->source);
  params["extensionId"] = docdb::Value(owner->extension_id);
  return {kDeleteOwnedDocument, std::move(params)};
}

// Takes the rows by value and moves them through, so a caller that is done with them should pass
// them with std::move to avoid copying the embeddings.
docdb::Params rows_param(std::vector<TextEmbeddingChunk> rows) {
  docdb::Array values;
  for (auto& v : chunks_to_database_values(std::move(rows))) values.push_back(std::move(v));
  // Moved in: a braced list would copy every row.
  docdb::Params params;
  params.emplace("rows", docdb::Value(std::move(values)));
  return params;
}

class LocalTextEmbedder final : public TextEmbedder {
 public:
  Result<std::vector<float>> embed_query(const app::VectorDB& store, const std::string& text) const override {
    // The loaded value holds a shared lock on the model slot, so it has to live until the
    // embedding is done.
    QEL_TRY(LoadedEmbeddingModel loaded, load_embedding_model(store));
    auto vector = text_embedding::embed_for_retrieval(*loaded.model, text);
    if (!vector.ok()) return Err("embed_for_retrieval error: " + vector.error().message);
    return vector;
  }
};

}  // namespace

// Takes the last real component, skipping empty and "." parts: "a/b.pdf/" and "a/b.pdf/." both
// give "b.pdf". A path with no such part, like "/", or one ending in ".." is an error.
Result<std::string> file_name_string(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> last;
  for (const auto& part : path.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    last = part;
  }
  if (!last || last->string() == "..") return Err("should have a filename");
  return unicode::to_valid_utf8(last->string());
}

// Finds or creates the mutex of one name while the map is locked, so two callers with the same
// name get the same mutex. The map's lock ends on return and the caller locks the mutex
// afterwards, so waiting for one document does not block lookups of others.
std::shared_ptr<rt::Mutex<>> document_lock(const app::VectorDB& store, const std::string& file_name) {
  auto map = store.document_locks->by_name.lock();
  auto& locks = **map;
  auto it = locks.find(file_name);
  if (it == locks.end()) it = locks.emplace(file_name, std::make_shared<rt::Mutex<>>()).first;
  return it->second;
}

// Answers the model together with a shared lock on its slot, which keeps the model from being
// swapped while the result lives. The first use loads it from the store's model folder; later
// calls find it in the slot.
Result<LoadedEmbeddingModel> load_embedding_model(const app::VectorDB& store) {
  // Loaded or not, the model is what its files hold.
  footprint::touch_listing(app::kEmbeddingModelThing, footprint::Access::Read);
  {
    std::shared_lock slot(store.model->mu);
    if (store.model->model) return LoadedEmbeddingModel{std::move(slot), store.model->model};
  }
  // Loading runs with no lock held. Two first callers may therefore both load, and the later one's
  // model replaces the earlier one's in the slot.
  QEL_TRY(std::shared_ptr<text_embedding::EmbeddingModel> loaded, text_embedding::EmbeddingModel::load(store.model_dir));
  {
    // The block ends the exclusive lock before the shared one is requested below; a thread holding
    // both on one mutex would deadlock.
    std::unique_lock slot(store.model->mu);
    store.model->model = std::move(loaded);
  }
  std::shared_lock slot(store.model->mu);
  // Checked again because the slot was unlocked for a moment between storing and this read, and
  // another thread could have emptied it.
  if (!store.model->model) return Err("Text embedding model not initialized");
  return LoadedEmbeddingModel{std::move(slot), store.model->model};
}

// Makes one row per piece of text, numbered from 0 in text order. It is all or nothing: if one
// piece fails to embed, the error is returned and no rows are.
Result<std::vector<TextEmbeddingChunk>> build_chunk_rows(const app::VectorDB& store, const std::string& file_name,
                                                         const std::string& text, uint32_t max_chunk_size,
                                                         const std::optional<ChunkOptions>& options) {
  std::vector<std::string> chunks = split_markdown(text, max_chunk_size);
  // Tested before the model is fetched, so text without chunks fails without loading anything.
  if (chunks.empty()) return Err("Document extraction produced no chunks for " + file_name);
  QEL_TRY(LoadedEmbeddingModel loaded, load_embedding_model(store));
  std::vector<TextEmbeddingChunk> rows;
  rows.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The embedding must be made before the text is moved into the row further down.
    QEL_TRY(std::vector<float> vector, text_embedding::embed_for_storage(*loaded.model, chunks[i]));
    TextEmbeddingChunk row;
    row.embedding = std::move(vector);
    row.file_name = file_name;
    row.content = std::move(chunks[i]);
    row.seq = static_cast<uint32_t>(i);
    if (options) {
      row.source = options->source;
      row.extension_id = options->extension_id;
      // Set only when hidden is requested; otherwise the field keeps its default instead of an
      // explicit false.
      if (options->hidden) row.hidden_from_document_list = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status delete_document_chunks(const app::VectorDB& store, const std::filesystem::path& path) {
  QEL_TRY(std::string file_name, file_name_string(path));
  footprint::touch(kDocumentThing, file_name, footprint::Access::Write);
  db::NamedByCaller named(kChunkTable);
  // The mutex pointer is declared before the guard, so on return the guard is released first and
  // the mutex it refers to is still alive.
  auto lock = document_lock(store, file_name);
  auto held = lock->lock();
  if (!held.ok()) return Err(held.error().message);
  QEL_TRY(docdb::Database db, open_database(store));
  QEL_TRY(docdb::Responses answers, db.query(kDeleteDocument, docdb::Params{{"deleteName", docdb::Value(file_name)}}));
  (void)answers;  // the statement's own result is not looked at
  return Ok();
}

// Takes the stored name as given, not a path, and unlike the delete by path it reports an error of
// the statement itself.
Status delete_owned_document_rows(const app::VectorDB& store, const std::string& file_name, const ChunkOwner& owner) {
  footprint::touch(kDocumentThing, file_name, footprint::Access::Write);
  db::NamedByCaller named(kChunkTable);
  auto lock = document_lock(store, file_name);
  auto held = lock->lock();
  if (!held.ok()) return Err(held.error().message);
  QEL_TRY(docdb::Database db, open_database(store));
  auto [statement, params] = delete_statement(file_name, owner);
  return run_one(db, statement, std::move(params));
}

// Issues no delete, so rows already stored under the name stay beside the new ones.
Status insert_document_chunks(const app::VectorDB& store, const std::filesystem::path& path, const std::string& text,
                              uint32_t max_chunk_size) {
  QEL_TRY(std::string file_name, file_name_string(path));
  QEL_TRY(std::vector<TextEmbeddingChunk> rows, build_chunk_rows(store, file_name, text, max_chunk_size, std::nullopt));
  footprint::touch(kDocumentThing, file_name, footprint::Access::Write);
  db::NamedByCaller named(kChunkTable);
  auto lock = document_lock(store, file_name);
  auto held = lock->lock();
  if (!held.ok()) return Err(held.error().message);
  QEL_TRY(docdb::Database db, open_database(store));
  return run_one(db, kInsertRows, rows_param(std::move(rows)));
}

Status ingest_document_chunks(const app::VectorDB& store, const std::filesystem::path& path, const std::string& text,
                              uint32_t max_chunk_size, const std::optional<ChunkOptions>& options) {
  QEL_TRY(std::string file_name, file_name_string(path));
  QEL_TRY(std::vector<TextEmbeddingChunk> rows, build_chunk_rows(store, file_name, text, max_chunk_size, options));
  // Reached only once all rows exist, so text that yields no chunks or cannot be embedded leaves
  // the old version stored.
  return replace_document_rows(store, file_name, std::move(rows));
}

// Gives one spelling per file, so that a later replace finds the rows of an earlier one. Symbolic
// links are resolved where the path exists and a missing tail is accepted; if that fails, the path
// is only made absolute and tidied as text, as in /a/b/../c.pdf to /a/c.pdf.
std::string document_path_text(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::weakly_canonical(path, ec);
  if (ec) absolute = std::filesystem::absolute(path, ec).lexically_normal();
  return unicode::to_valid_utf8(absolute.string());
}

Status replace_file_chunks(const app::VectorDB& store, const std::filesystem::path& path, const std::string& text,
                           uint32_t max_chunk_size) {
  QEL_TRY(std::string file_name, file_name_string(path));
  QEL_TRY(std::vector<TextEmbeddingChunk> rows, build_chunk_rows(store, file_name, text, max_chunk_size, std::nullopt));
  const std::string document_path = document_path_text(path);
  // The new rows carry the very text the delete below compares with; a differing form would leave
  // them behind at the next replace.
  for (auto& row : rows) row.document_path = document_path;
  footprint::touch(kDocumentThing, file_name, footprint::Access::Write);
  db::NamedByCaller named(kChunkTable);
  auto lock = document_lock(store, file_name);
  auto held = lock->lock();
  if (!held.ok()) return Err(held.error().message);
  QEL_TRY(docdb::Database db, open_database(store));
  // Both statements must run on tx, not db, so that the old rows vanish only if the new ones are
  // stored.
  QEL_TRY(docdb::Database tx, db.begin());
  Status done = run_one(tx, kDeleteFileRows,
                        docdb::Params{{"deleteName", docdb::Value(file_name)}, {"documentPath", docdb::Value(document_path)}});
  if (done.ok()) done = run_one(tx, kInsertRows, rows_param(std::move(rows)));
  if (!done.ok()) {
    if (Status cancelled = tx.cancel(); !cancelled.ok())
      return Err("failed to cancel replace document transaction after error: " + done.error().message);
    return done;
  }
  return tx.commit();
}

// The owner narrows the delete only. The rows are inserted as given, so they must already carry
// the matching source and extension id for a later owned delete to find them.
Status replace_document_rows(const app::VectorDB& store, const std::string& file_name,
                             std::vector<TextEmbeddingChunk> rows, const std::optional<ChunkOwner>& owner) {
  footprint::touch(kDocumentThing, file_name, footprint::Access::Write);
  db::NamedByCaller named(kChunkTable);
  auto lock = document_lock(store, file_name);
  auto held = lock->lock();
  if (!held.ok()) return Err(held.error().message);
  QEL_TRY(docdb::Database db, open_database(store));
  QEL_TRY(docdb::Database tx, db.begin());
  auto [delete_rows, delete_params] = delete_statement(file_name, owner);
  Status done = run_one(tx, delete_rows, std::move(delete_params));
  if (done.ok()) done = run_one(tx, kInsertRows, rows_param(std::move(rows)));
  if (!done.ok()) {
    // If cancelling fails too, the message still carries the error of the failed statement;
    // otherwise that error is returned unchanged.
    if (Status cancelled = tx.cancel(); !cancelled.ok())
      return Err("failed to cancel replace document transaction after error: " + done.error().message);
    return done;
  }
  return tx.commit();
}

std::shared_ptr<const TextEmbedder> local_text_embedder() {
  // Created once, on first use, and shared by all callers; the embedder has no state of its own,
  // since the model is kept in the store.
  static const auto embedder = std::make_shared<const LocalTextEmbedder>();
  return embedder;
}

}  // namespace qel::vector_db
