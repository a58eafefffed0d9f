// Removing one stored thread.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"

namespace qel::commands::delete_thread {

// Removes the thread record alone (its copies and sub-threads stay). JSON null on success, also
// when no record had the id; {"error": "delete", "message": text} on a database error or for an
// id naming another table.
Result<json::Value, json::Value> delete_thread(docdb::Database& db, std::string_view thread_id);

}  // namespace qel::commands::delete_thread
