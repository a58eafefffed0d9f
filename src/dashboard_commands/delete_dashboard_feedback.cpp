#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

CommandResult handle_delete_dashboard_feedback(DashboardClientHolderState& holder, std::string token,
                                               std::string workspace_id, std::string feedback_id) {
  qel_dashboard::DeleteFeedbackEntryObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_feedback_id(std::move(feedback_id));
  return run_row<rpc::DeleteFeedbackEntry>(
      row_of("delete_dashboard_feedback"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return reply_form(reply); });
}

}  // namespace qel::dashboard_commands
