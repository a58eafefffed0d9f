#include "src/dashboard_commands/synced_state_rows.h"

#include "src/db/db_utils.h"

namespace qel::dashboard_commands::get_and_sync_dashboard {

Result<DashboardSyncedState> synced_state_from_row(const docdb::Value& row) {
  json::Value value = db::db_utils::from_database_value(row);
  if (value.is_object()) {
    if (auto it = value.find("id"); it != value.end()) {
      if (auto id = db::db_utils::record_id_from_json(*it)) *it = id->to_string();
    }
  }
  auto state = codec::from_value<DashboardSyncedState>(std::move(value));
  if (!state.ok()) return Err(std::move(state).error().message);
  return std::move(state).value();
}

}  // namespace qel::dashboard_commands::get_and_sync_dashboard
