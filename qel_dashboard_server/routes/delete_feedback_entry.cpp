// DeleteFeedbackEntry: removes one entry of the workspace; an entry of another workspace stays.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::delete_feedback_entry(
    Request<qel_dashboard::DeleteFeedbackEntryObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  // The right is checked in the transaction that deletes, so a right taken away meanwhile holds.
  QEL_TRY_VOID(run_transaction(db, "delete feedback entry", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, id_in("workspace", m.workspace_id()),
                                                           "delete_feedback"));
    auto s = statements_ok(
        tx.query("DELETE feedback_entry WHERE id = $feedback_id AND workspace_id = $workspace_id RETURN NONE",
                 {{"feedback_id", docdb::Value(id_in("feedback_entry", m.feedback_id()))},
                  {"workspace_id", docdb::Value(m.workspace_id())}}));
    if (!s.ok()) return Err(internal_error("Failed to delete feedback entry: " + s.error().message));
    return {};
  }));
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
