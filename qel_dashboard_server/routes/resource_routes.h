// What the methods of shared agents, tools, extensions, models and servers share besides what the
// workspace methods offer (workspace_routes.h: the workspace a request names, whole-record writes):
// the permission keys, the replies, record creation and list statements with their messages.
//
// Every method that appends to or removes from a workspace's or group's list reads that record,
// checks and writes inside one transaction (run_transaction): writers wait for an open transaction,
// so no change another call makes in between is lost.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// Permission keys of these methods.
inline constexpr std::string_view kManageAgents = "manage_agents";
inline constexpr std::string_view kManageTools = "manage_tools";
inline constexpr std::string_view kManageExtensions = "manage_extensions";
inline constexpr std::string_view kManageModels = "manage_models";
inline constexpr std::string_view kManageServers = "manage_servers";
inline constexpr std::string_view kLinkResources = "link_resources";   // workspace key
inline constexpr std::string_view kManageResources = "manage_resources";  // group key

// {"ok", "success"}, and the same with the new record's key.
qel_dashboard::StandardReply ok_success();
qel_dashboard::ObjectAddedReply object_added(std::string created_id);

// Creates a record from `content` and answers its id: Internal "Insert <what> error: ...",
// "Insert <what> returned no record", "Inserted <what> is missing id".
Result<docdb::RecordId, RpcStatus> insert_record(docdb::Database& db, const std::string& table,
                                                 const docdb::Value& content, std::string_view what);
// Runs a statement for its outcome (every statement's own error counts): Internal "<failed><error>".
Result<void, RpcStatus> run_statement(docdb::Database& db, std::string_view text, const docdb::Params& params,
                                      std::string_view failed);

}  // namespace qel::dashboard_server::routes
