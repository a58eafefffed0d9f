#include "src/db/database_access.h"

namespace qel::db {

json::Value database_not_ready_error() {
  return json::Value{{"status", "error"}, {"message", "Local database was not ready in time"}};
}

Result<docdb::Database, json::Value> database_from(const std::shared_ptr<app::DatabaseState>& state) {
  // The shared database state does not hold the opened database yet: nothing is ever ready.
  (void)state;
  return Err(database_not_ready_error());
}

}  // namespace qel::db
