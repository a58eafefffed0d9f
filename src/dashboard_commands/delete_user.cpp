#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// {"status": "user_deleted"} for any reply; nothing on this side changes.
CommandResult handle_delete_user(DashboardClientHolderState& holder, std::string token) {
  return run_row<rpc::DeleteUser>(row_of("delete_user"), holder, token, qel_dashboard::DeleteUserObj{},
                                  [](qel_dashboard::StandardReply) -> CommandResult {
                                    return Json{{"status", "user_deleted"}};
                                  });
}

}  // namespace qel::dashboard_commands
