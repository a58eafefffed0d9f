// The one place where thread commands take the open main database out of the shared database
// state they are given.
#pragma once

#include <memory>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/database_state.h"

namespace qel::db {

// The error value of a command that needed the main database before it was opened.
json::Value database_not_ready_error();

// A handle on the open main database held by `state`, or database_not_ready_error() when it
// holds none.
Result<docdb::Database, json::Value> database_from(const std::shared_ptr<app::DatabaseState>& state);

}  // namespace qel::db
