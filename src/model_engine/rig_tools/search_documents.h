// The search_documents tool: the chunks of the conversation's documents (or of named documents)
// ranked against a query by cosine similarity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/result.h"
#include "platform/agent/tool.h"
#include "src/model_engine/rig_tools/document_chunks.h"
#include "src/model_engine/rig_tools/tool_turn_context.h"

namespace qel::model_engine::rig_tools::search_documents {

struct SearchDocumentsParameters {
  std::string query;
  std::optional<std::vector<std::string>> document_names;
  std::optional<uint8_t> max_chunks;
};

constexpr auto qel_record(codec::tag<SearchDocumentsParameters>) {
  using namespace codec;
  using P = SearchDocumentsParameters;
  return record<P>("SearchDocumentsParameters", required("query", &P::query),
                   optional("document_names", &P::document_names), optional("max_chunks", &P::max_chunks));
}

inline constexpr uint8_t kDefaultMaxChunks = 5;

struct SearchRequest {
  std::string query;
  // Replaces the conversation's documents when given (even empty); not compared with them.
  std::optional<std::vector<std::string>> document_names{};
  uint8_t max_chunks = kDefaultMaxChunks;
  // For named documents: rows hidden from the document list are reached only by the extension that
  // stored them. Unset (the model's own search) reaches every row.
  bool hide_other_extensions_rows = false;
  std::optional<std::string> caller_extension_id{};
};

// Reads the conversation, ranks every chunk of the allowed documents (highest similarity first,
// ties in the store's order), keeps `max_chunks`, appends the "search_documents" log entry and
// writes the debug event "Found N matching chunks".
Result<std::vector<SearchHit>> search(const ToolTurnContext& turn, const SearchRequest& request);

class SearchDocumentsTool final : public agent::Tool {
 public:
  explicit SearchDocumentsTool(ToolTurnContext turn) : turn_(std::move(turn)) {}
  std::string name() const override;
  agent::ToolDefinition definition(const std::string& prompt) const override;
  Result<std::string> call(const std::string& arguments) const override;

 private:
  ToolTurnContext turn_;
};

}  // namespace qel::model_engine::rig_tools::search_documents
