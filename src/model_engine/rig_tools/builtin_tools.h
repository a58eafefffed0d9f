// The built-in tools an agent can be given, and where their objects come from.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "platform/agent/tool.h"
#include "src/model_engine/rig_tools/tool_turn_context.h"

namespace qel::model_engine::rig_tools {

// The order in which an agent builder adds them.
inline constexpr std::array<std::string_view, 7> kBuiltinToolIds = {
    "calculator",          "extract_webpage_text", "web_search",   "browse_and_extract",
    "documents_in_conversation", "search_documents", "read_document"};

// Makes a fresh tool object for a built-in tool id, bound to the chat turn it serves; an error when
// that tool cannot be made. The source that agents use is the built-in tools slot of the
// application's services (src/services/registry.h; by default builtin_tool_source() of
// src/model_engine/rig_tools/builtin_tool_source.h), handed to each backend when it is made.
class BuiltinToolSource {
 public:
  virtual ~BuiltinToolSource() = default;
  virtual Result<std::shared_ptr<const agent::Tool>> create(std::string_view id, const ToolTurnContext& turn) const = 0;
};

}  // namespace qel::model_engine::rig_tools
