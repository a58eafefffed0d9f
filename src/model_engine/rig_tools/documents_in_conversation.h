// The documents_in_conversation tool: the file names of the current conversation's thread.
#pragma once

#include <string>
#include <vector>

#include "common/codec.h"
#include "common/result.h"
#include "platform/agent/tool.h"
#include "src/model_engine/rig_tools/tool_turn_context.h"

namespace qel::model_engine::rig_tools::documents_in_conversation {

// No fields: any object, or an empty array.
struct DocumentsInConversationParameters {};

constexpr auto qel_record(codec::tag<DocumentsInConversationParameters>) {
  return codec::record<DocumentsInConversationParameters>("DocumentsInConversationParameters");
}

struct DocumentListEntry {
  std::string name;
  bool operator==(const DocumentListEntry&) const = default;
};

constexpr auto qel_record(codec::tag<DocumentListEntry>) {
  using namespace codec;
  return record<DocumentListEntry>("DocumentListEntry", required("name", &DocumentListEntry::name));
}

// The thread's `files` in stored order, repeats included; "Thread not found" without a record.
Result<std::vector<DocumentListEntry>> list_documents(const ToolTurnContext& turn);

class DocumentsInConversationTool final : public agent::Tool {
 public:
  explicit DocumentsInConversationTool(ToolTurnContext turn) : turn_(std::move(turn)) {}
  std::string name() const override;
  agent::ToolDefinition definition(const std::string& prompt) const override;
  Result<std::string> call(const std::string& arguments) const override;

 private:
  ToolTurnContext turn_;
};

}  // namespace qel::model_engine::rig_tools::documents_in_conversation
