#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// true when the dashboard answers Echo within the row's 5 s, false for any status or none in time.
CommandResult handle_test_dashboard_online(DashboardClientHolderState& holder) {
  qel_dashboard::EchoObj message;
  message.set_msg("dashboard_test");
  return run_row<rpc::Echo>(
      row_of("test_dashboard_online"), holder, {}, std::move(message),
      [](qel_dashboard::StandardReply) -> CommandResult { return Json(true); },
      [](const CallStatus&) -> CommandResult { return Json(false); });
}

}  // namespace qel::dashboard_commands
