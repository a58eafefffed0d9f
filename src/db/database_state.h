// The shared state of the main database: empty until the start-up task that opens the database
// publishes its handle (src/db/main_database.h), then the handle that every command copies.
#pragma once

#include <optional>

#include <cstdint>

#include "platform/docdb/database.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/watch.h"

namespace qel::app {

struct DatabaseState : rt::RwLock<std::optional<docdb::Database>> {
  // Moves on each time the start-up task has published the handle or given up opening the
  // database, so that the readiness wait wakes at once instead of at its next check.
  rt::WatchSender<uint64_t> settled = rt::watch<uint64_t>(0).first;
};

}  // namespace qel::app
