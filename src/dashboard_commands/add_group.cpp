#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// {"status": "ok"} for any reply: nothing of it, not even the new group's id, is passed on.
CommandResult handle_add_group(DashboardClientHolderState& holder, std::string token, std::string name,
                               std::string workspace_id) {
  qel_dashboard::AddGroupObj message;
  message.set_workspaceid(std::move(workspace_id));
  message.set_name(std::move(name));
  return run_row<rpc::AddGroup>(row_of("add_group"), holder, token, std::move(message),
                                [](qel_dashboard::ObjectAddedReply) -> CommandResult {
                                  return Json{{"status", "ok"}};
                                });
}

}  // namespace qel::dashboard_commands
