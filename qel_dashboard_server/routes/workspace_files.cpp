// The workspace file tree methods: listing and counting (by parent and prefix, or by directory
// path), creating folders, moving and renaming, deleting, folder-group links and the notice that
// per-file bitmask permissions are gone. Access comes from administration and sandbox grants
// (workspace_files_common.h); each method checks everything before its first write.
//
// Every check a write depends on (the path being free, the entries below a moved folder, the link
// not existing yet) runs inside the write's own transaction: the database runs one write
// transaction at a time, so two calls cannot both find a path free and both take it. So does the
// budget of the workspace's file listings (listing_budget.h), after every write that can make an
// entry, a path or a folder's links longer: creating folders, moving, renaming, linking, and
// deleting a folder (the entries below its path that it was not the stored parent of are then
// listed under a synthetic id, which may be longer than the folder's). Each passes the check what
// it added to the listings' bound, read at the places it writes (files_listing_growth_*,
// files_listing_growth_after), so that it costs the same however large the tree is.
#include <algorithm>

#include "common/log.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/route_values.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_file_storage.h"
#include "qel_dashboard_server/routes/workspace_files_common.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::RecordId;
using docdb::Value;

namespace {

RpcStatus failed_precondition(std::string m) { return rpc_status(StatusCode::kFailedPrecondition, std::move(m)); }

pb::ListWorkspaceFilesObj listing_of_dir(const pb::ListDirObj& m, std::string path) {
  pb::ListWorkspaceFilesObj r;
  r.set_workspace_id(m.workspace_id());
  if (m.has_extension_id()) r.set_extension_id(m.extension_id());
  r.set_recursive(m.recursive());
  r.set_path_prefix(std::move(path));
  r.set_include_extension_scoped(true);
  return r;
}

Result<std::string, RpcStatus> dir_path(const pb::ListDirObj& m) {
  if (m.path() == "/") return std::string("/");
  return validate_filesystem_path(m.path(), std::nullopt);
}

records::WorkspaceFile new_folder(const RecordId& workspace_id, const std::optional<RecordId>& parent_id,
                                  std::string path, std::string name, const RecordId& owner,
                                  std::optional<std::string> extension_id, uint64_t now) {
  return records::WorkspaceFile{.workspace_id = workspace_id,
                                .parent_id = parent_id,
                                .path = std::move(path),
                                .name = std::move(name),
                                .kind = std::string(kFolderKind),
                                .owner_user_id = owner,
                                .extension_id = std::move(extension_id),
                                .timestamp_created = now,
                                .timestamp_updated = now};
}

// Works out the folder inside the write transaction (so its parent still exists when it is
// written), checks the path is free and creates it.
template <class MakeFolder>
Result<pb::ObjectAddedReply, RpcStatus> create_folder_record(const docdb::Database& db, MakeFolder&& make_folder) {
  docdb::Database committed = db;
  FilesBudgetNote note;
  QEL_TRY(RecordId id, run_transaction(db, "create workspace folder", [&](docdb::Database& tx) -> Result<RecordId, RpcStatus> {
    QEL_TRY(records::WorkspaceFile folder, make_folder(tx));
    QEL_TRY_VOID(ensure_path_free(tx, folder.workspace_id, folder.path));
    QEL_TRY(RecordId created, create_record(tx, "workspace_file", records::encode(folder),
                                            "Failed to create workspace folder: ", "Workspace folder was not created"));
    folder.id = created;
    QEL_TRY(size_t growth, files_listing_growth_of_new_entry(tx, folder));
    QEL_TRY_VOID(check_files_budget(tx, committed, folder.workspace_id, growth, &note));
    return created;
  }));
  files_budget_committed(db, note);
  return object_added(records::record_key_text(id));
}

// What a move or rename changes: the entry's new place and every entry below a folder carried
// along. Runs the checks of the new paths and the writes on the transaction, and answers no less
// than what the writes added to the bound of the workspace's file listings (for its check).
struct Relocation {
  records::WorkspaceFile entry;  // as read, changed by the caller
  std::string old_path{};
};

Result<size_t, RpcStatus> relocate(docdb::Database& tx, Relocation r, const WorkspaceFileAccess& access,
                                   std::string_view write_denied, std::string_view failed, uint64_t now) {
  const std::string& new_path = r.entry.path;
  const RecordId entry_id = *r.entry.id;
  r.entry.timestamp_updated = now;
  if (new_path == r.old_path) {
    QEL_TRY(auto change, files_listing_change_before(tx, r.entry.workspace_id, r.old_path, new_path));
    QEL_TRY_VOID(write_back(tx, entry_id, r.entry, failed));
    return files_listing_growth_after(tx, change);
  }
  // Each path is looked up by the index (the entries carried along included): the cost follows the
  // moved entries, not the size of the tree.
  auto free = [&](const std::string& path) { return ensure_path_free(tx, r.entry.workspace_id, path); };
  QEL_TRY_VOID(free(new_path));
  std::vector<records::WorkspaceFile> below;
  if (r.entry.kind == kFolderKind) {
    QEL_TRY(auto under, load_entries_below(tx, r.entry.workspace_id, r.old_path));
    below = folder_contents(std::move(under), entry_id, r.old_path);
  }
  for (auto& d : below) {
    if (!d.id) return Err(internal_error("Workspace file missing id"));
    std::string moved = new_path + d.path.substr(r.old_path.size());
    QEL_TRY_VOID(validate_filesystem_path(moved, d.extension_id));
    if (!allows_path(access, d.path, true) || !allows_path(access, moved, true)) {
      return Err(permission_denied(std::string(write_denied)));
    }
    QEL_TRY_VOID(free(moved));
    d.path = std::move(moved);
    d.timestamp_updated = now;
  }
  QEL_TRY(auto change, files_listing_change_before(tx, r.entry.workspace_id, r.old_path, new_path));
  QEL_TRY_VOID(write_back(tx, entry_id, r.entry, failed));
  for (const auto& d : below) QEL_TRY_VOID(write_back(tx, *d.id, d, failed));
  return files_listing_growth_after(tx, change);
}

// The children of an entry, by its record id.
Result<void, RpcStatus> ensure_no_children(docdb::Database& db, const RecordId& id) {
  auto result = db.query("SELECT count() FROM workspace_file WHERE parent_id = $file_id GROUP ALL",
                         {{"file_id", Value(id)}});
  if (!result.ok()) return Err(internal_error("Failed to query child files: " + result.error().message));
  if (result->empty() || !(*result)[0].ok()) {
    return Err(internal_error("Failed to take child count: " +
                              (result->empty() ? std::string("no result") : (*result)[0].error().message)));
  }
  const Value& rows = *(*result)[0];
  if (!rows.is_array() || rows.as_array().empty()) return {};
  const Value& row = rows.as_array().front();
  const Value& count = row.get("count");
  if (!count.is_int()) return Err(internal_error("Failed to take child count: no count"));
  if (count.as_int() != 0) return Err(failed_precondition("Folder must be empty before deletion"));
  return {};
}

// The stored objects of the deleted entries go first, then their records, in one transaction (links,
// entries deepest first, artifact records). The objects are removed inside that transaction, before
// its commit: a store that refuses a removal fails the call as Internal and the transaction is
// cancelled, so no record is dropped whose object is still stored (nothing would find it again).
// `collect` runs inside that transaction too: what it checks (a folder being empty, the entries
// below it) holds until the deletion is committed, so nothing can be created under a folder being
// deleted.
template <class Collect>
Result<pb::StandardReply, RpcStatus> delete_entries(const docdb::Database& db, Collect&& collect) {
  docdb::Database committed = db;
  FilesBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "delete workspace file", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(std::vector<records::WorkspaceFile> list, collect(tx));
    if (list.empty()) return {};
    // Only a folder's removal can make anything listed longer (see the top of this file): what it
    // adds is read at its path (where every entry of the list lies) before and after.
    const records::WorkspaceFile target = list.front();
    const bool folder = std::any_of(list.begin(), list.end(), [](const auto& f) { return f.kind == kFolderKind; });
    std::optional<FilesListingChange> change;
    if (folder) {
      QEL_TRY(change, files_listing_change_before(tx, target.workspace_id, target.path, std::nullopt));
    }
    // Stored objects in list order (the target first), before any record goes.
    for (const auto& f : list) {
      if (!f.artifact_id) continue;
      auto artifact = tx.select(*f.artifact_id);
      if (!artifact.ok()) return Err(internal_error("Failed to query artifact: " + artifact.error().message));
      if (artifact->is_none()) continue;
      QEL_TRY_VOID(remove_artifact_object(tx, *artifact));
    }
    std::stable_sort(list.begin(), list.end(), [](const records::WorkspaceFile& a, const records::WorkspaceFile& b) {
      return a.path.size() > b.path.size();
    });
    QEL_TRY(auto ids, workspace_file_ids(list));
    docdb::Array id_values;
    for (const auto& id : ids) id_values.emplace_back(id);
    QEL_TRY_VOID(run_statement(tx, "DELETE workspace_folder_group_link WHERE folder_id IN $file_ids RETURN NONE",
                               {{"file_ids", Value(std::move(id_values))}}, "Failed to delete folder links: "));
    for (const auto& id : ids) {
      if (auto removed = tx.remove(id); !removed.ok()) {
        return Err(internal_error("Failed to delete workspace file: " + removed.error().message));
      }
    }
    for (const auto& f : list) {
      if (!f.artifact_id) continue;
      auto removed = tx.remove(*f.artifact_id);
      if (!removed.ok()) return Err(internal_error("Failed to delete file artifact: " + removed.error().message));
    }
    if (change) {
      QEL_TRY(size_t growth, files_listing_growth_after(tx, *change));
      return check_files_budget(tx, committed, target.workspace_id, growth, &note);
    }
    files_budget_not_grown(committed, target.workspace_id, &note);
    return {};
  }));
  files_budget_committed(db, note);
  return ok_success();
}

}  // namespace

Answer<pb::ListWorkspaceFilesReply> DashboardServiceImpl::list_workspace_files(
    Request<pb::ListWorkspaceFilesObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  QEL_TRY(SharedBytes listed, list_files(db, *caller.id, r.message));
  return reply_shared<pb::ListWorkspaceFilesReply>(std::move(listed));
}

Answer<pb::CountWorkspaceFilesReply> DashboardServiceImpl::count_workspace_files(
    Request<pb::ListWorkspaceFilesObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  QEL_TRY(uint64_t count, routes::count_files(db, *caller.id, r.message));
  pb::CountWorkspaceFilesReply out;
  out.set_count(count);
  return reply(std::move(out));
}

Answer<pb::ListWorkspaceFilesReply> DashboardServiceImpl::list_dir(Request<pb::ListDirObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(std::string path, dir_path(r.message));
  QEL_TRY(docdb::Database db, database::get_database());
  QEL_TRY(SharedBytes listed, list_files(db, *caller.id, listing_of_dir(r.message, std::move(path))));
  return reply_shared<pb::ListWorkspaceFilesReply>(std::move(listed));
}

Answer<pb::CountWorkspaceFilesReply> DashboardServiceImpl::count_files(Request<pb::ListDirObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(std::string path, dir_path(r.message));
  QEL_TRY(docdb::Database db, database::get_database());
  QEL_TRY(uint64_t count, routes::count_files(db, *caller.id, listing_of_dir(r.message, std::move(path))));
  pb::CountWorkspaceFilesReply out;
  out.set_count(count);
  return reply(std::move(out));
}

Answer<pb::ObjectAddedReply> DashboardServiceImpl::create_workspace_folder(
    Request<pb::CreateWorkspaceFolderObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const RecordId workspace_id = id_in("workspace", m.workspace_id());
  const auto extension_id = optional_field(m, &pb::CreateWorkspaceFolderObj::has_extension_id,
                                           &pb::CreateWorkspaceFolderObj::extension_id);
  QEL_TRY_VOID(permissions::get_workspace(db, workspace_id));
  const uint64_t now = clock().unix_seconds();
  QEL_TRY(auto added, create_folder_record(db, [&](docdb::Database& tx) -> Result<records::WorkspaceFile, RpcStatus> {
    QEL_TRY(auto parent, require_folder_parent(tx,
                                               optional_field(m, &pb::CreateWorkspaceFolderObj::has_parent_id,
                                                              &pb::CreateWorkspaceFolderObj::parent_id),
                                               workspace_id));
    QEL_TRY(std::string name, validate_file_name(m.name()));
    QEL_TRY(std::string path, validate_filesystem_path(
                                  join_child_path(parent ? &*parent : nullptr, name, extension_id), extension_id));
    QEL_TRY(auto access, load_file_access(tx, *caller.id, workspace_id, extension_id));
    if (!allows_path(access, path, true)) return Err(permission_denied("Cannot create a folder at this path"));
    return new_folder(workspace_id, parent ? parent->id : std::nullopt, std::move(path), std::move(name), *caller.id,
                      extension_id, now);
  }));
  return reply(std::move(added));
}

Answer<pb::ObjectAddedReply> DashboardServiceImpl::create_folder(Request<pb::CreateFolderObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const RecordId workspace_id = id_in("workspace", m.workspace_id());
  const auto extension_id =
      optional_field(m, &pb::CreateFolderObj::has_extension_id, &pb::CreateFolderObj::extension_id);
  QEL_TRY_VOID(permissions::get_workspace(db, workspace_id));
  QEL_TRY(std::string path, validate_filesystem_path(m.path(), extension_id));
  const uint64_t now = clock().unix_seconds();
  QEL_TRY(auto added, create_folder_record(db, [&](docdb::Database& tx) -> Result<records::WorkspaceFile, RpcStatus> {
    std::optional<RecordId> parent_id;
    if (auto parent = parent_path(path)) {
      QEL_TRY(auto folder, get_workspace_file_by_path(tx, workspace_id, *parent));
      if (folder.kind != kFolderKind) return Err(failed_precondition("Parent path must be a folder"));
      parent_id = folder.id;
    }
    QEL_TRY(auto access, load_file_access(tx, *caller.id, workspace_id, extension_id));
    if (!allows_path(access, path, true)) return Err(permission_denied("Cannot create a folder at this path"));
    QEL_TRY_VOID(ensure_path_free(tx, workspace_id, path));
    QEL_TRY(std::string name, file_name_from_path(path));
    // An entry's name is the last segment of its path: a segment that trimming would change is
    // refused rather than stored as two texts ("/a/ b" would be listed as "b", beside "/a/b").
    if (!path.ends_with("/" + name)) return Err(invalid_argument(kNameWithEndSpaces));
    return new_folder(workspace_id, parent_id, path, std::move(name), *caller.id, extension_id, now);
  }));
  return reply(std::move(added));
}

Answer<pb::StandardReply> DashboardServiceImpl::move_workspace_file(Request<pb::MoveWorkspaceFileObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const RecordId workspace_id = id_in("workspace", m.workspace_id());
  FilesBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "move workspace file", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto entry, get_workspace_file(tx, m.file_id(), workspace_id));
    QEL_TRY(auto access, load_file_access(tx, *caller.id, workspace_id, std::nullopt));
    if (!allows_path(access, entry.path, true)) return Err(permission_denied("Cannot move this workspace file"));
    QEL_TRY(auto parent, require_folder_parent(
                             tx, optional_field(m, &pb::MoveWorkspaceFileObj::has_new_parent_id,
                                                &pb::MoveWorkspaceFileObj::new_parent_id),
                             workspace_id));
    if (parent && (parent->id == entry.id || path_is_within(parent->path, entry.path))) {
      return Err(failed_precondition("Cannot move a folder into itself"));
    }
    if (!entry.id) return Err(internal_error("Workspace file missing id"));
    QEL_TRY(std::string path, validate_filesystem_path(join_child_path(parent ? &*parent : nullptr, entry.name,
                                                                       entry.extension_id),
                                                       entry.extension_id));
    if (!allows_path(access, path, true)) return Err(permission_denied("Cannot move into this folder"));
    Relocation move{.entry = std::move(entry)};
    move.old_path = move.entry.path;
    move.entry.path = std::move(path);
    move.entry.parent_id = parent ? parent->id : std::nullopt;
    QEL_TRY(size_t growth, relocate(tx, std::move(move), access, "Cannot move into this folder",
                                    "Failed to move workspace file: ", clock().unix_seconds()));
    return check_files_budget(tx, db, workspace_id, growth, &note);
  }));
  files_budget_committed(db, note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::rename_workspace_file(Request<pb::RenameWorkspaceFileObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const RecordId workspace_id = id_in("workspace", m.workspace_id());
  FilesBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "rename workspace file", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto entry, get_workspace_file(tx, m.file_id(), workspace_id));
    QEL_TRY(auto access, load_file_access(tx, *caller.id, workspace_id, std::nullopt));
    if (!allows_path(access, entry.path, true)) return Err(permission_denied("Cannot rename this workspace file"));
    QEL_TRY(std::string name, validate_file_name(m.new_name()));
    std::optional<records::WorkspaceFile> parent;
    if (auto statement = workspace_file_by_id_query(entry.parent_id)) {
      auto result = statement->run(tx);
      if (!result.ok()) return Err(internal_error("Failed to query parent: " + result.error().message));
      auto one = records::take_one<records::WorkspaceFile>(*result, 0);
      if (!one.ok()) return Err(internal_error("Failed to take parent: " + one.error().message));
      parent = std::move(one).value();
    }
    if (!entry.id) return Err(internal_error("Workspace file missing id"));
    QEL_TRY(std::string path, validate_filesystem_path(join_child_path(parent ? &*parent : nullptr, name,
                                                                       entry.extension_id),
                                                       entry.extension_id));
    if (!allows_path(access, path, true)) {
      return Err(permission_denied("Cannot rename this workspace file into the target path"));
    }
    Relocation rename{.entry = std::move(entry)};
    rename.old_path = rename.entry.path;
    rename.entry.path = std::move(path);
    rename.entry.name = std::move(name);
    QEL_TRY(size_t growth, relocate(tx, std::move(rename), access,
                                    "Cannot rename this workspace file into the target path",
                                    "Failed to rename workspace file: ", clock().unix_seconds()));
    return check_files_budget(tx, db, workspace_id, growth, &note);
  }));
  files_budget_committed(db, note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::delete_workspace_file(Request<pb::DeleteWorkspaceFileObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const RecordId workspace_id = id_in("workspace", m.workspace_id());
  QEL_TRY(auto answer, delete_entries(db, [&](docdb::Database& tx) -> Result<std::vector<records::WorkspaceFile>, RpcStatus> {
    QEL_TRY(auto target, get_workspace_file(tx, m.file_id(), workspace_id));
    QEL_TRY(auto access, load_file_access(tx, *caller.id, workspace_id, std::nullopt));
    if (!allows_path(access, target.path, true)) return Err(permission_denied("Cannot delete this workspace file"));
    if (!target.id) return Err(internal_error("Workspace file missing id"));
    std::vector<records::WorkspaceFile> list{target};
    if (m.recursive() && target.kind == kFolderKind) {
      QEL_TRY(auto below, load_entries_below(tx, workspace_id, target.path));
      for (auto& f : folder_contents(std::move(below), *target.id, target.path)) list.push_back(std::move(f));
      if (!access.full_access) {
        for (const auto& f : list) {
          if (!allows_path(access, f.path, true)) {
            return Err(permission_denied("Cannot delete one or more workspace files in this folder"));
          }
        }
      }
    } else {
      QEL_TRY_VOID(ensure_no_children(tx, *target.id));
    }
    return list;
  }));
  return reply(std::move(answer));
}

Answer<pb::StandardReply> DashboardServiceImpl::delete_file(Request<pb::DeleteFileObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const RecordId workspace_id = id_in("workspace", m.workspace_id());
  QEL_TRY(auto answer, delete_entries(db, [&](docdb::Database& tx) -> Result<std::vector<records::WorkspaceFile>, RpcStatus> {
    QEL_TRY(auto entry, resolve_file(tx, workspace_id,
                                     optional_field(m, &pb::DeleteFileObj::has_file_id, &pb::DeleteFileObj::file_id),
                                     optional_field(m, &pb::DeleteFileObj::has_path, &pb::DeleteFileObj::path)));
    QEL_TRY(auto access, load_file_access(tx, *caller.id, workspace_id,
                                          optional_field(m, &pb::DeleteFileObj::has_extension_id,
                                                         &pb::DeleteFileObj::extension_id)));
    if (!allows_path(access, entry.path, true)) return Err(permission_denied("Cannot delete this workspace file"));
    if (!entry.id) return Err(internal_error("Workspace file missing id"));
    QEL_TRY_VOID(ensure_no_children(tx, *entry.id));
    return std::vector<records::WorkspaceFile>{std::move(entry)};
  }));
  return reply(std::move(answer));
}

namespace {

struct FolderAndGroup {
  records::WorkspaceFile folder{};
  RecordId workspace_id, group_id;
};

Result<FolderAndGroup, RpcStatus> folder_and_group(docdb::Database& db, const RecordId& caller,
                                                   std::string_view workspace_key, std::string_view folder_key,
                                                   std::string_view group_key, bool must_be_folder) {
  FolderAndGroup out{.workspace_id = id_in("workspace", workspace_key), .group_id = id_in("group", group_key)};
  QEL_TRY(out.folder, get_workspace_file(db, folder_key, out.workspace_id));
  if (must_be_folder && out.folder.kind != kFolderKind) {
    return Err(failed_precondition("Only folders can be linked to groups"));
  }
  QEL_TRY_VOID(permissions::require_group_permission(db, caller, out.workspace_id, out.group_id, kLinkResources,
                                                     kManageResources));
  if (!out.folder.id) return Err(internal_error("Folder missing id"));
  return out;
}

}  // namespace

Answer<pb::StandardReply> DashboardServiceImpl::link_workspace_folder_to_group(
    Request<pb::LinkWorkspaceFolderToGroupObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  FilesBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "link workspace folder", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto fg, folder_and_group(tx, *caller.id, m.workspace_id(), m.folder_id(), m.group_id(), true));
    const docdb::Params params{{"workspace_id", Value(fg.workspace_id)},
                               {"folder_id", Value(*fg.folder.id)},
                               {"group_id", Value(fg.group_id)}};
    QEL_TRY(auto existing, select_one<records::WorkspaceFolderGroupLink>(
                               tx,
                               "SELECT * FROM workspace_folder_group_link WHERE workspace_id = $workspace_id AND "
                               "folder_id = $folder_id AND group_id = $group_id",
                               params, "Failed to query folder link: ", "Failed to take folder link: "));
    if (existing) return {};
    const uint64_t now = clock().unix_seconds();
    const records::WorkspaceFolderGroupLink link{.workspace_id = fg.workspace_id,
                                                 .group_id = fg.group_id,
                                                 .folder_id = *fg.folder.id,
                                                 .timestamp_created = now,
                                                 .timestamp_updated = now};
    if (auto c = tx.create("workspace_folder_group_link", records::encode(link)); !c.ok()) {
      return Err(internal_error("Failed to link folder to group: " + c.error().message));
    }
    // The folder lists one more group id: its text and the prefixes around it.
    return check_files_budget(tx, db, fg.workspace_id, fg.group_id.key.size() + 16, &note);
  }));
  files_budget_committed(db, note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::unlink_workspace_folder_from_group(
    Request<pb::UnlinkWorkspaceFolderFromGroupObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  // The right is checked in the transaction that removes the link, as linking does.
  FilesBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "unlink workspace folder", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto fg, folder_and_group(tx, *caller.id, m.workspace_id(), m.folder_id(), m.group_id(), false));
    files_budget_not_grown(db, fg.workspace_id, &note);
    return run_statement(tx,
                         "DELETE workspace_folder_group_link WHERE workspace_id = $workspace_id AND "
                         "folder_id = $folder_id AND group_id = $group_id RETURN NONE",
                         {{"workspace_id", Value(fg.workspace_id)},
                          {"folder_id", Value(*fg.folder.id)},
                          {"group_id", Value(fg.group_id)}},
                         "Failed to unlink folder from group: ");
  }));
  files_budget_committed(db, note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::update_workspace_file_permissions(
    Request<pb::UpdateWorkspaceFilePermissionsObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  (void)caller;
  return Err(failed_precondition("Workspace file bitmask permissions have been replaced by filesystem sandbox grants"));
}

}  // namespace qel::dashboard_server::routes
