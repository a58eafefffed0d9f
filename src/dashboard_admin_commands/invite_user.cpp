#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_invite_user(std::string token, DashboardClientHolderState& holder,
                                 qel_dashboard::InviteUserObj invite_obj) {
  return run_row<rpc::InviteUser>(
      row_of("invite_user"), holder, token, std::move(invite_obj),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return reply_form(reply); });
}

}  // namespace qel::dashboard_admin_commands
