#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// Neither password is checked or logged; stored dashboard logins are left as they are.
CommandResult handle_change_password(DashboardClientHolderState& holder, std::string token,
                                     std::string current_password, std::string new_password) {
  qel_dashboard::ChangePasswordObj message;
  message.set_current_password(std::move(current_password));
  message.set_new_password(std::move(new_password));
  return run_row<rpc::ChangePassword>(
      row_of("change_password"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return reply_form(reply); });
}

}  // namespace qel::dashboard_commands
