// AddFeedbackEntry: a member's feedback in a workspace, and its time as the member's last
// feedback time, in one transaction.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/feedback_entry.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

// The caller is authenticated and the database opened first; one transaction then checks
// membership, creates the entry and rewrites the account with the new time. An error from any of
// these steps is returned before the budget note is handed on, so that call and the reply are
// reached only after the transaction has succeeded.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::add_feedback_entry(
    Request<qel_dashboard::AddFeedbackEntryObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const docdb::Params by_user{{"user_id", docdb::Value(*caller.id)}};
  // The account's last feedback time is no part of any listing: the stored figures still hold.
  ListingBudgetNote not_grown;
  QEL_TRY_VOID(run_transaction(db, "add feedback entry", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    resources_budget_unchecked(db, &not_grown);
    // Membership is part of the WHERE clause, so a workspace that does not exist and one the
    // caller does not belong to both come back as no record and get the same refusal below.
    QEL_TRY(auto workspace, select_one<records::WorkspaceHead>(
                                tx,
                                "SELECT " + records::projection_of<records::WorkspaceHead>() +
                                    " FROM workspace WHERE id = $workspace_id AND $user_id IN members",
                                {{"workspace_id", docdb::Value(id_in("workspace", m.workspace_id()))},
                                 {"user_id", docdb::Value(*caller.id)}},
                                "Failed to query workspace: ", "Failed to take workspace result: "));
    if (!workspace) return Err(permission_denied(kNoWorkspaceAccess));
    // Stored, a time past the database's integers could no longer be read back.
    records::FeedbackEntry entry{.user_id = caller.id->table + ":" + records::record_key_notation(caller.id->key),
                                 .workspace_id = m.workspace_id(),
                                 .feedback_content = m.feedback_content(),
                                 .timestamp = m.timestamp()};
    // An absent group leaves the field unset; one sent as an empty string counts as present and is
    // stored empty.
    if (m.has_group_id()) entry.group_id = m.group_id();
    if (auto c = tx.create("feedback_entry", records::encode(entry)); !c.ok()) {
      return Err(internal_error("Failed to create feedback entry: " + c.error().message));
    }
    // The account is read again inside the transaction: `caller` was loaded before it began, and
    // writing that copy back could undo a change made since.
    QEL_TRY(auto user, select_one<records::User>(tx, "SELECT * FROM user WHERE id = $user_id", by_user,
                                                 "Failed to query user: ", "Failed to take user result: "));
    // An account that is gone by now is no error: the entry is kept and only the time is skipped.
    if (!user) return {};
    user->last_feedback_entry_timestamp = m.timestamp();
    return write_back(tx, *caller.id, *user, "Failed to update user: ");
  }));
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
