/*
 * Serves a tool call that returns a document's chunks, by checking the request against the current
 * thread before touching the vector store. The call decodes its JSON arguments, the reader fetches
 * and orders the rows, cuts out the requested range and records the result, and the chunks are
 * then encoded as the tool's output. A missing thread, an unlisted document or a malformed range
 * ends the call before the store is locked for reading. The tool object holds only the turn
 * context, which each call passes on to the reader.
 */
#include "src/model_engine/rig_tools/read_document.h"

#include <algorithm>

#include "common/json.h"
#include "common/log.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/utils/log_buffer.h"
#include "src/model_engine/rig_tools/current_conversation.h"
#include "src/model_engine/rig_tools/tool_contract.h"
#include "src/vector_db/vector_store.h"

namespace qel::model_engine::rig_tools::read_document {
namespace {

constexpr const char* kLog = "ponterra_lib::model_engine::rig_tools::read_document";

// Gives none for empty text, a lone "+", a second sign, a blank or any other non-digit. "+5" gives
// 5.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit accumulator from overflowing however long the
    // text is: 4294967295 is accepted, 4294967296 is rejected at its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// ["a", "b"] with the names in debug form.
std::string listing(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quoted(names[i]);
  }
  return out + "]";
}

}  // namespace

// "0-9" gives start 0 and length 9. "-5" has one hyphen, so it passes the format check and fails
// on its empty start, "5-" fails on its length, and "1-2-3" fails on the format. A length of 0 is
// accepted and later selects nothing.
Result<ChunkRange> parse_chunk_range(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) {
    return Err("Invalid chunk_range format. Use 'start-len' format (e.g., '0-9')");
  }
  auto start = parse_u32(text.substr(0, dash));
  if (!start) return Err("Invalid start value in chunk_range");
  auto length = parse_u32(text.substr(dash + 1));
  if (!length) return Err("Invalid length value in chunk_range");
  return ChunkRange{*start, *length};
}

Result<std::vector<DocumentChunk>> read(const ToolTurnContext& turn, const std::string& document_name,
                                        const std::optional<std::string>& chunk_range) {
  QEL_TRY(auto thread, read_current_thread(turn));
  if (!thread) return Err("Thread not found");
  // The name must match an entry of the thread's files exactly, including case. The error lists
  // the names that would have been accepted, so the caller can retry with one of them.
  if (std::find(thread->files.begin(), thread->files.end(), document_name) == thread->files.end()) {
    return Err("Document '" + document_name + "' not found in current conversation. Available documents: " +
               listing(thread->files));
  }
  std::optional<ChunkRange> range;
  if (chunk_range) {
    QEL_TRY(ChunkRange parsed, parse_chunk_range(*chunk_range));
    range = parsed;
  }
  if (!turn.vector_db) return Err(kVectorDbNotInitialized);
  // The guard has to stay in scope for as long as `store` is used, since `store` is a reference
  // reached through it. The lock result, the pointer and the optional inside are separate layers,
  // and an empty optional is reported in the same words as a missing database.
  auto guard = turn.vector_db->read();
  if (!guard.ok()) return Err(guard.error().message);
  const std::optional<app::VectorDB>& store = **guard;
  if (!store) return Err(kVectorDbNotInitialized);

  auto fetched = vector_db::document_chunks(*store, document_name);
  if (!fetched.ok()) return Err("get_document_chunks error: " + fetched.error().message);
  std::vector<vector_db::ChunkRow> rows = std::move(*fetched);
  // Sorting comes before the range is applied because the range counts positions in this order,
  // not seq values: if the rows carry seq 3, 4 and 5, "0-1" selects the one with seq 3.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const vector_db::ChunkRow& a, const vector_db::ChunkRow& b) { return a.seq < b.seq; });
  if (range) {
    const uint64_t count = rows.size();
    const uint64_t start = range->start;
    // With 12 rows, "10-5" gives end = min(15, 12) = 12 and so returns the rows at positions 10
    // and 11.
    const uint64_t end = std::min<uint64_t>(start + range->length, count);  // 64 bits: no wrap
    // A start past the last row yields an empty result, not an error. The branch also protects the
    // iterators below: with 12 rows and "20-5", end would be 12 and lie before start.
    if (start >= count) {
      rows.clear();
    } else {
      rows = std::vector<vector_db::ChunkRow>(std::make_move_iterator(rows.begin() + static_cast<ptrdiff_t>(start)),
                                              std::make_move_iterator(rows.begin() + static_cast<ptrdiff_t>(end)));
    }
  }
  std::vector<DocumentChunk> chunks = chunks_with_document_name(std::move(rows), document_name);

  // The count logged is the number of chunks left after the range was applied, and an absent range
  // is logged as JSON null.
  app::log_buffer::push_entry("read_document",
                              json::Value{{"source", "read_document"},
                                          {"document_name", logged_document_name(document_name)},
                                          {"chunk_range", chunk_range ? json::Value(*chunk_range) : json::Value()},
                                          {"chunks_returned", chunks.size()}});
  QEL_DEBUG(kLog, "Read {} chunks from document '{}'", chunks.size(), document_name);
  return chunks;
}

std::string ReadDocumentTool::name() const { return "read_document"; }

// The prompt is ignored, so the definition is the same for every request. Only document_name is
// listed as required; leaving out chunk_range makes the reader return the whole document.
agent::ToolDefinition ReadDocumentTool::definition(const std::string&) const {
  return {"read_document",
          "Read specific chunks from a document by name. Use chunk_range in 'start-len' format (e.g., '0-9' to read "
          "chunks 0-8). If chunk_range is not provided, all chunks are returned. Use documents_in_conversation to see "
          "available document names.",
          object_schema({{"document_name", "string", "The name of the document to read chunks from"},
                         {"chunk_range", "string",
                          "Optional: Range in 'start-len' format (e.g., '0-9' reads 9 chunks starting from 0, so 10 "
                          "chunks total). If not provided, all chunks are returned."}},
                        {"document_name"})};
}

Result<std::string> ReadDocumentTool::call(const std::string& arguments) const {
  QEL_TRY(ReadDocumentParameters p, decode_arguments<ReadDocumentParameters>(arguments));
  QEL_TRY(auto chunks, read(turn_, p.document_name, p.chunk_range));
  return encode_output(chunks);
}

}  // namespace qel::model_engine::rig_tools::read_document
