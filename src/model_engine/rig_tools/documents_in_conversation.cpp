/*
 * Lists the file names held by the current conversation's thread as a tool result. A call checks
 * its arguments, reads the thread through the turn context kept in the tool, and encodes the
 * entries; a failure at one step skips the later ones.
 */
#include "src/model_engine/rig_tools/documents_in_conversation.h"

#include "src/model_engine/rig_tools/current_conversation.h"
#include "src/model_engine/rig_tools/tool_contract.h"

namespace qel::model_engine::rig_tools::documents_in_conversation {

Result<std::vector<DocumentListEntry>> list_documents(const ToolTurnContext& turn) {
  QEL_TRY(auto thread, read_current_thread(turn));
  // A read that succeeds but finds no thread is an error here, whereas a thread without files
  // gives an empty list.
  if (!thread) return Err("Thread not found");
  std::vector<DocumentListEntry> out;
  out.reserve(thread->files.size());
  for (auto& name : thread->files) out.push_back({std::move(name)});
  return out;
}

std::string DocumentsInConversationTool::name() const { return "documents_in_conversation"; }

agent::ToolDefinition DocumentsInConversationTool::definition(const std::string&) const {
  return {"documents_in_conversation",
          "List all document names that are part of the current conversation. Returns a list of document names "
          "that can be used with search_documents. Use this tool when the user is asking about documents in general.",
          object_schema({}, {})};
}

Result<std::string> DocumentsInConversationTool::call(const std::string& arguments) const {
  // Decoded only to reject malformed arguments; the value has no fields, so it is dropped.
  QEL_TRY_VOID(decode_arguments<DocumentsInConversationParameters>(arguments));
  QEL_TRY(auto entries, list_documents(turn_));
  return encode_output(entries);
}

}  // namespace qel::model_engine::rig_tools::documents_in_conversation
