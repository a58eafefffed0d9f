#include "src/dashboard_commands/get_dashboard_feedback.h"

#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// Every entry of the workspace (no time bound, no limit), as views without their group.
CommandResult handle_get_dashboard_feedback(DashboardClientHolderState& holder, std::string token,
                                            std::string workspace_id) {
  qel_dashboard::GetFeedbackEntriesObj message;
  message.set_workspace_id(std::move(workspace_id));
  return run_row<rpc::GetFeedbackEntries>(
      row_of("get_dashboard_feedback"), holder, token, std::move(message),
      [](qel_dashboard::GetFeedbackEntriesReply reply) -> CommandResult {
        return commands::reply_list(get_dashboard_feedback::feedback_for_interface(*reply.mutable_entries()));
      });
}

}  // namespace qel::dashboard_commands
