/*
 * Answers a null state with the not-ready error at once and leaves any other to the bounded wait
 * of wait_for_database.
 */
#include "src/db/database_access.h"

#include "src/db/main_database.h"

namespace qel::db {

json::Value database_not_ready_error() { return app::db_utils::not_ready_error(); }

Result<docdb::Database, json::Value> database_from(const std::shared_ptr<app::DatabaseState>& state) {
  if (!state) return Err(database_not_ready_error());
  return app::db_utils::wait_for_database(*state);
}

}  // namespace qel::db
