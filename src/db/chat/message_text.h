// The plain text form of one message, and the sources a reply cites from retrieved chunks.
#pragma once

#include <string>
#include <vector>

#include "src/db/chat/thread.h"
#include "src/db/vector_db/text_embedding_chunk.h"

namespace qel::db::chat {

// Every content in order with nothing between: a text as it is, a tool call as "Calling tool:
// {name} with args: {compact JSON}", an image as "[Image: {file name or attached}]", reasoning as
// nothing or, when kept, as "<think>\n{text}\n</think>\n".
std::string flatten_message_contents(const Message& message, bool keep_reasoning = false);

// One Source object {"file": chunk file name, "content": chunk text} per chunk, in order.
std::vector<json::Value> sources_from_chunks(const std::vector<vector_db::TextEmbeddingChunk>& chunks);

}  // namespace qel::db::chat
