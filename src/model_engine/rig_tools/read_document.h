// The read_document tool: one document of the conversation, whole or a range of chunks
// ("start-len": a 0-based position in the document's chunk list and a count).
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

namespace qel::model_engine::rig_tools::read_document {

struct ReadDocumentParameters {
  std::string document_name;
  std::optional<std::string> chunk_range;
};

constexpr auto qel_record(codec::tag<ReadDocumentParameters>) {
  using namespace codec;
  using P = ReadDocumentParameters;
  return record<P>("ReadDocumentParameters", required("document_name", &P::document_name),
                   optional("chunk_range", &P::chunk_range));
}

struct ChunkRange {
  uint32_t start = 0;
  uint32_t length = 0;
  bool operator==(const ChunkRange&) const = default;
};

// "start-len": exactly two pieces at the hyphens, each an optional "+" and ASCII digits within 32
// bits. The format message, then the start's, then the length's.
Result<ChunkRange> parse_chunk_range(std::string_view text);

// The document's chunks by seq (stable), positions [start, start + length) of them, as chunks
// named `document_name`; appends the "read_document" log entry and writes the debug event
// "Read N chunks from document '{name}'".
Result<std::vector<DocumentChunk>> read(const ToolTurnContext& turn, const std::string& document_name,
                                        const std::optional<std::string>& chunk_range);

class ReadDocumentTool final : public agent::Tool {
 public:
  explicit ReadDocumentTool(ToolTurnContext turn) : turn_(std::move(turn)) {}
  std::string name() const override;
  agent::ToolDefinition definition(const std::string& prompt) const override;
  Result<std::string> call(const std::string& arguments) const override;

 private:
  ToolTurnContext turn_;
};

}  // namespace qel::model_engine::rig_tools::read_document
