#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// The dashboard knows the user by the token alone.
CommandResult handle_resend_activation_email(DashboardClientHolderState& holder, std::string token) {
  return run_row<rpc::ResendActivationEmail>(
      row_of("resend_activation_email"), holder, token, qel_dashboard::ResendActivationEmailObj{},
      [](qel_dashboard::StandardReply reply) -> CommandResult { return reply_form(reply); });
}

}  // namespace qel::dashboard_commands
