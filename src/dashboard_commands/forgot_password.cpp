#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// Needs nobody signed in: the request carries no "authorization" entry.
CommandResult handle_forgot_password(std::string email, DashboardClientHolderState& holder) {
  qel_dashboard::ForgotPasswordObj message;
  message.set_email(std::move(email));
  return run_row<rpc::ForgotPassword>(
      row_of("forgot_password"), holder, {}, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return reply_form(reply); });
}

}  // namespace qel::dashboard_commands
