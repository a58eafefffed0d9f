/*
 * Asks the dashboard to delete an invite and builds the answer from its reply.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

// No workspace id is taken: the request names the invite by its id alone.
CommandResult handle_delete_invite(DashboardClientHolderState& holder, std::string token, std::string invite_id) {
  qel_dashboard::DeleteInviteObj message;
  message.set_invite_id(std::move(invite_id));
  return run_row<rpc::DeleteInvite>(
      row_of("delete_invite"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
