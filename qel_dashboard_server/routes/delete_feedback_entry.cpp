// DeleteFeedbackEntry: removes one entry of the workspace; an entry of another workspace stays.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::delete_feedback_entry(
    Request<qel_dashboard::DeleteFeedbackEntryObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  QEL_TRY_VOID(permissions::require_workspace_permission(db, *caller.id, id_in("workspace", m.workspace_id()),
                                                         "delete_feedback"));
  auto s = statements_ok(db.query("DELETE feedback_entry WHERE id = $feedback_id AND workspace_id = $workspace_id RETURN NONE",
                                  {{"feedback_id", docdb::Value(id_in("feedback_entry", m.feedback_id()))},
                                   {"workspace_id", docdb::Value(m.workspace_id())}}));
  if (!s.ok()) return Err(internal_error("Failed to delete feedback entry: " + s.error().message));
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
