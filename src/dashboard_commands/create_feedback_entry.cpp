#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// Sends the entry, written as compact JSON, as the feedback of the workspace `workspace_id` (the
// entry's own workspace id travels only inside the text). Takes the read side of the holder's
// lock: feedback calls may run beside each other.
CommandResult handle_create_feedback_entry(commands::create_feedback_entry::SimpleFeedbackEntry entry,
                                           DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, OptionalText group_id) {
  qel_dashboard::AddFeedbackEntryObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_feedback_content(codec::to_text(entry));
  message.set_timestamp(entry.timestamp);
  if (group_id) message.set_group_id(std::move(*group_id));
  return run_row<rpc::AddFeedbackEntry>(
      row_of("create_feedback_entry"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply) -> CommandResult { return Json("feedback_created"); });
}

}  // namespace qel::dashboard_commands
