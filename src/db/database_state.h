// The shared state of the main database: empty until the start-up task that opens the database
// publishes its handle (src/db/main_database.h), then the handle that every command copies.
#pragma once

#include <optional>

#include "platform/docdb/database.h"
#include "platform/runtime/lock.h"

namespace qel::app {

struct DatabaseState : rt::RwLock<std::optional<docdb::Database>> {};

}  // namespace qel::app
