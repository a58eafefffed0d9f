// Shared tools: adding, updating and deleting (workspace key "manage_tools"), linking into and
// unlinking from a group (workspace key "link_resources" or the group key "manage_resources").
// A tool belongs to the workspace whose `tools` list holds it. Linking takes only a tool that
// exists and that the workspace lists; a caller holding "link_resources" may also take in a tool
// that no workspace lists yet, which the workspace then lists too. No tool of another workspace
// can be linked, so update and delete, which ask only that the workspace lists the tool, never
// reach another workspace's tools.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::RecordId;
using docdb::Value;

namespace {

Result<std::optional<records::Tool>, RpcStatus> select_tool(docdb::Database& db, const RecordId& tool_id) {
  return select_one<records::Tool>(db, "SELECT * FROM tool WHERE id = $tool_id", {{"tool_id", Value(tool_id)}},
                                   "Failed to query tool: ", "Failed to take tool result: ");
}

// Whether a workspace other than `workspace_id` lists the tool.
Result<bool, RpcStatus> listed_elsewhere(docdb::Database& db, const RecordId& tool_id, const RecordId& workspace_id) {
  QEL_TRY(auto rows, select_list<records::IdRow>(db, "SELECT id FROM workspace WHERE $tool_id IN tools",
                                                 {{"tool_id", Value(tool_id)}}, "Failed to query workspaces: ",
                                                 "Failed to take workspaces result: "));
  for (const auto& row : rows) {
    if (row.id && !(*row.id == workspace_id)) return true;
  }
  return false;
}

}  // namespace

Answer<pb::ObjectAddedReply> DashboardServiceImpl::add_tool(Request<pb::AddToolObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  if (!m.has_tool()) return Err(not_found("Tool Object not found"));
  const auto& t = m.tool();
  ListingBudgetNote note;
  QEL_TRY(std::string created, run_transaction(db, "add tool", [&](docdb::Database& tx) -> Result<std::string, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageTools));
    records::Tool tool{.name = t.name(),
                       .description = t.description(),
                       .tool_type = t.tool_type(),
                       .config_json = t.config_json(),
                       .timestamp_created = t.timestamp_created(),
                       .timestamp_updated = t.timestamp_updated()};
    QEL_TRY(RecordId id, insert_record(tx, "tool", records::encode(tool), "tool"));
    QEL_TRY_VOID(list_append(tx, *workspace.id, "tools", Value(id), "Update workspace error: "));
    const std::string key = records::record_key_text(id);
    const size_t growth = resources_growth_of(key, tool_to_message(tool), {});
    QEL_TRY_VOID(check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = growth}, &note));
    return key;
  }));
  listing_budget_committed(db, note);
  return reply(object_added(std::move(created)));
}

Answer<pb::StandardReply> DashboardServiceImpl::update_tool(Request<pb::UpdateToolObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  if (!m.has_tool()) return Err(not_found("Tool Object not found"));
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "update tool", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageTools));
    const RecordId tool_id{"tool", m.tool_id()};
    const auto missing = [&] { return not_found("Tool id " + m.tool_id() + " not found"); };
    QEL_TRY(bool listed, list_holds(tx, *workspace.id, "tools", Value(tool_id), "Failed to query workspace: "));
    if (!listed) return Err(missing());
    QEL_TRY(auto tool, select_tool(tx, tool_id));
    if (!tool) return Err(missing());
    tool->id = tool_id;
    const pb::ToolObject was = tool_to_message(*tool);
    tool->name = m.tool().name();
    tool->description = m.tool().description();
    tool->tool_type = m.tool().tool_type();
    tool->config_json = m.tool().config_json();
    tool->timestamp_updated = clock().unix_seconds();
    auto updated = tx.update(tool_id, records::encode(*tool));
    if (!updated.ok()) return Err(internal_error("Update tool error: " + updated.error().message));
    if (!written_record(std::move(updated).value())) return Err(internal_error("Failed to update tool"));
    // Its lists are as they were: the entry grows by no more than its new size.
    const std::string key = records::record_key_text(tool_id);
    const ResourcesDelta delta = resources_delta(mapped(key, was), mapped(key, tool_to_message(*tool)));
    QEL_TRY(auto groups, groups_listing(tx, *workspace.id, "tools", tool_id));
    return check_resources_budget(
        tx, db,
        {.workspace = *workspace.id, .growth = delta.growth, .shrink = delta.shrink, .groups = std::move(groups)},
        &note);
  }));
  listing_budget_committed(db, note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::delete_tool(Request<pb::DeleteToolObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote not_grown;  // its entry leaves the figures
  QEL_TRY_VOID(run_transaction(db, "delete tool", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageTools));
    const RecordId tool_id{"tool", m.tool_id()};
    QEL_TRY(bool listed, list_holds(tx, *workspace.id, "tools", Value(tool_id), "Failed to query workspace: "));
    if (!listed) return {};  // not this workspace's
    // What its entry took from the figures of the workspace and of the groups that list it.
    size_t shrink = 0;
    if (auto stored = select_tool(tx, tool_id); stored.ok() && *stored) {
      shrink = resources_delta(mapped(records::record_key_text(tool_id), tool_to_message(**stored), true), {}).shrink;
    }
    QEL_TRY(auto groups, groups_listing(tx, *workspace.id, "tools", tool_id));
    const docdb::Params ids{{"tool_id", Value(tool_id)}, {"workspace_id", Value(*workspace.id)}};
    QEL_TRY_VOID(run_statement(tx, "UPDATE workspace SET tools -= $tool_id WHERE id = $workspace_id RETURN NONE", ids,
                               "Update workspace error: "));
    // Only the groups that list it, found through their lists' elements.
    QEL_TRY_VOID(run_statement(
        tx, "UPDATE group SET tools -= $tool_id WHERE workspace_id = $workspace_id AND $tool_id IN tools RETURN NONE",
        ids, "Update group error: "));
    if (auto removed = tx.remove(tool_id); !removed.ok()) {
      return Err(internal_error("Delete tool error: " + removed.error().message));
    }
    return resources_written(tx, db, {.workspace = *workspace.id, .shrink = shrink, .groups = std::move(groups)},
                             &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::link_tool(Request<pb::LinkToolObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "link tool", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY(bool may_link_any, permissions::has_workspace_permission(tx, *caller.id, *workspace.id, kLinkResources));
    QEL_TRY(auto group, permissions::require_group_permission(tx, *caller.id, *workspace.id, {"group", m.group_id()},
                                                              kLinkResources, kManageResources));
    const RecordId tool_id{"tool", m.tool_id()};
    QEL_TRY(auto tool, select_tool(tx, tool_id));
    if (!tool) return Err(not_found("Tool " + m.tool_id() + " not found in workspace"));
    QEL_TRY(const bool in_group, list_holds(tx, *group.id, "tools", Value(tool_id), "Failed to query group: "));
    QEL_TRY(const bool in_workspace,
            list_holds(tx, *workspace.id, "tools", Value(tool_id), "Failed to query workspace: "));
    if (in_group && in_workspace) return {};
    if (!in_workspace) {
      if (!may_link_any) {
        return Err(permission_denied("Group managers can only link tools that already belong to the workspace"));
      }
      QEL_TRY(bool foreign, listed_elsewhere(tx, tool_id, *workspace.id));
      if (foreign) return Err(rpc_status(StatusCode::kUnavailable, "Tool is not part of your workspace"));
    }
    if (!in_group) QEL_TRY_VOID(list_append(tx, *group.id, "tools", Value(tool_id), "Update group error: "));
    if (!in_workspace) {
      QEL_TRY_VOID(list_append(tx, *workspace.id, "tools", Value(tool_id), "Update workspace error: "));
    }
    const std::string key = records::record_key_text(tool_id);
    const size_t growth = resources_growth_of(key, tool_to_message(*tool), {.workspace = true, .groups = 1});
    return check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = growth, .groups = {*group.id}}, &note);
  }));
  listing_budget_committed(db, note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::unlink_tool(Request<pb::UnlinkToolObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote not_grown;  // lengthens no listing: the stored figures stay upper bounds
  QEL_TRY_VOID(run_transaction(db, "unlink tool", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    resources_budget_unchecked(db, &not_grown);
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY(auto group, permissions::require_group_permission(tx, *caller.id, *workspace.id, {"group", m.group_id()},
                                                              kLinkResources, kManageResources));
    return list_remove(tx, *group.id, "tools", Value(RecordId{"tool", m.tool_id()}), "Update group error: ");
  }));
  listing_budget_committed(db, not_grown);
  return reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
