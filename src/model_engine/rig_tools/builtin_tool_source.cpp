/*
 * Turns a tool id into a new tool object by comparing it with the known ids one after another. The
 * calculator and the web tools are built without arguments, while the three document tools are
 * given the chat turn, so an object of theirs must not be reused for another turn. The source
 * itself has no state, and one shared instance serves the whole process.
 */
#include "src/model_engine/rig_tools/builtin_tool_source.h"

#include "src/model_engine/rig_tools/calculator.h"
#include "src/model_engine/rig_tools/documents_in_conversation.h"
#include "src/model_engine/rig_tools/extract_webpage_text.h"
#include "src/model_engine/rig_tools/read_document.h"
#include "src/model_engine/rig_tools/search_documents.h"
#include "src/model_engine/rig_tools/web_browsing.h"
#include "src/model_engine/rig_tools/web_search.h"

namespace qel::model_engine::rig_tools {
namespace {

class BuiltinTools final : public BuiltinToolSource {
 public:
  // The comparison is exact and case-sensitive. The ids here cover those of kBuiltinToolIds, and
  // an id added there needs a branch here, or creating it ends in the error below.
  Result<std::shared_ptr<const agent::Tool>> create(std::string_view id, const ToolTurnContext& turn) const override {
    if (id == "calculator") return std::shared_ptr<const agent::Tool>(std::make_shared<calculator::Calculator>());
    if (id == "extract_webpage_text") {
      return std::shared_ptr<const agent::Tool>(std::make_shared<extract_webpage_text::ExtractWebpageTextTool>());
    }
    if (id == "web_search") return std::shared_ptr<const agent::Tool>(std::make_shared<web_search::WebSearchTool>());
    if (id == "browse_and_extract") {
      return std::shared_ptr<const agent::Tool>(std::make_shared<web_browsing::BrowseAndExtractTool>());
    }
    if (id == "documents_in_conversation") {
      return std::shared_ptr<const agent::Tool>(
          std::make_shared<documents_in_conversation::DocumentsInConversationTool>(turn));
    }
    if (id == "search_documents") {
      return std::shared_ptr<const agent::Tool>(std::make_shared<search_documents::SearchDocumentsTool>(turn));
    }
    if (id == "read_document") {
      return std::shared_ptr<const agent::Tool>(std::make_shared<read_document::ReadDocumentTool>(turn));
    }
    return Err("unknown built-in tool: " + std::string(id));
  }
};

}  // namespace

std::shared_ptr<const BuiltinToolSource> builtin_tool_source() {
  static const auto source = std::make_shared<const BuiltinTools>();
  return source;
}

}  // namespace qel::model_engine::rig_tools
