// AddGroup: an empty group in a workspace, named as sent.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::ObjectAddedReply> DashboardServiceImpl::add_group(Request<qel_dashboard::AddGroupObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY_VOID(refuse_control_characters(r.message.name(), "Group name"));
  QEL_TRY(docdb::Database db, database::get_database());
  auto created = run_transaction(db, "add group", [&](docdb::Database& tx) -> Result<docdb::RecordId, RpcStatus> {
    QEL_TRY(records::Workspace workspace, permissions::get_workspace(tx, id_in("workspace", r.message.workspaceid())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_groups"));
    const uint64_t now = clock().unix_seconds();
    records::Group group{.workspace_id = *workspace.id, .timestamp_created = now, .timestamp_updated = now,
                         .name = r.message.name()};
    return create_record(tx, "group", records::encode(group), "Failed to create group: ",
                         "Group creation returned no group");
  });
  if (!created.ok()) return Err(std::move(created).error());
  return reply(object_added("group added", "ok", *created));
}

}  // namespace qel::dashboard_server::routes
