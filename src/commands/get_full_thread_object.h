// One whole stored thread by its id.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"

namespace qel::commands::get_full_thread_object {

// The thread in its interface form, JSON null when no record has the id, or the error value
// {"error": "thread_select", "message": text} (also for an id naming another table).
Result<json::Value, json::Value> get_full_thread_object(docdb::Database& db, std::string_view thread_id);

}  // namespace qel::commands::get_full_thread_object
