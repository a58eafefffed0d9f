// Creating an empty thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/chat/thread.h"
#include "src/db/record_id.h"

namespace qel::commands::new_thread {

// Group texts to record ids in "group": blank texts dropped, order kept.
std::vector<db::RecordId> parse_group_ids(std::vector<std::string> texts);

struct NewThreadArgs {
  std::optional<std::string> workspace_id;
  std::optional<std::string> parent_thread_id;
  std::optional<json::Value> extension_context;
  std::optional<std::vector<std::string>> group_ids;
};

// Stores a new thread under a fresh random key of table "thread" and answers it as read back, in
// its interface form; a failure is a JSON text.
Result<db::chat::ThreadData, json::Value> new_thread(docdb::Database& db, NewThreadArgs args);

}  // namespace qel::commands::new_thread
