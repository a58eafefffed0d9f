// A new thread holding the first messages of an existing one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/chat/thread.h"

namespace qel::commands::create_subthread_from_messages {

// "Assistant response" for the role assistant; for the role user its first non-blank text,
// trimmed, cut to 50 bytes on a character boundary and back to its last space with "..." when
// longer ("User message" without one); "Conversation" for any other role.
std::string title_from_message(const db::chat::Message& message);

// Stores the sub-thread of `parent_thread_id` with its messages 0..message_index and answers it in
// its interface form; a failure is a JSON text.
Result<db::chat::ThreadData, json::Value> create_subthread_from_messages(docdb::Database& db,
                                                                std::string_view parent_thread_id,
                                                                uint64_t message_index,
                                                                std::optional<std::string> workspace_id);

}  // namespace qel::commands::create_subthread_from_messages
