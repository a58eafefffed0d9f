// AddGroup: an empty group in a workspace, named as sent.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::ObjectAddedReply> DashboardServiceImpl::add_group(Request<qel_dashboard::AddGroupObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  auto created = run_transaction(db, "add group", [&](docdb::Database& tx) -> Result<docdb::RecordId, RpcStatus> {
    QEL_TRY(records::Workspace workspace, permissions::get_workspace(tx, id_in("workspace", r.message.workspaceid())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_groups"));
    const uint64_t now = clock().unix_seconds();
    records::Group group{.workspace_id = *workspace.id, .timestamp_created = now, .timestamp_updated = now,
                         .name = r.message.name()};
    auto stored = tx.create("group", records::encode(group));
    if (!stored.ok()) return Err(internal_error("Failed to create group: " + stored.error().message));
    auto record = written_record(std::move(stored).value());
    if (!record) return Err(internal_error("Group creation returned no group"));
    auto id = records::read_record_id(*record);
    if (!id.ok()) return Err(internal_error("Created group is missing id"));
    return std::move(id).value();
  });
  if (!created.ok()) return Err(std::move(created).error());
  qel_dashboard::ObjectAddedReply added;
  added.set_result("group added");
  added.set_status("ok");
  added.set_created_id(records::record_key_text(*created));
  return reply(std::move(added));
}

}  // namespace qel::dashboard_server::routes
