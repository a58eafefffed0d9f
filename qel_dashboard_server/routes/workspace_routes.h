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

// The name with Unicode white space removed at both ends; InvalidArgument `empty_message` when
// nothing is left.
Result<std::string, RpcStatus> trimmed_name(std::string_view name, std::string_view empty_message);

// AlreadyExists "Workspace name '<name>' already exists" when another workspace the user is a
// member of (any but `except`) has the name, letter case aside (both sides lower-cased by the
// database's string::lowercase).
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
  auto written = tx.update(id, records::encode(record));
  if (!written.ok()) return Err(internal_error(std::string(failed) + written.error().message));
  return {};
}

// The first role whose id has the key `role_key`, or nullptr.
records::Role* find_role(std::vector<records::Role>& roles, std::string_view role_key);

// Takes the user out of the workspace: out of every role, group and the workspace's own member
// list (every occurrence), without the group permissions they held, and without their sandbox
// grants in the workspace. Refused with PermissionDenied when no member would keep every
// administrative permission. Runs on the caller's transaction.
Result<void, RpcStatus> remove_workspace_member(docdb::Database& tx, records::Workspace workspace,
                                                const docdb::RecordId& user_id);

}  // namespace qel::dashboard_server::routes
