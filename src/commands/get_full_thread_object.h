// One whole stored thread by its id.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/chat/thread.h"

namespace qel::commands::get_full_thread_object {

// The thread in its interface form, nothing when no record has the id, or the error value
// {"error": "thread_select", "message": text} (also for an id naming another table).
Result<std::optional<db::chat::ThreadData>, json::Value> get_full_thread_object(docdb::Database& db, std::string_view thread_id);

}  // namespace qel::commands::get_full_thread_object
