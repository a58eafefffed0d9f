/*
 * Runs the database steps behind workspaces, groups and roles: finding records, testing and
 * editing list fields, creating and touching records, and taking a member out of a workspace.
 * Failures come back as statuses, mostly opening with a text the caller supplies, so the same
 * helper can report different operations. No function here begins or commits a transaction; the
 * writing ones work through the `tx` they are given. A caller must therefore not commit after an
 * error, since earlier writes may already be in that transaction. remove_workspace_member shows
 * the pattern, chaining several of the helpers in an order that matters.
 */
#include "qel_dashboard_server/routes/workspace_routes.h"

#include "common/unicode.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"

namespace qel::dashboard_server::routes {

using docdb::Value;

// workspace_key is the bare key; id_in pairs it with the table. A query that finds no row is not a
// database failure, so it is turned into not-found here, with the key in the message.
Result<records::Workspace, RpcStatus> find_workspace(docdb::Database& db, std::string_view workspace_key) {
  QEL_TRY(auto workspace, select_one<records::Workspace>(db, "SELECT * FROM workspace WHERE id = $workspace_id",
                                                         {{"workspace_id", Value(id_in("workspace", workspace_key))}},
                                                         "Failed to query workspace: ",
                                                         "Failed to take workspace result: "));
  if (!workspace) return Err(not_found("Workspace id " + std::string(workspace_key) + " not found"));
  return std::move(*workspace);
}

// Does the same as find_workspace for callers that need only the fields of WorkspaceHead. The
// messages are identical, so changing from one to the other does not alter what a client sees.
Result<records::WorkspaceHead, RpcStatus> find_workspace_head(docdb::Database& db, std::string_view workspace_key) {
  QEL_TRY(auto workspace, select_head<records::WorkspaceHead>(db, id_in("workspace", workspace_key),
                                                              "Failed to query workspace: ",
                                                              "Failed to take workspace result: "));
  if (!workspace) return Err(not_found("Workspace id " + std::string(workspace_key) + " not found"));
  return std::move(*workspace);
}

// The database does the membership test and only an id comes back, so the list itself is not
// loaded. False means either that the element is absent or that the owner has no record; a caller
// that must tell them apart has to look up the owner first.
Result<bool, RpcStatus> list_holds(docdb::Database& db, const docdb::RecordId& owner, std::string_view field,
                                   const docdb::Value& element, std::string_view failed) {
  // Table and field names become part of the statement text, while owner and element are bound as
  // parameters. The field must therefore be a name fixed in code.
  QEL_TRY(auto row, select_one<records::IdRow>(
                        db, "SELECT id FROM " + owner.table + " WHERE id = $owner AND $element IN " + std::string(field),
                        {{"owner", Value(owner)}, {"element", element}}, failed, failed));
  return row.has_value();
}

// Asks whether at least one workspace has the element in the given list field, so one row is
// enough.
Result<bool, RpcStatus> listed_by_a_workspace(docdb::Database& db, std::string_view field, const Value& element,
                                              std::string_view failed, std::string_view also) {
  std::string condition = "$element IN " + std::string(field);
  // `also` is joined with a bare AND, so a condition containing OR needs its own parentheses. Only
  // $element is bound, so it cannot use other parameters.
  if (!also.empty()) condition += " AND " + std::string(also);
  QEL_TRY(auto row, select_one<records::IdRow>(db, "SELECT id FROM workspace WHERE " + condition + " LIMIT 1",
                                               {{"element", element}}, failed, failed));
  return row.has_value();
}

// The list is changed inside one statement and is not read and written back here. An owner without
// a record matches no row, which is not a statement error, so success does not prove that the
// owner exists.
Result<void, RpcStatus> list_append(docdb::Database& tx, const docdb::RecordId& owner, std::string_view field,
                                    const docdb::Value& element, std::string_view failed) {
  const std::string f(field);
  auto s = statements_ok(tx.query("UPDATE " + owner.table + " SET " + f + " += $element WHERE id = $owner RETURN NONE",
                                  {{"owner", Value(owner)}, {"element", element}}));
  if (!s.ok()) return Err(internal_error(std::string(failed) + s.error().message));
  return {};
}

// Takes the element out by value, so the caller needs no position. The rules for the field name
// and for a missing owner are those of list_append.
Result<void, RpcStatus> list_remove(docdb::Database& tx, const docdb::RecordId& owner, std::string_view field,
                                    const docdb::Value& element, std::string_view failed) {
  const std::string f(field);
  auto s = statements_ok(tx.query("UPDATE " + owner.table + " SET " + f + " -= $element WHERE id = $owner RETURN NONE",
                                  {{"owner", Value(owner)}, {"element", element}}));
  if (!s.ok()) return Err(internal_error(std::string(failed) + s.error().message));
  return {};
}

// Works in two steps, because the entries to remove are known only by their user_id, while the
// subtraction needs the entries themselves. The first statement reads each group's entries for the
// user as `held`, and the loop then subtracts them group by group. Without a group_id it covers
// every group of the workspace.
Result<void, RpcStatus> remove_group_member_permissions(docdb::Database& tx, const docdb::RecordId& workspace_id,
                                                        const std::optional<docdb::RecordId>& group_id,
                                                        const docdb::RecordId& user_id, std::string_view failed) {
  docdb::Params params{{"workspace_id", Value(workspace_id)}, {"user_id", Value(user_id)}};
  std::string text =
      "SELECT id, member_permissions[WHERE user_id = $user_id] AS held FROM group WHERE workspace_id = $workspace_id "
      "AND array::len(member_permissions[WHERE user_id = $user_id]) > 0";
  if (group_id) {
    // Added to the workspace condition and not put in its place, so the id of a group in another
    // workspace matches nothing.
    text += " AND id = $group_id";
    params["group_id"] = Value(*group_id);
  }
  auto rows = tx.query(text, params);
  if (!rows.ok()) return Err(internal_error(std::string(failed) + rows.error().message));
  // The call as a whole can succeed while its statement failed, so the first answer is checked
  // separately, and before it is dereferenced.
  if (rows->empty() || !(*rows)[0].ok()) {
    return Err(internal_error(std::string(failed) + (rows->empty() ? "no answer" : (*rows)[0].error().message)));
  }
  const Value& answered = *(*rows)[0];
  if (!answered.is_array()) return {};
  for (const Value& row : answered.as_array()) {
    const Value& id = row.get("id");
    const Value& held = row.get("held");
    // An unusable id or an empty `held` leaves nothing to subtract, so the row is passed over and
    // does not fail the call.
    if (!id.is_record_id() || !held.is_array() || held.as_array().empty()) continue;
    // Two groups holding entries for the user mean two updates. If the second fails, the first is
    // already in the transaction and it is for the caller to abandon it.
    auto s = statements_ok(tx.query("UPDATE group SET member_permissions -= $held WHERE id = $group_id RETURN NONE",
                                    {{"group_id", id}, {"held", held}}));
    if (!s.ok()) return Err(internal_error(std::string(failed) + s.error().message));
  }
  return {};
}

// "  Team  " gives "Team", and a name of white space alone fails with the caller's message.
// Emptiness is the only thing refused here.
Result<std::string, RpcStatus> trimmed_name(std::string_view name, std::string_view empty_message) {
  std::string_view trimmed = unicode::trim(name);
  if (trimmed.empty()) return Err(invalid_argument(std::string(empty_message)));
  return std::string(trimmed);
}

// Names are unique per member and not across all workspaces: another workspace may have the same
// name as long as this user is not in it. Case is ignored, so "Team" clashes with "team". The
// answer describes what `tx` sees now, so the write that depends on it belongs in the same
// transaction.
Result<void, RpcStatus> ensure_workspace_name_free(docdb::Database& tx, const docdb::RecordId& user_id,
                                                   const std::string& name,
                                                   const std::optional<docdb::RecordId>& except) {
  // The workspaces of the stored lower-case name and the caller's workspaces (the members' index)
  // are stepped through together, each seeking past the other: the check reads about as many rows
  // as the smaller of the two holds, and a rename rewrites no member's row.
  docdb::Params params{{"workspace_name", Value(name)}, {"user_id", Value(user_id)}};
  std::string text =
      "SELECT id FROM workspace WHERE name_lowercase = string::lowercase($workspace_name) AND $user_id IN members";
  // Leaves out the workspace being renamed, which would otherwise clash with itself when "team"
  // becomes "Team".
  if (except) {
    text += " AND id != $workspace_id";
    params["workspace_id"] = Value(*except);
  }
  QEL_TRY(auto named, select_one<records::IdRow>(tx, text + " LIMIT 1", params, "Failed to check workspace name: ",
                                                 "Failed to read workspace name check: "));
  if (named) return Err(rpc_status(StatusCode::kAlreadyExists, "Workspace name '" + name + "' already exists"));
  return {};
}

// The statement sets no order, so callers must not rely on the order of the groups.
Result<std::vector<records::Group>, RpcStatus> load_workspace_groups(docdb::Database& db,
                                                                     const docdb::RecordId& workspace_id) {
  return select_list<records::Group>(db, "SELECT * FROM group WHERE workspace_id = $workspace_id",
                                     {{"workspace_id", Value(workspace_id)}}, "Failed to query groups: ",
                                     "Failed to take groups result: ");
}

// The id is read from the record the database hands back, so the caller learns the id it was
// stored under. `failed` opens the message when the create itself fails; `no_record` is the whole
// message when it succeeds but yields no record or no readable id.
Result<docdb::RecordId, RpcStatus> create_record(docdb::Database& tx, std::string_view table,
                                                 const docdb::Value& content, std::string_view failed,
                                                 std::string_view no_record) {
  auto stored = tx.create(std::string(table), content);
  if (!stored.ok()) return Err(internal_error(std::string(failed) + stored.error().message));
  auto record = written_record(std::move(stored).value());
  if (!record) return Err(internal_error(std::string(no_record)));
  auto id = records::read_record_id(*record);
  if (!id.ok()) return Err(internal_error(std::string(no_record)));
  return std::move(id).value();
}

// The reply carries the key text of the id, without the table name.
qel_dashboard::ObjectAddedReply object_added(std::string_view result, std::string_view status,
                                             const docdb::RecordId& id) {
  qel_dashboard::ObjectAddedReply added;
  added.set_result(std::string(result));
  added.set_status(std::string(status));
  added.set_created_id(records::record_key_text(id));
  return added;
}

Result<records::RoleHead, RpcStatus> find_workspace_role(docdb::Database& db, const docdb::RecordId& workspace_id,
                                                         std::string_view role_key) {
  QEL_TRY(auto role, select_head<records::RoleHead>(db, id_in("role", role_key), "Failed to query roles: ",
                                                    "Failed to take roles result: "));
  // A role that belongs to another workspace gets the same answer as one that does not exist, so
  // the reply does not show that the key is in use elsewhere.
  if (!role || !(role->workspace_id == workspace_id)) return Err(not_found("Role does not exist"));
  return std::move(*role);
}

// Without an endpoint a default Value is bound, so the previous endpoint does not stay active.
// Endpoint and timestamp are set in one statement, so neither changes without the other.
Result<void, RpcStatus> set_active_endpoint(docdb::Database& tx, const docdb::RecordId& workspace_id,
                                            const std::optional<docdb::RecordId>& endpoint, uint64_t now,
                                            std::string_view failed) {
  auto s = statements_ok(tx.query(
      "UPDATE workspace SET active_artifact_endpoint_id = $endpoint, timestamp_updated = $now WHERE id = $workspace_id "
      "RETURN NONE",
      {{"workspace_id", Value(workspace_id)},
       {"endpoint", endpoint ? Value(*endpoint) : Value()},
       {"now", records::Codec<uint64_t>::write(now)}}));
  if (!s.ok()) return Err(internal_error(std::string(failed) + s.error().message));
  return {};
}

// The table comes from the id, so this serves records of different tables as long as they use
// timestamp_updated. The caller passes `now`, which lets several writes of one operation carry the
// same time.
Result<void, RpcStatus> touch_record(docdb::Database& tx, const docdb::RecordId& id, uint64_t now,
                                     std::string_view failed) {
  auto s = statements_ok(tx.query("UPDATE " + id.table + " SET timestamp_updated = $now WHERE id = $id RETURN NONE",
                                  {{"id", Value(id)}, {"now", records::Codec<uint64_t>::write(now)}}));
  if (!s.ok()) return Err(internal_error(std::string(failed) + s.error().message));
  return {};
}

// Clears the user from roles, groups, group member permissions, the workspace's member list and
// the user's own sandbox grants, in that order. All of it must share one transaction, because a
// failure at a later step leaves the earlier removals written in `tx`.
Result<void, RpcStatus> remove_workspace_member(docdb::Database& tx, const docdb::RecordId& workspace_id,
                                                const docdb::RecordId& user_id) {
  const docdb::Params ids{{"workspace_id", Value(workspace_id)}, {"user_id", Value(user_id)}};
  // Checked as the transaction leaves the roles: a refusal cancels every write before it.
  auto roles = statements_ok(tx.query(
      "UPDATE role SET members -= $user_id WHERE workspace_id = $workspace_id AND $user_id IN members RETURN NONE",
      ids));
  if (!roles.ok()) return Err(internal_error("Failed to update role: " + roles.error().message));
  // Has to follow the role update and use the same `tx`, or it would still count the leaving user.
  // If that user is the only admin, the update above has just removed them and the call ends here
  // with the refusal.
  QEL_TRY_VOID(permissions::ensure_workspace_keeps_admin(tx, workspace_id));
  auto groups = statements_ok(tx.query(
      "UPDATE group SET members -= $user_id WHERE workspace_id = $workspace_id AND $user_id IN members RETURN NONE",
      ids));
  if (!groups.ok()) return Err(internal_error("Failed to update group: " + groups.error().message));
  // The member list and the member permissions are separate fields of a group, so the update above
  // does not cover these entries. Passing no group id reaches every group of the workspace.
  QEL_TRY_VOID(remove_group_member_permissions(tx, workspace_id, std::nullopt, user_id, "Failed to update group: "));
  QEL_TRY_VOID(list_remove(tx, workspace_id, "members", Value(user_id), "Failed to update workspace: "));
  // Grants hold their subject as key text and not as a record id, hence the conversion of user_id.
  // The test on subject_type.User is needed because a group or extension may have the same key
  // text, and its grants must stay.
  auto grants = statements_ok(tx.query(
      "DELETE workspace_filesystem_sandbox_grant WHERE workspace_id = $workspace_id AND subject_type.User != NONE "
      "AND subject_id = $subject_id RETURN NONE",
      {{"workspace_id", Value(workspace_id)}, {"subject_id", Value(records::record_key_text(user_id))}}));
  if (!grants.ok()) return Err(internal_error("Failed to delete sandbox grants: " + grants.error().message));
  return {};
}

}  // namespace qel::dashboard_server::routes
