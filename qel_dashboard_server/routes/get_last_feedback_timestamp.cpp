// GetLastFeedbackTimestamp: when the caller last sent feedback, in any workspace.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/service.h"

namespace qel::dashboard_server::routes {

// The answer comes from one field of the caller's own user record, so no feedback entry is
// searched and no workspace permission is asked for.
Answer<qel_dashboard::GetLastFeedbackTimestampReply> DashboardServiceImpl::get_last_feedback_timestamp(
    Request<qel_dashboard::GetLastFeedbackTimestampObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  // Read again by id instead of answering from `caller`: the time is the one stored now, and an
  // account gone since authentication is answered as not found.
  QEL_TRY(auto user, select_one<records::User>(db, "SELECT * FROM user WHERE id = $user_id",
                                               {{"user_id", docdb::Value(*caller.id)}}, "Failed to query user: ",
                                               "Failed to take user result: "));
  if (!user) return Err(not_found("User not found"));
  qel_dashboard::GetLastFeedbackTimestampReply answer;
  answer.set_timestamp(user->last_feedback_entry_timestamp);
  return reply(std::move(answer));
}

}  // namespace qel::dashboard_server::routes
