#include "src/vector_db/vector_store.h"

#include "common/footprint.h"
#include "src/db/record_footprint.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include "common/codec.h"
#include "common/log.h"
#include "src/db/db_utils.h"

namespace qel::vector_db {

// The stored documents as the order of calls names them (one by the file name its chunks are stored
// under, in the calls' footprints, common/footprint.h), and the chunks' table: the calls here name
// the documents their statements touch.
using db::kDocumentThing;
using db::kChunkTable;
constexpr std::string_view kChunkLogTarget = "ponterra_lib::vector_db";
namespace {

using db::vector_db::TextEmbeddingChunk;

constexpr std::string_view kDocumentChunks =
    "SELECT content, seq, embedding FROM text_embedding_chunk WHERE fileName = $fileName ORDER BY seq;";
// The extension's document tools filter the answer by extensionId and hiddenFromDocumentList.
constexpr std::string_view kSimilarChunks =
    "SELECT fileName, content, seq, extensionId, hiddenFromDocumentList, vector::similarity::cosine(embedding, "
    "$embedding) AS similarity FROM text_embedding_chunk WHERE fileName IN $allowed_documents;";
constexpr std::string_view kNearestChunks =
    "SELECT fileName, content, seq, vector::similarity::cosine(embedding, $embedding) AS similarity FROM "
    "text_embedding_chunk WHERE fileName IN $allowed_documents ORDER BY similarity DESC LIMIT $limit;";
constexpr std::string_view kCountChunks =
    "SELECT count() FROM text_embedding_chunk WHERE fileName = $fileName GROUP ALL;";
constexpr std::string_view kAnyChunk = "SELECT seq FROM text_embedding_chunk WHERE fileName IN $allowed_documents LIMIT 1;";

// A row whose members are all plain (the kinds and ranges the chunk's fields take as they are) read
// directly into `c`, a default chunk; false for any other row, which the record codec reads (and
// reports), and `c` is then left part-filled. A row given as non-const gives its two long texts
// (file name and content) to the chunk, once the whole row has proved plain; the row is left
// untouched otherwise.
template <class Row>
bool plain_chunk(Row& row, TextEmbeddingChunk& c) {
  if (!row.is_object()) return false;
  auto number = [](const docdb::Value& v, float& out) {
    if (v.is_int()) out = static_cast<float>(static_cast<double>(v.as_int()));
    else if (v.is_float() && std::isfinite(v.as_float())) out = static_cast<float>(v.as_float());
    else return false;
    return true;
  };
  auto text = [](const docdb::Value& v, std::optional<std::string>& out) {
    if (v.is_null()) out.reset();
    else if (v.is_string()) out = v.as_string();
    else return false;
    return true;
  };
  decltype(&row) file_name = nullptr;
  decltype(&row) content = nullptr;
  for (auto& [name, v] : row.as_object()) {
    if (v.is_none()) continue;
    bool ok = false;
    // The member names differ in length: one comparison of equal lengths tells the member.
    const std::string_view n(name);
    switch (n.size()) {
      case 8:
      case 7:
        if (n == "fileName" || n == "content") {
          ok = v.is_string();
          (n.size() == 8 ? file_name : content) = &v;
        }
        break;
      case 3:
        if (n == "seq") {
          ok = v.is_int() && v.as_int() >= 0 && v.as_int() <= static_cast<int64_t>(UINT32_MAX);
          if (ok) c.seq = static_cast<uint32_t>(v.as_int());
        }
        break;
      case 10:
        if (n == "similarity") ok = number(v, c.similarity);
        break;
      case 6:
        if (n == "source") ok = text(v, c.source);
        break;
      case 11:
        if (n == "extensionId") ok = text(v, c.extension_id);
        break;
      case 22:
        if (n == "hiddenFromDocumentList") {
          ok = v.is_null() || v.is_bool();
          if (v.is_bool()) c.hidden_from_document_list = v.as_bool();
        }
        break;
      case 9:
        if (n == "embedding" && v.is_array()) {
          ok = true;
          c.embedding.reserve(v.as_array().size());
          for (const auto& x : v.as_array()) {
            float f = 0;
            ok = ok && number(x, f);
            c.embedding.push_back(f);
          }
        }
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  auto take = [](auto* v, std::string& out) {
    if (v == nullptr) return;
    if constexpr (std::is_const_v<std::remove_pointer_t<decltype(v)>>) {
      out = v->as_string();
    } else {
      out = std::move(v->as_string());
    }
  };
  take(file_name, c.file_name);
  take(content, c.content);
  return true;
}

}  // namespace

Result<TextEmbeddingChunk> chunk_from_row(const docdb::Value& row) {
  TextEmbeddingChunk plain = TextEmbeddingChunk::make_default();
  if (plain_chunk(row, plain)) return plain;
  return codec::from_value<TextEmbeddingChunk>(db::db_utils::from_database_value(row));
}

namespace {

// The rows of a one-statement query read as chunks, each as the database gives it.
Result<std::vector<TextEmbeddingChunk>> query_chunks(const app::VectorDB& store, std::string_view statement,
                                                     const docdb::Params& params) {
  QEL_TRY(docdb::Database db, open_database(store));
  // Each chunk starts as a copy of one default chunk: copying its empty members costs less than
  // making a default chunk anew and moving it into the list.
  static const TextEmbeddingChunk kDefault = TextEmbeddingChunk::make_default();
  std::vector<TextEmbeddingChunk> out;
  QEL_TRY(docdb::Responses answers, db.query_rows(statement, params, [&](docdb::Value& row) {
            // Each chunk is read in its place in the list.
            TextEmbeddingChunk& chunk = out.emplace_back(kDefault);
            if (plain_chunk(row, chunk)) return true;
            auto read = chunk_from_row(row);
            if (!read.ok()) {
              // A chunk edited from outside is left out of what the document shows, named by its
              // document and place: the others are read.
              const docdb::Value& file = row.get("fileName");
              QEL_WARN(kChunkLogTarget, "Leaving out a stored chunk of {} (seq {}) that cannot be read: {}",
                       file.is_string() ? file.as_string() : row.get("fileName").to_json_text().substr(0, 100),
                       row.get("seq").to_json_text().substr(0, 40), read.error().message.substr(0, 200));
              out.pop_back();
              return true;
            }
            chunk = std::move(*read);
            return true;
          }));
  if (answers.size() != 1) return Err("the chunk query gave no single result");
  if (!answers.front().ok()) return Err(answers.front().error().message);
  return out;
}

}  // namespace

Result<docdb::Database> open_database(const app::VectorDB& store) {
  if (!store.database) return Err("the main database is not open");
  auto guard = store.database->read();
  if (!guard.ok()) return Err(guard.error().message);
  const std::optional<docdb::Database>& db = **guard;
  if (!db) return Err("the main database is not open");
  return *db;
}

Result<std::vector<ChunkRow>> document_chunks(const app::VectorDB& store, const std::string& file_name) {
  footprint::touch(kDocumentThing, file_name, footprint::Access::Read);
  db::NamedByCaller named(kChunkTable);
  QEL_TRY(std::vector<TextEmbeddingChunk> chunks,
          query_chunks(store, kDocumentChunks, docdb::Params{{"fileName", docdb::Value(file_name)}}));
  return chunk_rows_from_chunks(std::move(chunks));
}

Result<uint32_t> count_document_chunks(const app::VectorDB& store, const std::string& file_name) {
  footprint::touch(kDocumentThing, file_name, footprint::Access::Read);
  db::NamedByCaller named(kChunkTable);
  QEL_TRY(docdb::Database db, open_database(store));
  QEL_TRY(docdb::Responses answers, db.query(kCountChunks, docdb::Params{{"fileName", docdb::Value(file_name)}}));
  if (answers.size() != 1) return Err("the chunk query gave no single result");
  if (!answers.front().ok()) return Err(answers.front().error().message);
  const docdb::Value& rows = *answers.front();
  if (!rows.is_array() || rows.as_array().empty()) return 0u;  // no row: nothing counted
  const docdb::Value& first = rows.as_array().front();
  if (!first.is_object() || !first.as_object().contains("count")) return Err("the chunk count is missing");
  const docdb::Value& count = first.as_object().at("count");
  if (!count.is_int() || count.as_int() < 0) return Err("the chunk count is not a count");
  return static_cast<uint32_t>(std::min<int64_t>(count.as_int(), UINT32_MAX));
}

Result<std::vector<TextEmbeddingChunk>> similarity_search(const std::vector<std::string>& allowed_documents,
                                                          const app::VectorDB& store, const std::string& query,
                                                          std::optional<uint32_t> limit, const TextEmbedder& embedder) {
  docdb::Array names;
  names.reserve(allowed_documents.size());
  for (const auto& name : allowed_documents) {
    footprint::touch(kDocumentThing, name, footprint::Access::Read);
    names.emplace_back(name);
  }
  db::NamedByCaller named(kChunkTable);
  // Documents without any stored chunk have nothing to rank: the query is not embedded then.
  {
    QEL_TRY(docdb::Database db, open_database(store));
    QEL_TRY(docdb::Responses answers, db.query(kAnyChunk, docdb::Params{{"allowed_documents", docdb::Value(names)}}));
    if (answers.size() != 1) return Err("the chunk query gave no single result");
    if (!answers.front().ok()) return Err(answers.front().error().message);
    if (!answers.front()->is_array() || answers.front()->as_array().empty()) return std::vector<TextEmbeddingChunk>{};
  }
  QEL_TRY(std::vector<float> embedding, embedder.embed_query(store, query));
  docdb::Params params{{"embedding", docdb::Value(docdb::Floats{std::move(embedding)})},
                       {"allowed_documents", docdb::Value(std::move(names))}};
  if (limit) params["limit"] = docdb::Value(static_cast<int64_t>(*limit));
  return query_chunks(store, limit ? kNearestChunks : kSimilarChunks, params);
}

}  // namespace qel::vector_db
