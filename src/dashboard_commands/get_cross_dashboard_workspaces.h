// The workspaces of every synchronised dashboard that the user can reach (a stored login, or the
// local dashboard), as one list.
#pragma once

#include <string>
#include <vector>

#include "common/codec.h"
#include "src/commands/command.h"
#include "src/db/database_state.h"
#include "src/secrets_manager/database.h"

namespace qel::commands::get_cross_dashboard_workspaces {

struct CrossDashboardWorkspace {
  std::string dashboard_url;
  std::string dashboard_name;
  std::string username;
  std::string workspace_id;
  std::string workspace_name;
  bool operator==(const CrossDashboardWorkspace&) const = default;
};

constexpr auto qel_record(codec::tag<CrossDashboardWorkspace>) {
  using namespace codec;
  using W = CrossDashboardWorkspace;
  return record<W>("CrossDashboardWorkspace", required("dashboardUrl", &W::dashboard_url),
                   required("dashboardName", &W::dashboard_name), required("username", &W::username),
                   required("workspaceId", &W::workspace_id), required("workspaceName", &W::workspace_name));
}

// The address under which the local dashboard is synchronised.
inline constexpr std::string_view kLocalDashboardUrl = "local-dashboard://default";

// Every workspace of every reachable synchronised dashboard, sorted by dashboard name, address,
// user name, workspace name and id (bytes compared). A row that cannot be read is left out with a
// WARN naming it; a failed read of the table fails the call with
// {"status":"error","message":"Failed to read dashboard_synced_state: ..."}.
Result<std::vector<CrossDashboardWorkspace>, Json> cross_dashboard_workspaces(
    app::DatabaseState& database, const app::secrets_manager::StoreOptions& options = {});

CommandResult handle_get_cross_dashboard_workspaces(app::DatabaseState& database);

}  // namespace qel::commands::get_cross_dashboard_workspaces
