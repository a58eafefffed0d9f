#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

CommandResult handle_register(DashboardClientHolderState& holder, qel_dashboard::RegisterUserObj register_obj) {
  return run_row<rpc::RegisterUser>(
      row_of("register"), holder, {}, std::move(register_obj),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return reply_form(reply); });
}

}  // namespace qel::dashboard_commands
