#include "src/dashboard_commands/get_cross_dashboard_workspaces.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "common/error_shapes.h"
#include "common/log.h"
#include "src/commands/dashboard_logins.h"
#include "src/dashboard_commands/synced_state_rows.h"
#include "src/db/main_database.h"
#include "src/db/record_field.h"

namespace qel::commands::get_cross_dashboard_workspaces {

namespace {
constexpr const char* kTarget = "dashboard_commands::get_cross_dashboard_workspaces";
Json read_failure(const std::string& detail) {
  return status_object("error", "Failed to read dashboard_synced_state: " + detail);
}
}  // namespace

Result<std::vector<CrossDashboardWorkspace>, Json> cross_dashboard_workspaces(
    app::DatabaseState& database, const app::secrets_manager::StoreOptions& options) {
  using dashboard_commands::get_and_sync_dashboard::DashboardSyncedState;
  auto handle = app::db_utils::wait_for_database(database);
  if (!handle.ok()) return Err(std::move(handle).error());
  auto responses = handle->query("SELECT * FROM dashboard_synced_state");
  if (!responses.ok()) return Err(read_failure(responses.error().message));
  if (responses->empty() || !(*responses)[0].ok()) {
    return Err(read_failure(responses->empty() ? "no result" : (*responses)[0].error().message));
  }
  std::vector<DashboardSyncedState> rows;
  const docdb::Value& result = *(*responses)[0];
  if (result.is_array()) {
    for (const auto& row : result.as_array()) {
      // The record reads with defaults for every missing field: one without its address would
      // read with the placeholder address, which reaches nothing, one without its state as an
      // empty snapshot; both are left out like a row that no longer decodes.
      auto state = dashboard_commands::get_and_sync_dashboard::synced_state_from_row(row);
      std::optional<std::string> unread;
      if (!state.ok()) unread = state.error().message;
      for (const char* field : {"dashboardUrl", "state"}) {
        if (unread) break;
        auto member = app::db_utils::record_field(row, "DashboardSyncedState", field);
        if (!member.ok()) unread = member.error().message;
      }
      if (unread) {
        // One dashboard's row that cannot be read leaves only that dashboard's workspaces out;
        // its next synchronisation writes the row anew.
        const docdb::Value& id = row.is_object() ? row.get("id") : docdb::Value();
        QEL_WARN(kTarget, "Leaving out the stored synced state {} that cannot be read: {}",
                 id.is_record_id() ? id.as_record_id().to_string() : std::string("?"), *unread);
        continue;
      }
      rows.push_back(std::move(state).value());
    }
  }

  auto secrets = dashboard_logins::secrets_with_blanked_passwords(database, options);
  if (!secrets.ok()) return Err(std::move(secrets).error());

  std::vector<CrossDashboardWorkspace> list;
  for (const auto& row : rows) {
    auto address = url::Url::parse(row.dashboard_url);
    if (!address.ok()) {
      // Only an edit from outside stores an address that does not parse: the row reaches nothing.
      QEL_WARN(kTarget, "Leaving out the stored synced state {} whose dashboard address does not parse: {}",
               row.id ? *row.id : std::string("?"), address.error().message);
      continue;
    }
    const bool local = address->href() == kLocalDashboardUrl;
    auto login = secrets->dashboard_logins.find(*address);
    if (login == secrets->dashboard_logins.end() && !local) continue;
    const std::string username = login != secrets->dashboard_logins.end() ? login->second.username : "user";
    for (const auto& workspace : row.state.workspaces) {
      list.push_back({row.dashboard_url, row.dashboard_name, username, workspace.id, workspace.name});
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::tie(a.dashboard_name, a.dashboard_url, a.username, a.workspace_name, a.workspace_id) <
           std::tie(b.dashboard_name, b.dashboard_url, b.username, b.workspace_name, b.workspace_id);
  });
  return list;
}

CommandResult handle_get_cross_dashboard_workspaces(app::DatabaseState& database) {
  auto list = cross_dashboard_workspaces(database);
  if (!list.ok()) return reject(std::move(list).error());
  return reply_record(*list);
}

}  // namespace qel::commands::get_cross_dashboard_workspaces
