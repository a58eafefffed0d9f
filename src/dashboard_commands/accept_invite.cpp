#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

CommandResult handle_accept_invite(DashboardClientHolderState& holder, std::string token, std::string invite_id) {
  qel_dashboard::AcceptInviteObj message;
  message.set_invite_id(std::move(invite_id));
  return run_row<rpc::AcceptInvite>(
      row_of("accept_invite"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return reply_form(reply); });
}

}  // namespace qel::dashboard_commands
