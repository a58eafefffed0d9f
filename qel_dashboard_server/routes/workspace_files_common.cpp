#include "qel_dashboard_server/routes/workspace_files_common.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::RecordId;
using docdb::Value;

namespace {

constexpr const char* kByPath = "SELECT * FROM workspace_file WHERE workspace_id = $workspace_id AND path = $path";

Result<std::optional<records::WorkspaceFile>, RpcStatus> select_by_path(docdb::Database& db,
                                                                        const RecordId& workspace_id,
                                                                        std::string_view path) {
  return select_one<records::WorkspaceFile>(db, kByPath,
                                            {{"workspace_id", Value(workspace_id)}, {"path", Value(std::string(path))}},
                                            "Failed to query workspace file path: ", "Failed to take workspace file path: ");
}

bool lists(const std::vector<RecordId>& ids, const RecordId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The access, the entries and the prefix that both the listing and the count select with.
struct Selection {
  WorkspaceFileAccess access;
  std::vector<records::WorkspaceFile> files;
  std::optional<std::string> prefix;
};

std::optional<std::string> non_empty(const pb::ListWorkspaceFilesObj& r) {
  if (!r.has_path_prefix() || r.path_prefix().empty()) return std::nullopt;
  return r.path_prefix();
}

}  // namespace

Result<records::WorkspaceFile, RpcStatus> get_workspace_file(docdb::Database& db, std::string_view file_id,
                                                             const RecordId& workspace_id) {
  QEL_TRY(auto file, select_one<records::WorkspaceFile>(
                         db, "SELECT * FROM workspace_file WHERE id = $file_id",
                         {{"file_id", Value(id_in("workspace_file", file_id))}}, "Failed to query workspace file: ",
                         "Failed to take workspace file: "));
  if (!file) return Err(not_found("Workspace file does not exist"));
  if (file->workspace_id != workspace_id) return Err(not_found("Workspace file does not exist in workspace"));
  return std::move(*file);
}

Result<records::WorkspaceFile, RpcStatus> get_workspace_file_by_path(docdb::Database& db, const RecordId& workspace_id,
                                                                     std::string_view path) {
  if (path != "/") QEL_TRY_VOID(validate_filesystem_path(path, std::nullopt));
  QEL_TRY(auto file, select_by_path(db, workspace_id, path));
  if (!file) return Err(not_found("Workspace file does not exist at path"));
  return std::move(*file);
}

Result<std::optional<records::WorkspaceFile>, RpcStatus> require_folder_parent(docdb::Database& db,
                                                                               const std::optional<std::string>& parent_id,
                                                                               const RecordId& workspace_id) {
  if (!parent_id) return std::optional<records::WorkspaceFile>();
  QEL_TRY(auto parent, get_workspace_file(db, *parent_id, workspace_id));
  if (parent.kind != kFolderKind) return Err(rpc_status(StatusCode::kFailedPrecondition, "Parent must be a folder"));
  return std::optional(std::move(parent));
}

Result<void, RpcStatus> ensure_path_free(docdb::Database& db, const RecordId& workspace_id, std::string_view path) {
  QEL_TRY(auto file, select_by_path(db, workspace_id, path));
  if (file) return Err(rpc_status(StatusCode::kAlreadyExists, "A file or folder already exists at that path"));
  return {};
}

Result<records::WorkspaceFile, RpcStatus> resolve_file(docdb::Database& db, const RecordId& workspace_id,
                                                       const std::optional<std::string>& file_id,
                                                       const std::optional<std::string>& path) {
  if (path && !path->empty()) return get_workspace_file_by_path(db, workspace_id, *path);
  if (file_id && !file_id->empty()) return get_workspace_file(db, *file_id, workspace_id);
  return Err(invalid_argument("file_id or path is required"));
}

Result<std::vector<records::WorkspaceFile>, RpcStatus> load_workspace_files(docdb::Database& db,
                                                                           const RecordId& workspace_id) {
  return select_list<records::WorkspaceFile>(
      db, "SELECT * FROM workspace_file WHERE workspace_id = $workspace_id ORDER BY path ASC",
      {{"workspace_id", Value(workspace_id)}}, "Failed to query workspace files: ", "Failed to take workspace files: ");
}

Result<std::vector<records::WorkspaceFile>, RpcStatus> load_entries_below(docdb::Database& db,
                                                                         const RecordId& workspace_id,
                                                                         std::string_view path) {
  // "/" sorts just before "0": every path below `path` lies in ["<path>/", "<path>0").
  const std::string from = std::string(path) + "/", to = std::string(path) + "0";
  return select_list<records::WorkspaceFile>(
      db,
      "SELECT * FROM workspace_file WHERE workspace_id = $workspace_id AND path >= $from AND path < $to "
      "ORDER BY path ASC",
      {{"workspace_id", Value(workspace_id)}, {"from", Value(from)}, {"to", Value(to)}},
      "Failed to query workspace files: ", "Failed to take workspace files: ");
}

Result<WorkspaceFileAccess, RpcStatus> load_file_access(docdb::Database& db, const RecordId& user_id,
                                                        const RecordId& workspace_id,
                                                        const std::optional<std::string>& extension_id) {
  WorkspaceFileAccess access;
  QEL_TRY(access.full_access, permissions::is_workspace_admin(db, user_id, workspace_id));
  QEL_TRY(auto workspace, permissions::get_workspace(db, workspace_id));
  // A caller the workspace no longer lists holds nothing through grants, whatever remains of them.
  if (!lists(workspace.members, user_id)) return access;

  std::vector<Subject> subjects{{records::FilesystemSandboxSubjectType::User, records::record_key_text(user_id)}};
  QEL_TRY(auto groups, select_list<records::Group>(
                           db, "SELECT * FROM group WHERE workspace_id = $workspace_id AND $user_id IN members",
                           {{"workspace_id", Value(workspace_id)}, {"user_id", Value(user_id)}},
                           "Failed to query user groups: ", "Failed to take user groups: "));
  bool extension_linked = false;
  if (extension_id) {
    const RecordId extension{"extension", *extension_id};
    extension_linked = std::any_of(groups.begin(), groups.end(),
                                   [&](const records::Group& g) { return g.id && lists(g.extensions, extension); });
  }
  group_subjects(std::move(groups), subjects);
  if (extension_linked) subjects.emplace_back(records::FilesystemSandboxSubjectType::Extension, *extension_id);

  QEL_TRY(auto grants, select_list<records::FilesystemSandboxGrant>(
                           db, "SELECT * FROM workspace_filesystem_sandbox_grant WHERE workspace_id = $workspace_id",
                           {{"workspace_id", Value(workspace_id)}}, "Failed to query filesystem sandbox grants: ",
                           "Failed to take filesystem sandbox grants: "));
  access.grants = grants_for_subjects(std::move(grants), subjects);
  return access;
}

namespace {

Result<Selection, RpcStatus> select_for_listing(docdb::Database& db, const RecordId& user_id,
                                                const RecordId& workspace_id, const pb::ListWorkspaceFilesObj& r) {
  Selection s;
  QEL_TRY_VOID(permissions::get_workspace(db, workspace_id));
  QEL_TRY(s.access, load_file_access(db, user_id, workspace_id,
                                     optional_field(r, &pb::ListWorkspaceFilesObj::has_extension_id,
                                                    &pb::ListWorkspaceFilesObj::extension_id)));
  QEL_TRY(s.files, load_workspace_files(db, workspace_id));
  return s;
}

}  // namespace

Result<std::vector<pb::WorkspaceFileObject>, RpcStatus> list_files(docdb::Database& db, const RecordId& user_id,
                                                                   const pb::ListWorkspaceFilesObj& r) {
  const RecordId workspace_id = id_in("workspace", r.workspace_id());
  QEL_TRY(Selection s, select_for_listing(db, user_id, workspace_id, r));
  QEL_TRY(auto links, select_list<records::WorkspaceFolderGroupLink>(
                          db, "SELECT * FROM workspace_folder_group_link WHERE workspace_id = $workspace_id",
                          {{"workspace_id", Value(workspace_id)}}, "Failed to query folder links: ",
                          "Failed to take folder links: "));
  std::unordered_map<std::string, std::vector<std::string>> linked;
  for (const auto& l : links) {
    linked[records::record_key_text(l.folder_id)].push_back(records::record_key_text(l.group_id));
  }
  std::optional<std::string> prefix;
  if (auto given = non_empty(r)) {
    QEL_TRY(prefix, validate_path_prefix(*given));
  }

  const FolderIndex all_folders = folder_ids_by_path(s.files);
  const auto parent_id =
      optional_field(r, &pb::ListWorkspaceFilesObj::has_parent_id, &pb::ListWorkspaceFilesObj::parent_id);
  auto visible = visible_workspace_files(s.files, parent_id, prefix, s.access);
  FolderIndex folders = folder_ids_by_path(visible);
  std::set<std::string> ancestors;
  for (const auto* entry : visible) {
    for (auto& a : ancestor_paths(entry->path)) {
      if (folders.contains(a)) continue;
      auto known = all_folders.find(a);
      folders[a] = known != all_folders.end() ? known->second : std::string(kSyntheticFolderPrefix) + a;
      ancestors.insert(std::move(a));
    }
  }
  auto out = file_objects_for_listing(visible, linked, s.access, folders);
  for (const auto& a : ancestors) {
    if (prefix && (a == *prefix || !path_is_within(a, *prefix))) continue;
    QEL_TRY(auto o, synthetic_folder_object(workspace_id, a));
    o.set_id(folders.at(a));
    if (auto parent = parent_id_for_path(a, folders)) {
      o.set_parent_id(*parent);
    } else {
      o.clear_parent_id();
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<uint64_t, RpcStatus> count_files(docdb::Database& db, const RecordId& user_id,
                                        const pb::ListWorkspaceFilesObj& r) {
  const RecordId workspace_id = id_in("workspace", r.workspace_id());
  QEL_TRY(Selection s, select_for_listing(db, user_id, workspace_id, r));
  std::optional<std::string> prefix;
  if (auto given = non_empty(r)) {
    QEL_TRY(prefix, validate_path_prefix(*given));
  }
  const auto parent_id =
      optional_field(r, &pb::ListWorkspaceFilesObj::has_parent_id, &pb::ListWorkspaceFilesObj::parent_id);
  uint64_t count = 0;
  for (const auto* entry : visible_workspace_files(s.files, parent_id, prefix, s.access)) {
    if (entry->kind == kFileKind) ++count;
  }
  return count;
}

}  // namespace qel::dashboard_server::routes
