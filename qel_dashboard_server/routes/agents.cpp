// Shared agents: adding, updating and deleting (workspace key "manage_agents"), linking into and
// unlinking from a group (workspace key "link_resources" or the group key "manage_resources").
// An agent belongs to the workspace whose `agents` list holds it; it may name only tools that
// workspace lists.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/shared_resources.h"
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

// Adding and updating both convert the request's tool ids before their transaction starts. The
// result is unchecked until require_listed_tools has compared it with the workspace's list, which
// must happen before it is stored in an agent.
std::vector<RecordId> agent_tools(const pb::AgentObject& agent) {
  return records::tool_record_ids({agent.tools().begin(), agent.tools().end()});
}

// NotFound "Tool <key> not found in workspace" for the first tool the workspace does not list.
Result<void, RpcStatus> require_listed_tools(docdb::Database& tx, const records::WorkspaceHead& workspace,
                                             const std::vector<RecordId>& tools) {
  // One query per tool, ending at the first that is not listed. An agent without tools passes with
  // no query at all.
  for (const auto& tool : tools) {
    QEL_TRY(bool listed, list_holds(tx, *workspace.id, "tools", Value(tool), "Failed to query workspace: "));
    if (!listed) {
      return Err(not_found("Tool " + records::record_key_notation(tool.key) + " not found in workspace"));
    }
  }
  return {};
}

// A missing agent is a successful result holding nothing, not an error, so each caller decides
// what it means: linking and updating answer NotFound, while deleting treats it as already done.
Result<std::optional<records::Agent>, RpcStatus> select_agent(docdb::Database& db, const RecordId& agent_id) {
  return select_one<records::Agent>(db, "SELECT * FROM agent WHERE id = $agent_id", {{"agent_id", Value(agent_id)}},
                                    "Failed to query agent: ", "Failed to take agent result: ");
}

// The group and the agent of a link or unlink, read inside its transaction: the group must lie in
// the workspace and the caller may change its links; the agent must exist and be the workspace's.
Result<records::GroupHead, RpcStatus> group_for_agent(docdb::Database& tx, const RecordId& caller,
                                                  const pb::LinkAgentObj& m) {
  // The permission is required before the agent is looked up, so a caller who may not change the
  // group's links learns nothing about which agents exist.
  QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
  QEL_TRY(auto group, permissions::require_group_permission(tx, caller, *workspace.id, {"group", m.group_id()},
                                                            kLinkResources, kManageResources));
  const RecordId agent_id{"agent", m.agent_id()};
  QEL_TRY(auto agent, select_agent(tx, agent_id));
  if (!agent) return Err(not_found("Agent " + m.agent_id() + " not found in workspace"));
  // The agent record carries no workspace of its own in this check; belonging is decided by the
  // workspace's list. An agent that exists but is not listed is answered Unavailable, unlike the
  // NotFound above, and clients can tell the two apart.
  QEL_TRY(bool listed, list_holds(tx, *workspace.id, "agents", Value(agent_id), "Failed to query workspace: "));
  if (!listed) return Err(rpc_status(StatusCode::kUnavailable, "Agent is not part of your workspace"));
  return group;
}

// Lets unlinking run through group_for_agent, and so under the same checks as linking. It has to
// copy every field that function reads.
pb::LinkAgentObj as_link(const pb::UnlinkAgentObj& m) {
  pb::LinkAgentObj out;
  out.set_workspace_id(m.workspace_id());
  out.set_group_id(m.group_id());
  out.set_agent_id(m.agent_id());
  return out;
}

}  // namespace

// The agent is stored first and then entered in the workspace's list, and the budget is checked on
// the result. All of it shares one transaction, because an agent missing from that list could not
// be updated, linked or deleted by the methods below.
Answer<pb::ObjectAddedReply> DashboardServiceImpl::add_agent(Request<pb::AddAgentObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  // Reading an unset message field in protobuf yields a default object, so without this test a
  // request with no agent would store one with empty fields.
  if (!m.has_agent()) return Err(not_found("Agent Object not found"));
  const auto& a = m.agent();
  const std::vector<RecordId> tools = agent_tools(a);

  ListingBudgetNote note;
  QEL_TRY(std::string created, run_transaction(db, "add agent", [&](docdb::Database& tx) -> Result<std::string, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageAgents));
    QEL_TRY_VOID(require_listed_tools(tx, workspace, tools));
    // Both times are taken from the request here; an update later replaces the second with the
    // service's clock.
    records::Agent agent{.name = a.name(),
                         .description = a.description(),
                         .instructions = a.instructions(),
                         .creativity = a.creativity(),
                         .timestamp_created = a.timestamp_created(),
                         .timestamp_updated = a.timestamp_updated(),
                         .tools = tools};
    // The list entry needs the id the store gives, so the insert cannot follow the append.
    QEL_TRY(RecordId id, insert_record(tx, "agent", records::encode(agent), "agent"));
    QEL_TRY_VOID(list_append(tx, *workspace.id, "agents", Value(id), "Update workspace error: "));
    const std::string key = records::record_key_text(id);
    const size_t growth = resources_growth_of(key, agent_to_message(agent), {});
    QEL_TRY_VOID(check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = growth}, &note));
    return key;
  }));
  listing_budget_committed(db, note);
  return reply(object_added(std::move(created)));
}

// Replaces the name, description, instructions, creativity and tools as a whole: a field left out
// of the request is written as its default, not kept. The agent's creation time stays as stored.
Answer<pb::StandardReply> DashboardServiceImpl::update_agent(Request<pb::UpdateAgentObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  if (!m.has_agent()) return Err(not_found("Agent Object not found"));
  const std::vector<RecordId> tools = agent_tools(m.agent());
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "update agent", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageAgents));
    QEL_TRY_VOID(require_listed_tools(tx, workspace, tools));
    const RecordId agent_id{"agent", m.agent_id()};
    // One answer serves both an agent the workspace does not list and a listed id whose record is
    // gone, so the reply does not reveal an agent of another workspace.
    const auto missing = [&] { return not_found("Agent id " + m.agent_id() + " not found"); };
    QEL_TRY(bool listed, list_holds(tx, *workspace.id, "agents", Value(agent_id), "Failed to query workspace: "));
    if (!listed) return Err(missing());
    QEL_TRY(auto agent, select_agent(tx, agent_id));
    if (!agent) return Err(missing());
    agent->id = agent_id;
    // Taken before the fields are overwritten; later, the old and new entries would be the same
    // and the delta would show no change.
    const pb::AgentObject was = agent_to_message(*agent);
    agent->name = m.agent().name();
    agent->description = m.agent().description();
    agent->instructions = m.agent().instructions();
    agent->creativity = m.agent().creativity();
    agent->tools = tools;
    agent->timestamp_updated = clock().unix_seconds();
    // The whole record is encoded, so fields not assigned above are written back as they were read
    // in this transaction.
    auto updated = tx.update(agent_id, records::encode(*agent));
    if (!updated.ok()) return Err(internal_error("Update agent error: " + updated.error().message));
    // An update that reports no error but answers no record changed nothing that can be confirmed,
    // and is treated as a failure.
    if (!written_record(std::move(updated).value())) return Err(internal_error("Failed to update agent"));
    // Its lists are as they were: the entry grows by no more than its new size.
    const std::string key = records::record_key_text(agent_id);
    const ResourcesDelta delta = resources_delta(mapped(key, was), mapped(key, agent_to_message(*agent)));
    // The groups that list the agent show its entry too, so their figures are checked along with
    // the workspace's.
    QEL_TRY(auto groups, groups_listing(tx, *workspace.id, "agents", agent_id));
    return check_resources_budget(
        tx, db,
        {.workspace = *workspace.id, .growth = delta.growth, .shrink = delta.shrink, .groups = std::move(groups)},
        &note);
  }));
  listing_budget_committed(db, note);
  return reply(ok_success());
}

// Deleting is repeatable: an agent that is gone, or that this workspace does not list, is left
// alone and still answered with success. Otherwise the record goes together with its places in the
// workspace's list and in those of the workspace's groups.
Answer<pb::StandardReply> DashboardServiceImpl::delete_agent(Request<pb::DeleteAgentObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote not_grown;  // its entry leaves the figures
  QEL_TRY_VOID(run_transaction(db, "delete agent", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(RecordId workspace_id,
            permissions::require_workspace_permission_by_id(tx, *caller.id, m.workspace_id(), kManageAgents));
    QEL_TRY(auto agent, select_agent(tx, {"agent", m.agent_id()}));
    if (!agent) return {};  // already gone
    if (!agent->id) return Err(internal_error("Agent record is missing id"));
    QEL_TRY(bool listed, list_holds(tx, workspace_id, "agents", Value(*agent->id), "Failed to query workspace: "));
    if (!listed) return {};  // not this workspace's
    // One set of parameters serves both list updates below.
    const docdb::Params ids{{"agent_id", Value(*agent->id)}, {"workspace_id", Value(workspace_id)}};
    // What its entry took from the figures of the workspace and of the groups that list it.
    const size_t shrink =
        resources_delta(mapped(records::record_key_text(*agent->id), agent_to_message(*agent), true), {}).shrink;
    // Must be read before the group lists are changed: once the agent is taken out of them, no
    // group could be found by it.
    QEL_TRY(auto groups, groups_listing(tx, workspace_id, "agents", *agent->id));
    if (auto removed = tx.remove(*agent->id); !removed.ok()) {
      return Err(internal_error("Failed to delete agent: " + removed.error().message));
    }
    // Only the groups that list it, found through their lists' elements.
    QEL_TRY_VOID(run_statement(
        tx,
        "UPDATE group SET agents -= $agent_id WHERE workspace_id = $workspace_id AND $agent_id IN agents RETURN NONE",
        ids, "Failed to update groups: "));
    // Without this the workspace would go on listing the id of a record that no longer exists.
    QEL_TRY_VOID(run_statement(tx, "UPDATE workspace SET agents -= $agent_id WHERE id = $workspace_id RETURN NONE",
                               ids, "Failed to update workspace: "));
    // Reports only what was removed, with no growth, for the workspace and the groups collected
    // earlier.
    return resources_written(tx, db, {.workspace = workspace_id, .shrink = shrink, .groups = std::move(groups)},
                             &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(ok_success());
}

// group_for_agent makes all the checks on workspace, permission and agent; what remains is to
// enter the id in the group's list and to account for the longer listing.
Answer<pb::StandardReply> DashboardServiceImpl::link_agent(Request<pb::LinkAgentObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "link agent", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto group, group_for_agent(tx, *caller.id, m));
    const RecordId agent_id{"agent", m.agent_id()};
    // Keeps the list free of duplicates: linking an agent a second time skips the append and still
    // succeeds.
    QEL_TRY(bool in_group, list_holds(tx, *group.id, "agents", Value(agent_id), "Failed to query group: "));
    if (!in_group) QEL_TRY_VOID(list_append(tx, *group.id, "agents", Value(agent_id), "Failed to update group: "));
    // Read again because group_for_agent hands back only the group; the agent's content is needed
    // to measure its entry.
    QEL_TRY(auto agent, select_agent(tx, agent_id));
    const pb::AgentObject listed = agent ? agent_to_message(*agent) : pb::AgentObject{};
    // The workspace already lists the agent, so only its one additional place, in this group, is
    // counted.
    const size_t growth = resources_growth_of(records::record_key_text(agent_id), listed,
                                              {.workspace = false, .groups = 1});
    return check_resources_budget(tx, db, {.workspace = group.workspace_id, .growth = growth, .groups = {*group.id}},
                                  &note);
  }));
  listing_budget_committed(db, note);
  return reply(ok_success());
}

// The same rules apply as for linking, so the agent must still exist and be listed by the
// workspace for its link to be removed.
Answer<pb::StandardReply> DashboardServiceImpl::unlink_agent(Request<pb::UnlinkAgentObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const pb::LinkAgentObj m = as_link(r.message);
  ListingBudgetNote not_grown;  // lengthens no listing: the stored figures stay upper bounds
  QEL_TRY_VOID(run_transaction(db, "unlink agent", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    // Fills the note as the first step of the transaction; no size has to be measured, as nothing
    // is added.
    resources_budget_unchecked(db, &not_grown);
    QEL_TRY(auto group, group_for_agent(tx, *caller.id, m));
    // Only the group's list changes. The agent's record and its place in the workspace stay, so it
    // can be linked again.
    return list_remove(tx, *group.id, "agents", Value(RecordId{"agent", m.agent_id()}), "Failed to update group: ");
  }));
  listing_budget_committed(db, not_grown);
  return reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
