// AddGroup: an empty group in a workspace, named as sent.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

// The name is checked before the database is opened; the transaction then resolves the workspace,
// requires "manage_groups", creates the record and measures what it adds to the resource listings.
// The new id is the transaction's result and becomes the id in the reply.
Answer<qel_dashboard::ObjectAddedReply> DashboardServiceImpl::add_group(Request<qel_dashboard::AddGroupObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY_VOID(refuse_control_characters(r.message.name(), "Group name"));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote note;
  auto created = run_transaction(db, "add group", [&](docdb::Database& tx) -> Result<docdb::RecordId, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace, permissions::get_workspace(tx, id_in("workspace", r.message.workspaceid())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_groups"));
    // Read once, so a new group carries the same time as created and as updated.
    const uint64_t now = clock().unix_seconds();
    records::Group group{.workspace_id = *workspace.id, .timestamp_created = now, .timestamp_updated = now,
                         .name = r.message.name()};
    QEL_TRY(docdb::RecordId id, create_record(tx, "group", records::encode(group), "Failed to create group: ",
                                              "Group creation returned no group"));
    // Those who see all of the workspace see the new group; it has no members yet.
    group.id = id;
    // The growth is measured on a reply holding nothing but this group. The id must be set before
    // the group is turned into a message, or the entry would be measured without it.
    qel_dashboard::GetAvailableResourcesReply listed;
    *listed.add_workspaces()->add_groups() = group_to_message(group);
    // Checked after the create but inside the transaction, so that a refusal fails the whole
    // request and does not leave the group behind.
    QEL_TRY_VOID(check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = resources_growth_of(listed), .groups = {id}},
                                        &note));
    return id;
  });
  if (!created.ok()) return Err(std::move(created).error());
  listing_budget_committed(db, note);
  return reply(object_added("group added", "ok", *created));
}

}  // namespace qel::dashboard_server::routes
