/*
 * Answers a query with the best-matching document chunks, ranked by similarity. The search first
 * settles which documents are in scope, then runs the similarity search under the store's read
 * guard, drops hidden rows where the request asks for it, sorts, and cuts the list down to hits.
 * The tool call is a thin layer that turns JSON arguments into a search request and the hits back
 * into JSON. Filtering and sorting both come before the cut, so rows that are dropped do not take
 * up places among the hits.
 */
#include "src/model_engine/rig_tools/search_documents.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/utils/log_buffer.h"
#include "src/model_engine/rig_tools/current_conversation.h"
#include "src/model_engine/rig_tools/tool_contract.h"
#include "src/vector_db/document_store.h"
#include "src/vector_db/vector_store.h"

namespace qel::model_engine::rig_tools::search_documents {
namespace {

constexpr const char* kLog = "ponterra_lib::model_engine::rig_tools::search_documents";

// Higher similarity first; a similarity that is no number goes after every number.
bool ranks_before(const db::vector_db::TextEmbeddingChunk& a, const db::vector_db::TextEmbeddingChunk& b) {
  if (std::isnan(a.similarity)) return false;
  if (std::isnan(b.similarity)) return true;
  return a.similarity > b.similarity;
}

}  // namespace

Result<std::vector<SearchHit>> search(const ToolTurnContext& turn, const SearchRequest& request) {
  QEL_TRY(auto thread, read_current_thread(turn));
  std::vector<std::string> allowed;
  // Names given in the request replace the thread's files as the scope, so a null thread is an
  // error only when no names were given.
  if (request.document_names) {
    allowed = *request.document_names;
  } else {
    if (!thread) return Err("Thread not found");
    allowed = thread->files;
  }
  if (!turn.vector_db) return Err(kVectorDbNotInitialized);
  auto guard = turn.vector_db->read();
  if (!guard.ok()) return Err(guard.error().message);
  const std::optional<app::VectorDB>& store = **guard;
  if (!store) return Err(kVectorDbNotInitialized);

  // The turn's own embedder takes precedence over the local one. Holding it in a shared_ptr keeps
  // it alive while the search uses the reference.
  const std::shared_ptr<const vector_db::TextEmbedder> embedder =
      turn.embedder ? turn.embedder : vector_db::local_text_embedder();
  auto found = vector_db::similarity_search(allowed, *store, request.query, std::nullopt, *embedder);
  if (!found.ok()) return Err("retrieve_documents error: " + found.error().message);
  std::vector<db::vector_db::TextEmbeddingChunk> rows = std::move(*found);
  // Applies only when the request both names documents and sets the flag. A row without the hidden
  // mark counts as visible and stays. A hidden row stays only if its extension id equals the
  // caller's: caller "a" keeps hidden rows of "a" and loses those of "b", and a request without a
  // caller id loses all hidden rows.
  if (request.document_names && request.hide_other_extensions_rows) {
    std::erase_if(rows, [&](const db::vector_db::TextEmbeddingChunk& row) {
      return row.hidden_from_document_list.value_or(false) &&
             (!request.caller_extension_id || row.extension_id != request.caller_extension_id);
    });
  }
  // Counted here because the rows are moved away below. The log entry therefore reports the
  // matches left after filtering, which can differ from the number of hits returned.
  const size_t scored = rows.size();
  // A stable sort leaves rows of equal similarity in the order the search delivered them.
  std::stable_sort(rows.begin(), rows.end(), ranks_before);
  std::vector<SearchHit> hits = top_search_hits(std::move(rows), request.max_chunks);

  json::Value names = json::Value::array();
  for (const auto& name : allowed) names.push_back(logged_document_name(name));
  app::log_buffer::push_entry("search_documents", json::Value{{"source", "get_document_names"},
                                                              {"document_names", std::move(names)},
                                                              {"n_results", scored}});
  QEL_DEBUG(kLog, "Found {} matching chunks", hits.size());
  return hits;
}

std::string SearchDocumentsTool::name() const { return "search_documents"; }

agent::ToolDefinition SearchDocumentsTool::definition(const std::string&) const {
  return {"search_documents",
          "Search through document chunks in the current conversation. Returns relevant chunks from "
          "`documents_in_conversation` (or a given document name) with their content and similarity scores.",
          object_schema({{"query", "string", "The search query to find relevant document chunks"},
                         {"document_names", "array",
                          "Optional: list of document names to search through. If not provided, searches all "
                          "documents in the current conversation."},
                         {"max_chunks", "integer", "Maximum number of chunks to return (default: 5)"}},
                        {"query"})};
}

// An absent max_chunks falls back to kDefaultMaxChunks. Request fields not named in the
// initialiser, such as the caller's extension id, keep the defaults of SearchRequest.
Result<std::string> SearchDocumentsTool::call(const std::string& arguments) const {
  QEL_TRY(SearchDocumentsParameters p, decode_arguments<SearchDocumentsParameters>(arguments));
  QEL_TRY(auto hits, search(turn_, {.query = std::move(p.query),
                                    .document_names = std::move(p.document_names),
                                    .max_chunks = p.max_chunks.value_or(kDefaultMaxChunks)}));
  return encode_output(hits);
}

}  // namespace qel::model_engine::rig_tools::search_documents
