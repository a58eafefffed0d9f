// Shared model servers (an address and the access key clients present to it): adding, updating and
// deleting, all with the workspace key "manage_servers". Groups list no servers.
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

// Inserts the server record, then adds its id to the workspace's `servers` list, which
// update_server and delete_server consult to decide whether a server belongs to the workspace.
// Both writes share a transaction, so a failure at either, or at the budget check, leaves neither
// behind.
Answer<pb::ObjectAddedReply> DashboardServiceImpl::add_server(Request<pb::AddServerObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  // Reading an unset message field in protobuf gives a default instance, so without this test a
  // server with empty fields would be stored.
  if (!m.has_server()) return Err(not_found("Server Object not found"));
  const auto& s = m.server();
  ListingBudgetNote note;
  QEL_TRY(std::string created, run_transaction(db, "add server", [&](docdb::Database& tx) -> Result<std::string, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageServers));
    // Both timestamps are the client's own values; the service's clock is not consulted for them.
    records::Server server{.name = s.name(),
                           .address = s.address(),
                           .api_key = s.api_key(),
                           .timestamp_created = s.timestamp_created(),
                           .timestamp_updated = s.timestamp_updated()};
    QEL_TRY(RecordId id, insert_record(tx, "server", records::encode(server), "server"));
    QEL_TRY_VOID(list_append(tx, *workspace.id, "servers", Value(id), "Update workspace error: "));
    const std::string key = records::record_key_text(id);
    // The entry is measured with its access key included, as it is in update and delete, so sizes
    // added and later taken away are reckoned alike.
    const size_t growth = resources_growth_of(key, server_to_message(server, true), {});
    QEL_TRY_VOID(check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = growth}, &note));
    return key;
  }));
  listing_budget_committed(db, note);
  return reply(object_added(std::move(created)));
}

// Replaces name, address, access key and update time together: a string the request leaves unset
// arrives empty and clears the stored one. The creation time stays as stored, whatever the request
// says.
Answer<pb::StandardReply> DashboardServiceImpl::update_server(Request<pb::UpdateServerObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  if (!m.has_server()) return Err(not_found("Server Object not found"));
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "update server", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageServers));
    const RecordId server_id{"server", m.server_id()};
    // One answer covers both a server that is not in this workspace's list and a listed one whose
    // record is gone, so the reply does not show that another workspace has such a server.
    const auto missing = [&] { return not_found("Server id " + m.server_id() + " not found"); };
    // Permission was checked for this workspace only, so the list lookup has to come before the
    // record is read or written by its key.
    QEL_TRY(bool listed, list_holds(tx, *workspace.id, "servers", Value(server_id), "Failed to query workspace: "));
    if (!listed) return Err(missing());
    QEL_TRY(auto server, select_one<records::Server>(tx, "SELECT * FROM server WHERE id = $server_id",
                                                     {{"server_id", Value(server_id)}}, "Failed to query server: ",
                                                     "Failed to take server result: "));
    if (!server) return Err(missing());
    server->id = server_id;
    // A copy of the entry as it was, needed because the assignments below change `server` in
    // place.
    const pb::ServerObject was = server_to_message(*server, true);
    server->name = m.server().name();
    server->address = m.server().address();
    server->api_key = m.server().api_key();
    server->timestamp_updated = m.server().timestamp_updated();
    QEL_TRY_VOID(write_back(tx, server_id, *server, "Update server error: "));
    // Its lists are as they were: the entry grows by no more than its new size, access key shown.
    const std::string key = records::record_key_text(server_id);
    // Both sides use the same key, so the difference is that of one entry replaced, not of one
    // removed and another added.
    const ResourcesDelta delta = resources_delta(mapped(key, was), mapped(key, server_to_message(*server, true)));
    return check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = delta.growth, .shrink = delta.shrink},
                                  &note);
  }));
  listing_budget_committed(db, note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::delete_server(Request<pb::DeleteServerObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote not_grown;  // its entry leaves the figures
  QEL_TRY_VOID(run_transaction(db, "delete server", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageServers));
    const RecordId server_id{"server", m.server_id()};
    QEL_TRY(bool listed, list_holds(tx, *workspace.id, "servers", Value(server_id), "Failed to query workspace: "));
    if (!listed) return Err(not_found("Server id " + m.server_id() + " not found"));
    // The list entry goes first and the record second, both in one transaction, so a committed
    // delete does not leave this workspace pointing to a missing server.
    QEL_TRY_VOID(run_statement(tx, "UPDATE workspace SET servers -= $server_id WHERE id = $workspace_id RETURN NONE",
                               {{"server_id", Value(server_id)}, {"workspace_id", Value(*workspace.id)}},
                               "Update workspace error: "));
    // The removal's result carries the deleted record, which spares a separate read and gives the
    // entry size needed below.
    auto removed = tx.remove(server_id);
    if (!removed.ok()) return Err(internal_error("Delete server error: " + removed.error().message));
    size_t shrink = 0;  // what its entry took from the workspace's figures
    // With no record returned, `shrink` stays 0 and the delete still goes on.
    if (auto record = written_record(std::move(removed).value())) {
      auto s = records::decode<records::Server>(std::move(*record));
      if (!s.ok()) return Err(internal_error("Delete server error: " + s.error().message));
      // Compared with an empty new state, the whole entry counts as shrink.
      shrink = resources_delta(mapped(records::record_key_text(server_id), server_to_message(*s, true), true), {}).shrink;
    }
    // No growth is passed, but an error here still fails the transaction and undoes the delete.
    return resources_written(tx, db, {.workspace = *workspace.id, .shrink = shrink}, &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
