// AddWorkspace: a new workspace with the caller as its only member and administrator, its built-in
// tools, the "Admin" role and the "General" group, all in one transaction.
#include "qel-objects/src/builtin_tools.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/tool.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

// The records are made in the order in which they refer to each other: the tools, then the
// workspace that lists them, then the role and the group that carry the workspace's id. The budget
// check comes last because it measures the finished records, and a failure in any create ends the
// transaction with an error, so no half-built workspace is kept.
Answer<qel_dashboard::ObjectAddedReply> DashboardServiceImpl::add_workspace(
    Request<qel_dashboard::AddWorkspaceObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  const docdb::RecordId& user_id = *caller.id;
  const uint64_t now = clock().unix_seconds();
  // The trimmed name is the one used from here on: it is checked for control characters, compared
  // with the names already taken and stored. A name of spaces only is refused as empty.
  QEL_TRY(std::string name, trimmed_name(r.message.name(), "Workspace name cannot be empty"));
  QEL_TRY_VOID(refuse_control_characters(name, "Workspace name"));
  QEL_TRY(docdb::Database db, database::get_database());

  ListingBudgetNote note;
  auto created = run_transaction(db, "add workspace", [&](docdb::Database& tx) -> Result<docdb::RecordId, RpcStatus> {
    // Asked inside the transaction that creates the workspace, so the answer belongs to the same
    // state the new record is written to.
    QEL_TRY_VOID(ensure_workspace_name_free(tx, user_id, name, std::nullopt));

    std::vector<docdb::RecordId> tools;
    std::vector<records::Tool> made_tools;
    // Each workspace gets tool records of its own instead of sharing one set. The type is the
    // descriptor's id behind a fixed prefix: an id "abc" would be stored as "builtin_abc".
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
        if (auto id = records::read_record_id(*record); id.ok()) {
          // The id is copied here because the next line moves it out.
          tool.id = *id;
          tools.push_back(std::move(id).value());
          made_tools.push_back(std::move(tool));
        }
      }
    }

    // `tools` is copied, not moved, since the "General" group below lists the same ids.
    records::Workspace workspace{.timestamp_created = now, .timestamp_updated = now, .name = name, .tools = tools,
                                 .members = {user_id}};
    auto stored = tx.create("workspace", records::encode(workspace));
    if (!stored.ok()) return Err(internal_error("Failed to create workspace: " + stored.error().message));
    auto record = written_record(std::move(stored).value());
    // The workspace's record must come back with an id: the role, the group and the reply are all
    // built on it.
    if (!record) return Err(internal_error("Create workspace returned no record"));
    auto workspace_id = records::read_record_id(*record);
    if (!workspace_id.ok()) return Err(internal_error("Created workspace is missing id"));

    // The id of a record just made; one not answered counted at a length no key the store gives reaches.
    auto made_id = [](auto created, std::string_view table) {
      if (created.ok()) {
        if (auto record = written_record(std::move(created).value())) {
          if (auto id = records::read_record_id(*record); id.ok()) return std::move(id).value();
        }
      }
      // This id is set only on the local copy used for the figures; the stored record is not
      // touched.
      return docdb::RecordId{std::string(table), std::string(64, 'x')};
    };
    // The creator holds every permission key from the start, so the workspace begins with the full
    // administrator that deleting an account must not take away from it.
    records::Role admin{.workspace_id = *workspace_id, .timestamp_created = now, .timestamp_updated = now,
                        .name = "Admin", .permissions = permissions::all_permission_keys(), .members = {user_id}};
    auto created_role = tx.create("role", records::encode(admin));
    if (!created_role.ok()) return Err(internal_error("Failed to create admin role: " + created_role.error().message));
    admin.id = made_id(std::move(created_role), "role");
    records::Group general{.workspace_id = *workspace_id, .timestamp_created = now, .timestamp_updated = now,
                           .name = "General", .tools = tools, .members = {user_id}};
    auto created_group = tx.create("group", records::encode(general));
    if (!created_group.ok()) {
      return Err(internal_error("Failed to create default group: " + created_group.error().message));
    }
    general.id = made_id(std::move(created_group), "group");
    // Its one reader is the caller: the new workspace's figures are measured from its records.
    QEL_TRY_VOID(check_resources_budget(
        tx, db, {.workspace = *workspace_id, .groups = {*general.id}, .readers = {user_id}}, &note));
    // Moved only now, as the role, the group and the budget check have each taken their own copy.
    return std::move(workspace_id).value();
  });
  if (!created.ok()) return Err(std::move(created).error());
  listing_budget_committed(db, note);

  return reply(object_added("ok", "success", *created));
}

}  // namespace qel::dashboard_server::routes
