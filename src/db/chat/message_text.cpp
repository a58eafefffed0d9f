/*
 * Turns a message's parts into one text by testing each part's type, and retrieved chunks into
 * source values through the record codec.
 */
#include "src/db/chat/message_text.h"

namespace qel::db::chat {

std::string flatten_message_contents(const Message& message, bool keep_reasoning) {
  std::string out;
  for (const auto& c : message.content) {
    if (const auto* t = std::get_if<TextPart>(&c)) {
      out += t->content;
    } else if (const auto* r = std::get_if<ReasoningPart>(&c)) {
      // Dropped reasoning leaves no trace: text "a", reasoning "b", text "c" gives "ac".
      if (keep_reasoning) out += "<think>\n" + r->content + "\n</think>\n";
    } else if (const auto* call = std::get_if<ToolCallPart>(&c)) {
      // Only name and arguments are written; the call's result and status are left out.
      out += "Calling tool: " + call->tool_call.name + " with args: " + json::dump(call->tool_call.arguments);
    } else if (const auto* image = std::get_if<ImagePart>(&c)) {
      out += "[Image: " + image->file_name.value_or("attached") + "]";
    }
  }
  return out;
}

std::vector<json::Value> sources_from_chunks(const std::vector<vector_db::TextEmbeddingChunk>& chunks) {
  std::vector<json::Value> out;
  out.reserve(chunks.size());
  for (const auto& c : chunks) out.push_back(codec::to_value(Source{c.file_name, c.content}));
  return out;
}

}  // namespace qel::db::chat
