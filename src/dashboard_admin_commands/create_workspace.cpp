/*
 * Trims and checks a workspace name, then asks the dashboard to create the workspace and answers
 * with a plain ok.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "common/error_shapes.h"
#include "common/unicode.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_create_workspace(DashboardClientHolderState& holder, std::string token, std::string name) {
  // Blank names never reach the dashboard, whether or not one is connected.
  std::string_view trimmed = unicode::trim(name);
  // A name of spaces alone trims to nothing and is refused here, before run_row is reached.
  if (trimmed.empty()) return reject(error_object("empty_workspace_name", "Workspace name cannot be empty"));
  qel_dashboard::AddWorkspaceObj message;
  // `trimmed` is a view into `name`, so it is copied; "  Team " is sent as "Team".
  message.set_name(std::string(trimmed));
  return run_row<rpc::AddWorkspace>(row_of("create_workspace"), holder, token, std::move(message),
                                    [](qel_dashboard::ObjectAddedReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
