#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// The dashboard's token, as a bare JSON string; the interface keeps it.
CommandResult handle_login(DashboardClientHolderState& holder, qel_dashboard::LoginObj login_obj) {
  return run_row<rpc::Login>(
      row_of("login"), holder, {}, std::move(login_obj),
      [](qel_dashboard::LoginReply reply) -> CommandResult { return Json(std::move(*reply.mutable_token())); });
}

}  // namespace qel::dashboard_commands
