// AddWorkspace: a new workspace with the caller as its only member and administrator, its built-in
// tools, the "Admin" role and the "General" group, all in one transaction.
#include "qel-objects/src/builtin_tools.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/tool.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::ObjectAddedReply> DashboardServiceImpl::add_workspace(
    Request<qel_dashboard::AddWorkspaceObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  const docdb::RecordId& user_id = *caller.id;
  const uint64_t now = clock().unix_seconds();
  QEL_TRY(std::string name, trimmed_name(r.message.name(), "Workspace name cannot be empty"));
  QEL_TRY_VOID(refuse_control_characters(name, "Workspace name"));
  QEL_TRY(docdb::Database db, database::get_database());

  ListingBudgetNote note;
  auto created = run_transaction(db, "add workspace", [&](docdb::Database& tx) -> Result<docdb::RecordId, RpcStatus> {
    QEL_TRY_VOID(ensure_workspace_name_free(tx, user_id, name, std::nullopt));

    std::vector<docdb::RecordId> tools;
    for (const auto& d : qel_objects::builtin_tool_descriptors()) {
      records::Tool tool{.name = std::string(d.title),
                         .description = std::string(d.description),
                         .tool_type = "builtin_" + std::string(d.id),
                         .config_json = "{}",
                         .timestamp_created = now,
                         .timestamp_updated = now};
      auto stored = tx.create("tool", records::encode(tool));
      if (!stored.ok()) return Err(internal_error("Failed to create builtin tool: " + stored.error().message));
      if (auto record = written_record(std::move(stored).value())) {
        if (auto id = records::read_record_id(*record); id.ok()) tools.push_back(std::move(id).value());
      }
    }

    records::Workspace workspace{.timestamp_created = now, .timestamp_updated = now, .name = name, .tools = tools,
                                 .members = {user_id}};
    auto stored = tx.create("workspace", records::encode(workspace));
    if (!stored.ok()) return Err(internal_error("Failed to create workspace: " + stored.error().message));
    auto record = written_record(std::move(stored).value());
    if (!record) return Err(internal_error("Create workspace returned no record"));
    auto workspace_id = records::read_record_id(*record);
    if (!workspace_id.ok()) return Err(internal_error("Created workspace is missing id"));

    records::Role admin{.workspace_id = *workspace_id, .timestamp_created = now, .timestamp_updated = now,
                        .name = "Admin", .permissions = permissions::all_permission_keys(), .members = {user_id}};
    if (auto c = tx.create("role", records::encode(admin)); !c.ok()) {
      return Err(internal_error("Failed to create admin role: " + c.error().message));
    }
    records::Group general{.workspace_id = *workspace_id, .timestamp_created = now, .timestamp_updated = now,
                           .name = "General", .tools = tools, .members = {user_id}};
    if (auto c = tx.create("group", records::encode(general)); !c.ok()) {
      return Err(internal_error("Failed to create default group: " + c.error().message));
    }
    // Its one reader is the caller, who had no listing of it: the caller's is built.
    const docdb::RecordId creator[] = {user_id};
    QEL_TRY_VOID(check_resources_budget(tx, db, *workspace_id, std::nullopt, 0, &note, creator));
    return std::move(workspace_id).value();
  });
  if (!created.ok()) return Err(std::move(created).error());
  listing_budget_committed(db, note);

  return reply(object_added("ok", "success", *created));
}

}  // namespace qel::dashboard_server::routes
