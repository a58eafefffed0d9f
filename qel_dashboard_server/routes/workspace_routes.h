// What the workspace, group, role and feedback methods share. Each of these methods authenticates
// outside any transaction and then reads, checks and writes inside one write transaction, so that
// what it checked (the workspace, the caller's rights, the administrator rule) still holds when its
// writes land: the database lets one write transaction run at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// The answer to a caller who is not a member of the workspace a member's method names.
inline constexpr const char* kNoWorkspaceAccess = "User does not have access to this workspace";

// The request's id text as the key of a record id of the table, unchanged.
inline docdb::RecordId id_in(std::string_view table, std::string_view key) {
  return docdb::RecordId{std::string(table), std::string(key)};
}

// A user's id as a request names it, the bare key or GetUserInfo's "user:KEY" (user_key_of).
inline docdb::RecordId user_id_in(std::string_view id) { return id_in("user", records::user_key_of(id)); }

// The workspace named by the request: Internal "Failed to query workspace: ..." / "Failed to take
// workspace result: ...", NotFound "Workspace id <key as sent> not found".
Result<records::Workspace, RpcStatus> find_workspace(docdb::Database& db, std::string_view workspace_key);
// The same workspace and answers without its lists, for a write that tests or changes them with
// list_holds, list_append and list_remove.
Result<records::WorkspaceHead, RpcStatus> find_workspace_head(docdb::Database& db, std::string_view workspace_key);

// The record's fields T names (projection_of: its lists left in the store), or none when there is
// no such record: Internal "<query_failed><error>" / "<take_failed><error>".
template <records::RecordType T>
Result<std::optional<T>, RpcStatus> select_head(docdb::Database& db, const docdb::RecordId& id,
                                                std::string_view query_failed, std::string_view take_failed) {
  return select_one<T>(db, "SELECT " + records::projection_of<T>() + " FROM " + id.table + " WHERE id = $id",
                       {{"id", docdb::Value(id)}}, query_failed, take_failed);
}

// Whether the list `field` of the record `owner` holds `element`, tested by the store (the list is
// not read out): Internal "<failed><error>". A record that is not there holds nothing.
Result<bool, RpcStatus> list_holds(docdb::Database& db, const docdb::RecordId& owner, std::string_view field,
                                   const docdb::Value& element, std::string_view failed);
// Whether any workspace's list `field` holds `element` (and meets the condition `also`, a fixed
// text of the caller's, when given), tested by the store: Internal "<failed><error>".
Result<bool, RpcStatus> listed_by_a_workspace(docdb::Database& db, std::string_view field, const docdb::Value& element,
                                              std::string_view failed, std::string_view also = {});
// Appends `element` to the list `field` of `owner` (a missing list becomes one of it): Internal
// "<failed><error>". A record that is not there is not a failure.
Result<void, RpcStatus> list_append(docdb::Database& tx, const docdb::RecordId& owner, std::string_view field,
                                    const docdb::Value& element, std::string_view failed);
// Removes every element equal to `element` from the list `field` of `owner`, the others keeping
// their order: Internal "<failed><error>".
Result<void, RpcStatus> list_remove(docdb::Database& tx, const docdb::RecordId& owner, std::string_view field,
                                    const docdb::Value& element, std::string_view failed);

// The name with Unicode white space removed at both ends; InvalidArgument `empty_message` when
// nothing is left.
Result<std::string, RpcStatus> trimmed_name(std::string_view name, std::string_view empty_message);

// AlreadyExists "Workspace name '<name>' already exists" when another workspace the user is a
// member of (any but `except`) has the name, letter case aside (both sides lower-cased by the
// database's string::lowercase). The check looks the name up in `name_lowercase`, which the store
// computes as string::lowercase(name) on every write of a workspace, whatever writes it (the
// schema defines it `VALUE`, database.cpp).
Result<void, RpcStatus> ensure_workspace_name_free(docdb::Database& tx, const docdb::RecordId& user_id,
                                                   const std::string& name,
                                                   const std::optional<docdb::RecordId>& except);

// The groups of the workspace, in the database's order: Internal "Failed to query groups: ..." /
// "Failed to take groups result: ...".
Result<std::vector<records::Group>, RpcStatus> load_workspace_groups(docdb::Database& db,
                                                                     const docdb::RecordId& workspace_id);

// Creates the record in the table and answers the id the database gave it: Internal "<failed><error>"
// when the create fails, Internal `no_record` when it answers no record or one without an id.
Result<docdb::RecordId, RpcStatus> create_record(docdb::Database& tx, std::string_view table,
                                                 const docdb::Value& content, std::string_view failed,
                                                 std::string_view no_record);

// The reply of a method that added a record: the new record's key as `created_id`.
qel_dashboard::ObjectAddedReply object_added(std::string_view result, std::string_view status,
                                             const docdb::RecordId& id);

// Replaces the whole content of the record; Internal "<failed><error>" when the write fails. A
// record that is not there is not a failure.
template <records::RecordType T>
Result<void, RpcStatus> write_back(docdb::Database& tx, const docdb::RecordId& id, const T& record,
                                   std::string_view failed) {
  // A record read without its lists would write them away.
  static_assert(!requires { T::kReadInPart; }, "a record read in part is changed by statements, not written whole");
  auto written = tx.update(id, records::encode(record));
  if (!written.ok()) return Err(internal_error(std::string(failed) + written.error().message));
  return {};
}

// Takes every entry of `user_id` out of the member_permissions of the workspace's groups (of the
// one group `group_id`, when given), the other entries keeping their order: Internal
// "<failed><error>".
Result<void, RpcStatus> remove_group_member_permissions(docdb::Database& tx, const docdb::RecordId& workspace_id,
                                                        const std::optional<docdb::RecordId>& group_id,
                                                        const docdb::RecordId& user_id, std::string_view failed);

// The workspace's role of key `role_key` without its members: NotFound "Role does not exist" when
// the workspace has no such role; Internal "Failed to query roles: ..." / "Failed to take roles
// result: ...".
Result<records::RoleHead, RpcStatus> find_workspace_role(docdb::Database& db, const docdb::RecordId& workspace_id,
                                                         std::string_view role_key);
// Names `endpoint` (none: no endpoint) as the workspace's active artifact endpoint, updated at
// `now`: Internal "<failed><error>".
Result<void, RpcStatus> set_active_endpoint(docdb::Database& tx, const docdb::RecordId& workspace_id,
                                            const std::optional<docdb::RecordId>& endpoint, uint64_t now,
                                            std::string_view failed);
// Sets the record's timestamp_updated to `now`: Internal "<failed><error>".
Result<void, RpcStatus> touch_record(docdb::Database& tx, const docdb::RecordId& id, uint64_t now,
                                     std::string_view failed);

// Takes the user out of the workspace: out of every role, group and the workspace's own member
// list (every occurrence), without the group permissions they held, and without their sandbox
// grants in the workspace. Refused with PermissionDenied when no member would keep every
// administrative permission. Runs on the caller's transaction.
Result<void, RpcStatus> remove_workspace_member(docdb::Database& tx, const docdb::RecordId& workspace_id,
                                                const docdb::RecordId& user_id);

}  // namespace qel::dashboard_server::routes
