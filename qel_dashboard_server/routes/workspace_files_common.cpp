#include "qel_dashboard_server/routes/workspace_files_common.h"

#include <algorithm>
#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "qel_dashboard/codec.h"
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

namespace {

// The caller's access (load_file_access) from whether it administers the workspace and the
// workspace record, both already read.
Result<WorkspaceFileAccess, RpcStatus> access_in(docdb::Database& db, const RecordId& user_id,
                                                 const RecordId& workspace_id, bool full_access,
                                                 const records::Workspace& workspace,
                                                 const std::optional<std::string>& extension_id) {
  WorkspaceFileAccess access;
  access.full_access = full_access;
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

}  // namespace

Result<WorkspaceFileAccess, RpcStatus> load_file_access(docdb::Database& db, const RecordId& user_id,
                                                        const RecordId& workspace_id,
                                                        const std::optional<std::string>& extension_id) {
  QEL_TRY(bool full_access, permissions::is_workspace_admin(db, user_id, workspace_id));
  QEL_TRY(auto workspace, permissions::get_workspace(db, workspace_id));
  return access_in(db, user_id, workspace_id, full_access, workspace, extension_id);
}

namespace {

// ---------------------------------------------------------------- the decoded tree, kept

// One workspace's entries and folder links as committed when `stamp` was taken, decoded once and
// shared by the listings and counts that come while neither table has changed. What depends on
// the caller (which entries it sees, its access flags, the folders added above what it sees) is
// worked out per call from here.
struct WorkspaceTree {
  docdb::Database::ChangeStamp stamp;
  std::vector<records::WorkspaceFile> files;  // by path ascending
  // Path -> id key of the folders (folder_ids_by_path over every entry).
  FolderIndex all_folders;
  // No two folders share a path (the writes keep it so): an entry's listed parent then depends
  // only on the whole tree, never on what the caller sees, and `encoded` holds it.
  bool unique_folder_paths = true;
  // Each entry as listed (file_objects_for_listing with the tree's links and `all_folders`), encoded as an element of ListWorkspaceFilesReply.files (key, length, body):
  // readable (as every listed entry is) and not writable ([0]), or writable and deletable ([1]).
  std::vector<std::array<std::string, 2>> encoded;
  // The links by folder id key (the group id keys in stored order); used when the paths are not unique.
  std::unordered_map<std::string, std::vector<std::string>> linked;
};

// Appends `o` as one element of ListWorkspaceFilesReply.files (field 1, length-delimited).
void append_listed(std::string& out, const pb::WorkspaceFileObject& o) {
  out.push_back(static_cast<char>((1 << 3) | 2));
  for (uint64_t n = qel_dashboard::encoded_len(o); ; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  qel_dashboard::encode_to(o, out);
}

// The tables a tree is made of: a commit that changes either drops it.
const std::vector<std::string>& tree_tables() {
  static const std::vector<std::string> tables{"workspace_file", "workspace_folder_group_link"};
  return tables;
}

// The trees of the workspaces listed last (least recently used dropped first), within bounds on
// their number and their entries. A tree is used only while the store answers that no commit has
// changed its tables since its stamp, so a listing sees every committed write at once.
class TreeCache {
 public:
  // Enough trees for the workspaces that many callers list at once: a tree dropped while others
  // still ask for it is read again by each of them, which costs each call several times its reply.
  static constexpr size_t kMaxTrees = 32;
  static constexpr size_t kMaxEntries = 50'000;  // each kept entry takes under 1 KB

  std::shared_ptr<const WorkspaceTree> find(docdb::Database& db, const std::string& key) {
    std::shared_ptr<const WorkspaceTree> tree;
    {
      std::lock_guard lk(mu_);
      auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == key; });
      if (it == trees_.end()) return nullptr;
      tree = it->second;
      if (it != trees_.begin()) trees_.splice(trees_.begin(), trees_, it);
    }
    if (db.unchanged_since(tree->stamp, tree_tables())) return tree;
    std::lock_guard lk(mu_);
    auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == key; });
    if (it != trees_.end() && it->second == tree) drop(it);
    return nullptr;
  }

  void keep(const std::string& key, std::shared_ptr<const WorkspaceTree> tree) {
    if (tree->files.size() > kMaxEntries) return;
    std::lock_guard lk(mu_);
    auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == key; });
    // A tree read later than the one kept replaces it (stamps of one store grow with its commits).
    if (it != trees_.end()) {
      if (it->second->stamp.store == tree->stamp.store && it->second->stamp.generation > tree->stamp.generation) return;
      drop(it);
    }
    entries_ += tree->files.size();
    trees_.emplace_front(key, std::move(tree));
    while (trees_.size() > kMaxTrees || entries_ > kMaxEntries) drop(std::prev(trees_.end()));
  }

 private:
  using Trees = std::list<std::pair<std::string, std::shared_ptr<const WorkspaceTree>>>;
  void drop(Trees::iterator it) {
    entries_ -= it->second->files.size();
    trees_.erase(it);
  }

  std::mutex mu_;
  Trees trees_;  // most recently used first
  size_t entries_ = 0;
};

TreeCache& tree_cache() {
  static TreeCache* cache = new TreeCache();  // never destroyed: calls may run until the process ends
  return *cache;
}

Result<std::shared_ptr<const WorkspaceTree>, RpcStatus> read_tree(docdb::Database& db, const RecordId& workspace_id) {
  // Taken before the reads begin: a commit after it, even one racing these reads, drops the tree.
  const auto stamp = db.change_stamp();
  auto tree = std::make_shared<WorkspaceTree>();
  QEL_TRY(tree->files, load_workspace_files(db, workspace_id));
  QEL_TRY(auto links, select_list<records::WorkspaceFolderGroupLink>(
                          db, "SELECT * FROM workspace_folder_group_link WHERE workspace_id = $workspace_id",
                          {{"workspace_id", Value(workspace_id)}}, "Failed to query folder links: ",
                          "Failed to take folder links: "));
  for (auto& l : links) tree->linked[std::move(l.folder_id.key)].push_back(std::move(l.group_id.key));
  const auto& files = tree->files;
  tree->all_folders = folder_ids_by_path(files);
  size_t folders = 0;
  for (const auto& f : files) folders += f.kind == kFolderKind && f.id ? 1 : 0;
  tree->unique_folder_paths = folders == tree->all_folders.size();
  std::vector<const records::WorkspaceFile*> all;
  all.reserve(files.size());
  for (const auto& f : files) all.push_back(&f);
  // Listed with no access: the flags are set below, once for each kept encoding.
  auto listed = file_objects_for_listing(all, tree->linked, WorkspaceFileAccess{}, tree->all_folders);
  tree->encoded.reserve(listed.size());
  for (auto& o : listed) {
    auto& encoded = tree->encoded.emplace_back();
    o.set_can_read(true);
    for (int writable = 0; writable < 2; ++writable) {
      o.set_can_write(writable);
      o.set_can_delete(writable);
      append_listed(encoded[writable], o);
    }
  }
  if (stamp) tree->stamp = *stamp;
  return std::shared_ptr<const WorkspaceTree>(std::move(tree));
}

// The workspace's tree: the kept one while it is current, else read (and kept). Inside a
// transaction always read, and never kept: its own writes are not committed.
Result<std::shared_ptr<const WorkspaceTree>, RpcStatus> workspace_tree(docdb::Database& db,
                                                                       const RecordId& workspace_id) {
  const bool keepable = db.change_stamp().has_value();
  if (!keepable) return read_tree(db, workspace_id);
  const std::string key = workspace_id.key;
  if (auto kept = tree_cache().find(db, key)) return kept;
  QEL_TRY(auto tree, read_tree(db, workspace_id));
  if (tree->stamp.store != 0) tree_cache().keep(key, tree);
  return tree;
}

// The access, the tree and the prefix that both the listing and the count select with.
struct Selection {
  WorkspaceFileAccess access;
  std::shared_ptr<const WorkspaceTree> tree;
  std::optional<std::string> prefix;
  std::optional<std::string> parent_id;
  std::vector<size_t> visible;  // positions in tree->files that pass the parent, prefix and read tests
};

Result<Selection, RpcStatus> select_for_listing(docdb::Database& db, const RecordId& user_id,
                                                const RecordId& workspace_id, const pb::ListWorkspaceFilesObj& r) {
  Selection s;
  // The workspace is read once: for its existence, then for its members.
  QEL_TRY(auto workspace, permissions::get_workspace(db, workspace_id));
  QEL_TRY(bool full_access, permissions::is_workspace_admin(db, user_id, workspace_id));
  QEL_TRY(s.access, access_in(db, user_id, workspace_id, full_access, workspace,
                              optional_field(r, &pb::ListWorkspaceFilesObj::has_extension_id,
                                             &pb::ListWorkspaceFilesObj::extension_id)));
  QEL_TRY(s.tree, workspace_tree(db, workspace_id));
  if (auto given = non_empty(r)) {
    QEL_TRY(s.prefix, validate_path_prefix(*given));
  }
  s.parent_id = optional_field(r, &pb::ListWorkspaceFilesObj::has_parent_id, &pb::ListWorkspaceFilesObj::parent_id);
  const auto& files = s.tree->files;
  s.visible.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (is_visible_workspace_file(files[i], s.parent_id, s.prefix, s.access)) s.visible.push_back(i);
  }
  return s;
}

}  // namespace

Result<std::string, RpcStatus> list_files(docdb::Database& db, const RecordId& user_id,
                                         const pb::ListWorkspaceFilesObj& r) {
  const RecordId workspace_id = id_in("workspace", r.workspace_id());
  QEL_TRY(Selection s, select_for_listing(db, user_id, workspace_id, r));
  const WorkspaceTree& tree = *s.tree;

  // The folders to add above the visible entries: every ancestor of one that is not itself a
  // visible folder, each once, by path; and the ids the listing gives the folders by path.
  std::vector<const records::WorkspaceFile*> visible;
  visible.reserve(s.visible.size());
  for (size_t i : s.visible) visible.push_back(&tree.files[i]);
  std::set<std::string> ancestors;
  FolderIndex folders;  // only when folder paths repeat: then the visible folders' ids win
  if (!tree.unique_folder_paths) {
    folders = folder_ids_by_path(visible);
    for (const auto* entry : visible) {
      for (auto& a : ancestor_paths(entry->path)) {
        if (folders.contains(a)) continue;
        auto known = tree.all_folders.find(a);
        folders[a] = known != tree.all_folders.end() ? known->second : std::string(kSyntheticFolderPrefix) + a;
        ancestors.insert(std::move(a));
      }
    }
  } else {
    std::unordered_set<std::string_view> visible_folders;
    bool nested = false;
    for (const auto* entry : visible) {
      if (entry->kind == kFolderKind && entry->id) visible_folders.insert(entry->path);
      nested = nested || parent_path(entry->path).has_value();
    }
    if (nested) {
      for (const auto* entry : visible) {
        for (auto& a : ancestor_paths(entry->path)) {
          if (!visible_folders.contains(a)) ancestors.insert(std::move(a));
        }
      }
    }
  }
  const FolderIndex& ids = tree.unique_folder_paths ? tree.all_folders : folders;

  std::string out;
  if (tree.unique_folder_paths) {
    // Each visible entry's bytes as kept: only its write flag depends on the caller.
    std::vector<const std::string*> pieces;
    pieces.reserve(s.visible.size());
    size_t size = 0;
    for (size_t i : s.visible) {
      const bool can_write = allows_path(s.access, tree.files[i].path, true);
      pieces.push_back(&tree.encoded[i][can_write ? 1 : 0]);
      size += pieces.back()->size();
    }
    out.reserve(size + ancestors.size() * 128);
    for (const std::string* p : pieces) out += *p;
  } else {
    for (const auto& o : file_objects_for_listing(visible, tree.linked, s.access, ids)) append_listed(out, o);
  }
  for (const auto& a : ancestors) {
    if (s.prefix && (a == *s.prefix || !path_is_within(a, *s.prefix))) continue;
    QEL_TRY(auto o, synthetic_folder_object(workspace_id, a));
    auto known = ids.find(a);
    o.set_id(known != ids.end() ? known->second : std::string(kSyntheticFolderPrefix) + a);
    if (auto parent = parent_id_for_path(a, ids)) {
      o.set_parent_id(std::move(*parent));
    } else {
      o.clear_parent_id();
    }
    append_listed(out, o);
  }
  return out;
}

Result<uint64_t, RpcStatus> count_files(docdb::Database& db, const RecordId& user_id,
                                        const pb::ListWorkspaceFilesObj& r) {
  const RecordId workspace_id = id_in("workspace", r.workspace_id());
  QEL_TRY(Selection s, select_for_listing(db, user_id, workspace_id, r));
  uint64_t count = 0;
  for (size_t i : s.visible) {
    if (s.tree->files[i].kind == kFileKind) ++count;
  }
  return count;
}

}  // namespace qel::dashboard_server::routes
