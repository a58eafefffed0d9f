// A copy of a thread's conversation without its images, for models without vision.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/chat/thread.h"

namespace qel::commands::create_text_only_conversation_copy {

inline constexpr std::string_view kImageRemovedText = "[Image removed in this text-only copy]";

// The message without its image contents; when images were removed and no text content is left,
// one text content kImageRemovedText is appended. A message without images is unchanged.
db::chat::Message strip_images(db::chat::Message message);

// Stores the copy of the thread `parent_thread_id` (every message without images, title + " (text-only
// copy)", settings, model settings, original agent, files and preferred language taken over, the
// given workspace or the source's, the source as parent) and answers it in its interface form;
// a failure is a JSON text.
Result<db::chat::ThreadData, json::Value> create_text_only_conversation_copy(docdb::Database& db,
                                                                    std::string_view parent_thread_id,
                                                                    std::optional<std::string> workspace_id);

}  // namespace qel::commands::create_text_only_conversation_copy
