// Shared extensions: adding, updating and deleting (workspace key "manage_extensions"), linking
// into and unlinking from a group (workspace key "link_resources" or the group key
// "manage_resources"). Linking gives the extension ReadWrite access to its own area of the
// workspace's files, "/extensions/<its dashboard id>", once. Only an extension that the workspace
// lists can be linked: members install linked extensions automatically from their payload
// address and digest, which only this workspace's managers may set.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/sandbox_grant.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/route_values.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_files_rules.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::RecordId;
using docdb::Value;

namespace {

// The record's described fields from the request object (its id and times are the caller's).
void describe(records::Extension& e, const pb::ExtensionObject& o) {
  e.name = o.name();
  e.extension_id = o.extension_id();
  e.version = o.version();
  e.author = o.author();
  e.description = o.description();
  e.package_url = o.package_url();
  e.payload_url = o.payload_url();
  e.payload_sha256 = o.payload_sha256();
  e.manifest_json = o.manifest_json();
  e.artifact_id = artifact_record_id(o.has_artifact_id() && !o.artifact_id().empty()
                                         ? std::optional<std::string>(o.artifact_id())
                                         : std::nullopt);
  e.auto_install = o.auto_install();
}

Result<std::optional<records::Extension>, RpcStatus> select_extension(docdb::Database& db, const RecordId& id) {
  return select_one<records::Extension>(db, "SELECT * FROM extension WHERE id = $extension_id",
                                        {{"extension_id", Value(id)}}, "Failed to query extension: ",
                                        "Failed to take extension result: ");
}

// The extension's grant on its own area of the workspace, if there is one (any access).
Result<std::optional<records::FilesystemSandboxGrant>, RpcStatus> extension_grant(docdb::Database& db,
                                                                                  const RecordId& workspace_id,
                                                                                  const std::string& extension_key,
                                                                                  const std::string& path_prefix) {
  QEL_TRY(auto grants,
          select_list<records::FilesystemSandboxGrant>(
              db,
              "SELECT * FROM workspace_filesystem_sandbox_grant WHERE workspace_id = $workspace_id "
              "AND subject_id = $subject_id AND path_prefix = $path_prefix",
              {{"workspace_id", Value(workspace_id)}, {"subject_id", Value(extension_key)},
               {"path_prefix", Value(path_prefix)}},
              "Failed to query extension sandbox grant: ", "Failed to take extension sandbox grant: "));
  for (auto& g : grants) {
    if (g.subject_type == records::FilesystemSandboxSubjectType::Extension) return std::optional(std::move(g));
  }
  return std::optional<records::FilesystemSandboxGrant>();
}

}  // namespace

Answer<pb::ObjectAddedReply> DashboardServiceImpl::add_extension(Request<pb::AddExtensionObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  if (!m.has_extension()) return Err(not_found("Extension object not found"));
  const auto& o = m.extension();
  ListingBudgetNote note;
  QEL_TRY(std::string created,
          run_transaction(db, "add extension", [&](docdb::Database& tx) -> Result<std::string, RpcStatus> {
            QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
            QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageExtensions));
            // The package id is unique among the workspace's extensions; checked where the
            // extension is added, so that two calls cannot both add one id. The extensions of
            // that package id (any workspace's, by the index) are tested against the list.
            QEL_TRY(auto same_package, select_list<records::IdRow>(
                                           tx, "SELECT id FROM extension WHERE extension_id = $package_id",
                                           {{"package_id", Value(o.extension_id())}},
                                           "Failed to query extensions: ", "Failed to take extensions result: "));
            for (const auto& e : same_package) {
              if (!e.id) continue;
              QEL_TRY(bool listed, list_holds(tx, *workspace.id, "extensions", Value(*e.id),
                                              "Failed to query extensions: "));
              if (listed) {
                return Err(rpc_status(StatusCode::kAlreadyExists,
                                      "Extension id " + o.extension_id() + " already exists in workspace"));
              }
            }
            records::Extension extension;
            describe(extension, o);
            extension.timestamp_created = o.timestamp_created();
            extension.timestamp_updated = o.timestamp_updated();
            QEL_TRY(RecordId id, insert_record(tx, "extension", records::encode(extension), "extension"));
            QEL_TRY_VOID(list_append(tx, *workspace.id, "extensions", Value(id), "Update workspace error: "));
            const std::string key = records::record_key_text(id);
            const size_t growth = resources_growth_of(key, extension_to_message(extension), {});
            QEL_TRY_VOID(check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = growth}, &note));
            return key;
          }));
  listing_budget_committed(db, note);
  return reply(object_added(std::move(created)));
}

Answer<pb::StandardReply> DashboardServiceImpl::update_extension(Request<pb::UpdateExtensionObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  if (!m.has_extension()) return Err(not_found("Extension object not found"));
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "update extension", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageExtensions));
    const RecordId extension_id{"extension", m.dashboard_extension_id()};
    QEL_TRY(bool listed, list_holds(tx, *workspace.id, "extensions", Value(extension_id), "Failed to query workspace: "));
    if (!listed) return Err(not_found("Extension does not exist in workspace"));
    QEL_TRY(auto extension, select_extension(tx, extension_id));
    if (!extension) return Err(not_found("Extension not found"));
    extension->id = extension_id;
    const pb::ExtensionObject was = extension_to_message(*extension);
    describe(*extension, m.extension());
    extension->timestamp_updated = clock().unix_seconds();
    auto updated = tx.update(extension_id, records::encode(*extension));
    if (!updated.ok()) return Err(internal_error("Update extension error: " + updated.error().message));
    if (!written_record(std::move(updated).value())) return Err(internal_error("Failed to update extension"));
    // Its lists are as they were: the entry grows by no more than its new size.
    const std::string key = records::record_key_text(extension_id);
    const ResourcesDelta delta = resources_delta(mapped(key, was), mapped(key, extension_to_message(*extension)));
    QEL_TRY(auto groups, groups_listing(tx, *workspace.id, "extensions", extension_id));
    return check_resources_budget(
        tx, db,
        {.workspace = *workspace.id, .growth = delta.growth, .shrink = delta.shrink, .groups = std::move(groups)},
        &note);
  }));
  listing_budget_committed(db, note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::delete_extension(Request<pb::DeleteExtensionObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote not_grown;  // its entry leaves the figures
  QEL_TRY_VOID(run_transaction(db, "delete extension", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageExtensions));
    const RecordId extension_id{"extension", m.dashboard_extension_id()};
    QEL_TRY(bool listed, list_holds(tx, *workspace.id, "extensions", Value(extension_id), "Failed to query workspace: "));
    if (!listed) return {};  // not this workspace's
    const docdb::Params ids{{"extension_id", Value(extension_id)}, {"workspace_id", Value(*workspace.id)}};
    // What its entry took from the figures of the workspace and of the groups that list it.
    size_t shrink = 0;
    if (auto stored = select_extension(tx, extension_id); stored.ok() && *stored) {
      shrink = resources_delta(mapped(records::record_key_text(extension_id), extension_to_message(**stored), true), {})
                   .shrink;
    }
    QEL_TRY(auto groups, groups_listing(tx, *workspace.id, "extensions", extension_id));
    QEL_TRY_VOID(run_statement(tx,
                               "UPDATE workspace SET extensions -= $extension_id WHERE id = $workspace_id RETURN NONE",
                               ids, "Update workspace error: "));
    // Only the groups that list it, found through their lists' elements.
    QEL_TRY_VOID(run_statement(tx,
                               "UPDATE group SET extensions -= $extension_id WHERE workspace_id = $workspace_id AND "
                               "$extension_id IN extensions RETURN NONE",
                               ids, "Update group error: "));
    if (auto removed = tx.remove(extension_id); !removed.ok()) {
      return Err(internal_error("Delete extension error: " + removed.error().message));
    }
    return resources_written(tx, db, {.workspace = *workspace.id, .shrink = shrink, .groups = std::move(groups)},
                             &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::link_extension(Request<pb::LinkExtensionObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote granted, listed_note;
  QEL_TRY_VOID(run_transaction(db, "link extension", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY(bool may_link_any, permissions::has_workspace_permission(tx, *caller.id, *workspace.id, kLinkResources));
    QEL_TRY(auto group, permissions::require_group_permission(tx, *caller.id, *workspace.id, {"group", m.group_id()},
                                                              kLinkResources, kManageResources));
    const RecordId extension_id{"extension", m.dashboard_extension_id()};
    QEL_TRY(auto extension, select_extension(tx, extension_id));
    if (!extension) return Err(not_found("Extension not found"));
    QEL_TRY(bool listed, list_holds(tx, *workspace.id, "extensions", Value(extension_id), "Failed to query workspace: "));
    if (!listed) {
      if (!may_link_any) {
        return Err(permission_denied("Group managers can only link extensions that already belong to the workspace"));
      }
      return Err(rpc_status(StatusCode::kUnavailable, "Extension is not part of your workspace"));
    }
    QEL_TRY(const bool in_group,
            list_holds(tx, *group.id, "extensions", Value(extension_id), "Failed to query group: "));
    const std::string path_prefix = "/extensions/" + m.dashboard_extension_id();
    QEL_TRY(auto grant, extension_grant(tx, *workspace.id, m.dashboard_extension_id(), path_prefix));
    if (!in_group) {
      QEL_TRY_VOID(list_append(tx, *group.id, "extensions", Value(extension_id), "Update group error: "));
    }
    if (!grant) {
      const uint64_t now = clock().unix_seconds();
      const records::FilesystemSandboxGrant created{
          .workspace_id = *workspace.id,
          .subject_type = records::FilesystemSandboxSubjectType::Extension,
          .subject_id = m.dashboard_extension_id(),
          .path_prefix = path_prefix,
          .access = records::FilesystemSandboxAccess::ReadWrite,
          .created_by_user_id = *caller.id,
          .timestamp_created = now,
          .timestamp_updated = now};
      records::FilesystemSandboxGrant listed = created;
      QEL_TRY(listed.id, create_record(tx, "workspace_filesystem_sandbox_grant", records::encode(created),
                                       "Create sandbox grant error: ", "Sandbox grant was not created"));
      QEL_TRY_VOID(check_grants_budget(tx, db, *workspace.id, listed_entry_size(sandbox_grant_to_object(listed)),
                                       &granted));
    }
    // A group's extensions count as the workspace's for those who manage it.
    const std::string key = records::record_key_text(extension_id);
    const size_t growth = resources_growth_of(key, extension_to_message(*extension), {.workspace = true, .groups = 1});
    return check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = growth, .groups = {*group.id}},
                                  &listed_note);
  }));
  listing_budget_committed(db, granted);
  listing_budget_committed(db, listed_note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::unlink_extension(Request<pb::UnlinkExtensionObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote not_grown;  // lengthens no listing: the stored figures stay upper bounds
  QEL_TRY_VOID(run_transaction(db, "unlink extension", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    resources_budget_unchecked(db, &not_grown);
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY(auto group, permissions::require_group_permission(tx, *caller.id, *workspace.id, {"group", m.group_id()},
                                                              kLinkResources, kManageResources));
    return list_remove(tx, *group.id, "extensions", Value(RecordId{"extension", m.dashboard_extension_id()}),
                       "Update group error: ");
  }));
  listing_budget_committed(db, not_grown);
  return reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
