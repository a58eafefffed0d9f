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

const std::vector<std::string>& tree_tables() {
  static const std::vector<std::string> tables{"workspace_file", "workspace_folder_group_link"};
  return tables;
}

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
                                                 const records::WorkspaceHead&,
                                                 const std::optional<std::string>& extension_id) {
  WorkspaceFileAccess access;
  access.full_access = full_access;
  // A caller the workspace no longer lists holds nothing through grants, whatever remains of them;
  // an administrator's access needs none.
  if (full_access) return access;
  QEL_TRY(bool member, list_holds(db, workspace_id, "members", Value(user_id), "Failed to query workspace: "));
  if (!member) return access;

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

  // Only the grants naming one of the subjects' ids, by the index on workspace and subject: the
  // cost follows the caller's grants, not all of the workspace's.
  docdb::Array subject_ids;
  std::set<std::string> seen;
  for (const auto& s : subjects) {
    if (seen.insert(s.second).second) subject_ids.emplace_back(s.second);
  }
  QEL_TRY(auto grants, select_list<records::FilesystemSandboxGrant>(
                           db,
                           "SELECT * FROM workspace_filesystem_sandbox_grant WHERE workspace_id = $workspace_id "
                           "AND subject_id IN $subject_ids",
                           {{"workspace_id", Value(workspace_id)}, {"subject_ids", Value(std::move(subject_ids))}},
                           "Failed to query filesystem sandbox grants: ", "Failed to take filesystem sandbox grants: "));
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

// Every entry of a tree as listed with one setting of the write flags, back to back: entry i is
// bytes[ends[i - 1], ends[i]) (from 0 for the first), one element of ListWorkspaceFilesReply.files
// (key, length, body). Consecutive entries with the same flags are one run of bytes.
struct EntryBytes {
  std::string bytes;
  std::vector<size_t> ends;
  std::string_view entry(size_t i) const {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(from, ends[i] - from);
  }
};

// One entry of a kept tree as the visibility test, the folders added above visible entries and
// the count read it; its texts lie in WorkspaceTree::texts.
struct KeptEntry {
  std::string_view path;
  std::string_view parent_key;  // the stored parent's key when has_parent
  bool has_parent = false;
  bool is_folder = false;  // of kind "folder" with an id
  bool is_file = false;    // of kind "file"
};

// One workspace's entries and folder links as committed when `stamp` was taken, decoded once and
// shared by the listings and counts that come while neither table has changed. What depends on
// the caller (which entries it sees, its access flags, the folders added above what it sees) is
// worked out per call from here. Only what the calls read is kept: the entries' paths and parents
// and their listed bytes, not the records they came from.
struct WorkspaceTree {
  docdb::Database::ChangeStamp stamp;
  std::string texts;               // every entry's path and parent key, back to back
  std::vector<KeptEntry> entries;  // by path ascending
  // Path -> id key of the folders (folder_ids_by_path over every entry).
  FolderIndex all_folders;
  // No two folders share a path (the writes keep it so): an entry's listed parent then depends
  // only on the whole tree, never on what the caller sees, and the entries' bytes hold it.
  bool unique_folder_paths = true;

  // With unique folder paths: each entry as listed (file_objects_for_listing with the tree's links
  // and `all_folders`), readable (as every listed entry is) and writable and deletable; made when
  // the tree is read.
  EntryBytes writable;
  // The same, readable and not writable: made from `writable` for the first caller that lists an
  // entry it cannot write (only the flags at the end of each entry differ).
  const EntryBytes& read_only() const {
    std::call_once(read_only_made_, [this] { read_only_ = without_write_flags(writable); });
    return read_only_;
  }
  const EntryBytes& encoded(bool can_write) const { return can_write ? writable : read_only(); }
  // Entries whose writable bytes do not end in the write flags (never with the codec's field
  // order) get their read-only bytes made from the records instead, when the tree is read.
  void set_read_only(EntryBytes bytes) {
    std::call_once(read_only_made_, [&] { read_only_ = std::move(bytes); });
  }

  // When folder paths repeat, the listed parents depend on what the caller sees: the records and
  // the links (by folder id key, the group id keys in stored order) are kept and converted per call.
  std::vector<records::WorkspaceFile> files;
  std::unordered_map<std::string, std::vector<std::string>> linked;

  // The stored entries left out of it (the store could not read them, or they no longer decode),
  // named in a WARN line by every call that reads the tree, kept or not.
  std::vector<records::UndecodedRecord> left_out;

  // can_write and can_delete set, as they end a writable entry's body (fields 17 and 18, last).
  static const std::string& write_flags() {
    static const std::string flags = [] {
      pb::WorkspaceFileObject o;
      o.set_can_write(true);
      o.set_can_delete(true);
      return qel_dashboard::encode(o);
    }();
    return flags;
  }

 private:
  static EntryBytes without_write_flags(const EntryBytes& from);
  mutable std::once_flag read_only_made_;
  mutable EntryBytes read_only_;
};

void append_varint(std::string& out, uint64_t n) {
  for (;; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      return;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
}

// Appends `o` as one element of ListWorkspaceFilesReply.files (field 1, length-delimited).
void append_listed(std::string& out, const pb::WorkspaceFileObject& o) {
  out.push_back(static_cast<char>((1 << 3) | 2));
  append_varint(out, qel_dashboard::encoded_len(o));
  qel_dashboard::encode_to(o, out);
}

// The body of one element as append_listed wrote it (its key and length taken off).
std::string_view element_body(std::string_view element) {
  size_t at = 1;
  while (at < element.size() && (static_cast<unsigned char>(element[at]) & 0x80)) ++at;
  return element.substr(at + 1);
}

EntryBytes WorkspaceTree::without_write_flags(const EntryBytes& from) {
  const size_t flags = write_flags().size();
  EntryBytes out;
  out.ends.reserve(from.ends.size());
  out.bytes.reserve(from.bytes.size() - std::min(from.bytes.size(), from.ends.size() * flags));
  for (size_t i = 0; i < from.ends.size(); ++i) {
    const std::string_view body = element_body(from.entry(i));
    out.bytes.push_back(static_cast<char>((1 << 3) | 2));
    append_varint(out.bytes, body.size() - flags);
    out.bytes.append(body.substr(0, body.size() - flags));
    out.ends.push_back(out.bytes.size());
  }
  return out;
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
    if (tree->entries.size() > kMaxEntries) return;
    std::lock_guard lk(mu_);
    auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == key; });
    // A tree read later than the one kept replaces it (stamps of one store grow with its commits).
    if (it != trees_.end()) {
      if (it->second->stamp.store == tree->stamp.store && it->second->stamp.generation > tree->stamp.generation) return;
      drop(it);
    }
    entries_ += tree->entries.size();
    trees_.emplace_front(key, std::move(tree));
    while (trees_.size() > kMaxTrees || entries_ > kMaxEntries) drop(std::prev(trees_.end()));
  }

 private:
  using Trees = std::list<std::pair<std::string, std::shared_ptr<const WorkspaceTree>>>;
  void drop(Trees::iterator it) {
    entries_ -= it->second->entries.size();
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

// The groups each folder of the workspace is linked to, by folder key.
Result<std::unordered_map<std::string, std::vector<std::string>>, RpcStatus> groups_linked_by_folder(
    docdb::Database& db, const RecordId& workspace_id) {
  QEL_TRY(auto links, select_list<records::WorkspaceFolderGroupLink>(
                          db, "SELECT * FROM workspace_folder_group_link WHERE workspace_id = $workspace_id",
                          {{"workspace_id", Value(workspace_id)}}, "Failed to query folder links: ",
                          "Failed to take folder links: "));
  std::unordered_map<std::string, std::vector<std::string>> linked;
  for (auto& l : links) linked[std::move(l.folder_id.key)].push_back(std::move(l.group_id.key));
  return linked;
}

Result<std::shared_ptr<const WorkspaceTree>, RpcStatus> read_tree(docdb::Database& db, const RecordId& workspace_id) {
  // Taken before the reads begin: a commit after it, even one racing these reads, drops the tree.
  const auto stamp = db.change_stamp();
  auto tree = std::make_shared<WorkspaceTree>();
  std::vector<RecordId> unread;
  auto answer = db.query("SELECT * FROM workspace_file WHERE workspace_id = $workspace_id ORDER BY path ASC",
                         {{"workspace_id", Value(workspace_id)}}, unread);
  if (!answer.ok()) return Err(internal_error("Failed to query workspace files: " + answer.error().message));
  auto decoded = records::take_decodable_list<records::WorkspaceFile>(*answer, 0, tree->left_out);
  if (!decoded.ok()) return Err(internal_error("Failed to take workspace files: " + decoded.error().message));
  std::vector<records::WorkspaceFile> files = std::move(decoded).value();
  for (const auto& id : unread) tree->left_out.push_back({id.to_string(), "the store can no longer read it"});
  QEL_TRY(auto linked, groups_linked_by_folder(db, workspace_id));
  tree->all_folders = folder_ids_by_path(files);
  size_t folders = 0, text = 0;
  for (const auto& f : files) {
    folders += f.kind == kFolderKind && f.id ? 1 : 0;
    text += f.path.size() + (f.parent_id ? f.parent_id->key.size() : 0);
  }
  tree->unique_folder_paths = folders == tree->all_folders.size();
  // The texts first, whole, so that the entries' views into them stay put.
  tree->texts.reserve(text);
  for (const auto& f : files) {
    tree->texts += f.path;
    if (f.parent_id) tree->texts += f.parent_id->key;
  }
  tree->entries.reserve(files.size());
  for (size_t at = 0; const auto& f : files) {
    KeptEntry& e = tree->entries.emplace_back();
    e.path = std::string_view(tree->texts).substr(at, f.path.size());
    at += f.path.size();
    if (f.parent_id) {
      e.has_parent = true;
      e.parent_key = std::string_view(tree->texts).substr(at, f.parent_id->key.size());
      at += f.parent_id->key.size();
    }
    e.is_folder = f.kind == kFolderKind && f.id;
    e.is_file = f.kind == kFileKind;
  }
  if (tree->unique_folder_paths) {
    // Listed with no access, one entry at a time: the flags are set here for the kept bytes.
    const std::string& flags = WorkspaceTree::write_flags();
    EntryBytes& writable = tree->writable;
    writable.ends.reserve(files.size());
    bool flags_last = true;
    for (const auto& f : files) {
      auto listed = file_objects_for_listing({&f}, linked, WorkspaceFileAccess{}, tree->all_folders);
      pb::WorkspaceFileObject& o = listed.front();
      o.set_can_read(true);
      o.set_can_write(true);
      o.set_can_delete(true);
      append_listed(writable.bytes, o);
      writable.ends.push_back(writable.bytes.size());
      flags_last = flags_last && std::string_view(writable.bytes).ends_with(flags);
    }
    writable.bytes.shrink_to_fit();
    if (!flags_last) {
      // Not the bytes the read-only ones can be made from: made here from the records instead.
      EntryBytes read_only;
      for (const auto& f : files) {
        auto listed = file_objects_for_listing({&f}, linked, WorkspaceFileAccess{}, tree->all_folders);
        listed.front().set_can_read(true);
        append_listed(read_only.bytes, listed.front());
        read_only.ends.push_back(read_only.bytes.size());
      }
      tree->set_read_only(std::move(read_only));
    }
  } else {
    tree->files = std::move(files);
    tree->linked = std::move(linked);
  }
  if (stamp) tree->stamp = *stamp;
  return std::shared_ptr<const WorkspaceTree>(std::move(tree));
}

// The workspace's tree: the kept one while it is current, else read (and kept). Inside a
// transaction always read, and never kept: its own writes are not committed.
Result<std::shared_ptr<const WorkspaceTree>, RpcStatus> workspace_tree(docdb::Database& db,
                                                                       const RecordId& workspace_id) {
  auto named = [](std::shared_ptr<const WorkspaceTree> tree) {
    for (const auto& record : tree->left_out) records::warn_left_out(records::WorkspaceFile::kTypeName, record);
    return tree;
  };
  const bool keepable = db.change_stamp().has_value();
  if (!keepable) {
    QEL_TRY(auto tree, read_tree(db, workspace_id));
    return named(std::move(tree));
  }
  const std::string key = workspace_id.key;
  if (auto kept = tree_cache().find(db, key)) return named(std::move(kept));
  QEL_TRY(auto tree, read_tree(db, workspace_id));
  if (tree->stamp.store != 0) tree_cache().keep(key, tree);
  return named(std::move(tree));
}

// The access, the tree and the prefix that both the listing and the count select with.
struct Selection {
  WorkspaceFileAccess access;
  std::shared_ptr<const WorkspaceTree> tree;
  std::optional<std::string> prefix;
  std::optional<std::string> parent_id;
  std::vector<size_t> visible;  // positions in tree->entries that pass the parent, prefix and read tests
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
  const auto& entries = s.tree->entries;
  s.visible.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const KeptEntry& e = entries[i];
    const auto parent = e.has_parent ? std::optional(e.parent_key) : std::nullopt;
    if (is_visible_entry(e.path, parent, s.parent_id, s.prefix, s.access)) s.visible.push_back(i);
  }
  return s;
}

// What a listing's reply points into: the tree's kept bytes and the folders added for this call.
struct ListingBytes {
  std::shared_ptr<const WorkspaceTree> tree;
  std::string own;
};

}  // namespace

Result<SharedBytes, RpcStatus> list_files(docdb::Database& db, const RecordId& user_id,
                                          const pb::ListWorkspaceFilesObj& r) {
  const RecordId workspace_id = id_in("workspace", r.workspace_id());
  QEL_TRY(Selection s, select_for_listing(db, user_id, workspace_id, r));
  const WorkspaceTree& tree = *s.tree;
  auto listing = std::make_shared<ListingBytes>();
  listing->tree = s.tree;
  SharedBytes out;

  // The folders to add above the visible entries: every ancestor of one that is not itself a
  // visible folder, each once, by path; and the ids the listing gives the folders by path.
  std::set<std::string> ancestors;
  FolderIndex folders;  // only when folder paths repeat: then the visible folders' ids win
  if (!tree.unique_folder_paths) {
    std::vector<const records::WorkspaceFile*> visible;
    visible.reserve(s.visible.size());
    for (size_t i : s.visible) visible.push_back(&tree.files[i]);
    folders = folder_ids_by_path(visible);
    for (const auto* entry : visible) {
      for (auto& a : ancestor_paths(entry->path)) {
        if (folders.contains(a)) continue;
        auto known = tree.all_folders.find(a);
        folders[a] = known != tree.all_folders.end() ? known->second : std::string(kSyntheticFolderPrefix) + a;
        ancestors.insert(std::move(a));
      }
    }
    for (const auto& o : file_objects_for_listing(visible, tree.linked, s.access, folders)) {
      append_listed(listing->own, o);
    }
  } else {
    std::unordered_set<std::string_view> visible_folders;
    bool nested = false;
    for (size_t i : s.visible) {
      const KeptEntry& e = tree.entries[i];
      if (e.is_folder) visible_folders.insert(e.path);
      const size_t slash = e.path.rfind('/');
      nested = nested || (slash != std::string_view::npos && slash != 0);
    }
    if (nested) {
      for (size_t i : s.visible) {
        for (auto& a : ancestor_paths(tree.entries[i].path)) {
          if (!visible_folders.contains(a)) ancestors.insert(std::move(a));
        }
      }
    }
    // Each visible entry's bytes as kept (only its write flag depends on the caller), runs of
    // neighbours with the same flag as one piece.
    for (size_t i : s.visible) {
      const std::string_view bytes = tree.encoded(allows_path(s.access, tree.entries[i].path, true)).entry(i);
      if (!out.pieces.empty() && out.pieces.back().data() + out.pieces.back().size() == bytes.data()) {
        out.pieces.back() = std::string_view(out.pieces.back().data(), out.pieces.back().size() + bytes.size());
      } else {
        out.pieces.push_back(bytes);
      }
    }
  }
  const FolderIndex& ids = tree.unique_folder_paths ? tree.all_folders : folders;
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
    append_listed(listing->own, o);
  }
  if (!listing->own.empty()) out.pieces.push_back(listing->own);
  out.owner = std::move(listing);
  return out;
}

namespace {

size_t varint_len(uint64_t n) {
  size_t len = 1;
  for (; n >= 0x80; n >>= 7) ++len;
  return len;
}

// One element of ListWorkspaceFilesReply.files: its key, its length and its body.
size_t element_size(const pb::WorkspaceFileObject& o) {
  const size_t body = qel_dashboard::encoded_len(o);
  return 1 + varint_len(body) + body;
}

}  // namespace

namespace {

using LinkedGroups = std::unordered_map<std::string, std::vector<std::string>>;

// The longest id of the folder records at each path of `files`: the id a listing gives a parent
// path is one of them, or the synthetic id when there is none (parent_id_for_path's fallback).
FolderIndex longest_folder_ids(const std::vector<records::WorkspaceFile>& files) {
  FolderIndex longest;
  for (const auto& f : files) {
    if (f.kind != kFolderKind || !f.id) continue;
    std::string key = records::record_key_text(*f.id);
    auto [it, added] = longest.try_emplace(f.path, key);
    if (!added && key.size() > it->second.size()) it->second = std::move(key);
  }
  return longest;
}

// files_listing_bound's sum over `files` and the paths above them, the ids of parent paths taken
// from `longest`. With `within`, only the paths above an entry that lie within it are counted:
// given every entry at and below that path, this is the share of the bound that the entries and
// folders there take (what lies outside depends on nothing inside but on whether a path above it
// holds anything).
size_t bound_of(const RecordId& workspace_id, const std::vector<records::WorkspaceFile>& files,
                const LinkedGroups& linked, const FolderIndex& longest, const std::string* within) {
  WorkspaceFileAccess writer;
  writer.full_access = true;
  size_t total = 0;
  std::unordered_map<std::string, size_t> folder_bytes;  // the folder records at each path, together
  for (const auto& f : files) {
    const size_t size = element_size(file_objects_for_listing({&f}, linked, writer, longest).front());
    if (f.kind == kFolderKind && f.id) {
      folder_bytes[f.path] += size;
    } else {
      total += size;
    }
  }
  // Every path above an entry, each once (a path already held has its own above it held too).
  std::unordered_set<std::string> above;
  for (const auto& f : files) {
    for (auto p = parent_path(f.path); p && (!within || path_is_within(*p, *within)) && above.insert(*p).second;
         p = parent_path(*p)) {
    }
  }
  for (const auto& a : above) {
    // A path that has no name gives no synthetic folder: a listing that would add it fails.
    auto made = synthetic_folder_object(workspace_id, a);
    if (!made.ok()) continue;
    pb::WorkspaceFileObject& o = *made;
    auto known = longest.find(a);
    o.set_id(known != longest.end() ? known->second : std::string(kSyntheticFolderPrefix) + a);
    if (auto parent = parent_id_for_path(a, longest)) {
      o.set_parent_id(std::move(*parent));
    } else {
      o.clear_parent_id();
    }
    const size_t size = element_size(o);
    auto held = folder_bytes.find(a);
    if (held == folder_bytes.end()) {
      total += size;
    } else {
      held->second = std::max(held->second, size);
    }
  }
  for (const auto& [path, bytes] : folder_bytes) total += bytes;
  return total;
}

}  // namespace

Result<size_t, RpcStatus> files_listing_bound(docdb::Database& db, const RecordId& workspace_id,
                                              const records::WorkspaceFile* replaced) {
  QEL_TRY(auto files, load_workspace_files(db, workspace_id));
  if (replaced && replaced->id) {
    for (auto& f : files) {
      if (f.id == replaced->id) f = *replaced;
    }
  }
  QEL_TRY(auto linked, groups_linked_by_folder(db, workspace_id));
  return bound_of(workspace_id, files, linked, longest_folder_ids(files), nullptr);
}

namespace {

// Room for the length prefixes around a field that grows (the field's own and its element's).
constexpr size_t kPrefixGrowth = 12;

// The id a listing can give the parent path `path` at the longest, as `db` sees the tree: of the
// folder records there, or the synthetic id when there is none.
Result<std::string, RpcStatus> longest_id_at(docdb::Database& db, const RecordId& workspace_id, std::string_view path) {
  QEL_TRY(auto at, select_list<records::WorkspaceFile>(
                       db, kByPath, {{"workspace_id", Value(workspace_id)}, {"path", Value(std::string(path))}},
                       "Failed to query workspace file path: ", "Failed to take workspace file path: "));
  std::string longest;
  for (const auto& f : at) {
    if (f.kind != kFolderKind || !f.id) continue;
    std::string key = records::record_key_text(*f.id);
    if (key.size() > longest.size()) longest = std::move(key);
  }
  if (longest.empty()) return std::string(kSyntheticFolderPrefix) + std::string(path);
  return longest;
}

// The listed size of `f` as files_listing_bound counts it, its links left out.
Result<size_t, RpcStatus> entry_bound(docdb::Database& db, const records::WorkspaceFile& f) {
  WorkspaceFileAccess writer;
  writer.full_access = true;
  pb::WorkspaceFileObject o = workspace_file_to_object(f, {}, writer);
  if (auto parent = parent_path(f.path)) {
    QEL_TRY(std::string id, longest_id_at(db, f.workspace_id, *parent));
    o.set_parent_id(std::move(id));
  } else {
    o.clear_parent_id();
  }
  return element_size(o);
}

}  // namespace

Result<size_t, RpcStatus> files_listing_growth_of_new_entry(docdb::Database& db, const records::WorkspaceFile& added) {
  if (!added.id) return Err(internal_error("Workspace file missing id"));
  QEL_TRY(size_t growth, entry_bound(db, added));
  if (added.kind == kFolderKind) {
    // Its synthetic folder may be counted beside it, and what lies below its path may now name
    // it as parent (a longer id than the synthetic one, by a few bytes at most).
    QEL_TRY(auto o, synthetic_folder_object(added.workspace_id, added.path));
    o.set_id(std::string(kSyntheticFolderPrefix) + added.path);
    if (auto parent = parent_path(added.path)) {
      QEL_TRY(std::string id, longest_id_at(db, added.workspace_id, *parent));
      o.set_parent_id(std::move(id));
    }
    const size_t key = records::record_key_text(*added.id).size();
    growth += element_size(o) + std::max(key, o.id().size()) - o.id().size() + kPrefixGrowth;
    QEL_TRY(auto below, load_entries_below(db, added.workspace_id, added.path));
    const size_t longer = std::max(key, added.path.size() + kSyntheticFolderPrefix.size()) -
                          (added.path.size() + kSyntheticFolderPrefix.size());
    // Each entry below, and each synthetic folder above those (no more of them than entries).
    growth += 2 * below.size() * (longer + kPrefixGrowth);
  }
  // The folders above it that a listing may now add: up to the first path that holds an entry
  // (the paths above that one lie above an entry already).
  for (auto a = parent_path(added.path); a; a = parent_path(*a)) {
    // A path that has no name gives no synthetic folder (files_listing_bound).
    if (auto made = synthetic_folder_object(added.workspace_id, *a); made.ok()) {
      pb::WorkspaceFileObject& o = *made;
      QEL_TRY(std::string id, longest_id_at(db, added.workspace_id, *a));
      o.set_id(std::move(id));
      if (auto parent = parent_path(*a)) {
        QEL_TRY(std::string parent_id, longest_id_at(db, added.workspace_id, *parent));
        o.set_parent_id(std::move(parent_id));
      }
      growth += element_size(o);
    }
    QEL_TRY(auto held, select_by_path(db, added.workspace_id, *a));
    if (held) break;
  }
  return growth;
}

Result<size_t, RpcStatus> files_listing_growth_of_change(docdb::Database& db, const records::WorkspaceFile& before,
                                                         const records::WorkspaceFile& after) {
  if (before.path != after.path || before.kind != after.kind) {
    return Err(internal_error("A changed workspace file keeps its path and kind"));
  }
  QEL_TRY(size_t was, entry_bound(db, before));
  QEL_TRY(size_t is, entry_bound(db, after));
  return is > was ? is - was + kPrefixGrowth : 0;
}

namespace {

// The groups linked to each folder of `entries` in the workspace, by folder key: looked up by the
// links' folder index, not read for the whole workspace.
Result<LinkedGroups, RpcStatus> groups_linked_to(docdb::Database& db, const RecordId& workspace_id,
                                                 const std::vector<records::WorkspaceFile>& entries) {
  docdb::Array ids;
  for (const auto& f : entries) {
    if (f.kind == kFolderKind && f.id) ids.emplace_back(*f.id);
  }
  LinkedGroups linked;
  if (ids.empty()) return linked;
  QEL_TRY(auto links, select_list<records::WorkspaceFolderGroupLink>(
                          db,
                          "SELECT * FROM workspace_folder_group_link WHERE folder_id IN $folder_ids AND "
                          "workspace_id = $workspace_id",
                          {{"folder_ids", Value(std::move(ids))}, {"workspace_id", Value(workspace_id)}},
                          "Failed to query folder links: ", "Failed to take folder links: "));
  for (auto& l : links) linked[std::move(l.folder_id.key)].push_back(std::move(l.group_id.key));
  return linked;
}

// The share of files_listing_bound taken at `place` and below it (bound_of within it): the entries
// there by the path index, the id of the path above it, their folders' links.
Result<size_t, RpcStatus> share_at(docdb::Database& db, const RecordId& workspace_id, const std::string& place) {
  QEL_TRY(auto files, select_list<records::WorkspaceFile>(
                          db, kByPath, {{"workspace_id", Value(workspace_id)}, {"path", Value(place)}},
                          "Failed to query workspace file path: ", "Failed to take workspace file path: "));
  QEL_TRY(auto below, load_entries_below(db, workspace_id, place));
  files.insert(files.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  QEL_TRY(auto linked, groups_linked_to(db, workspace_id, files));
  FolderIndex longest = longest_folder_ids(files);
  if (auto parent = parent_path(place)) {
    QEL_TRY(std::string id, longest_id_at(db, workspace_id, *parent));
    longest[*parent] = std::move(id);
  }
  return bound_of(workspace_id, files, linked, longest, &place);
}

// Whether any entry lies strictly below `path` (one look-up in the path index).
Result<bool, RpcStatus> holds_below(docdb::Database& db, const RecordId& workspace_id, std::string_view path) {
  const std::string from = std::string(path) + "/", to = std::string(path) + "0";  // as load_entries_below
  QEL_TRY(auto one, select_list<records::WorkspaceFile>(
                        db,
                        "SELECT * FROM workspace_file WHERE workspace_id = $workspace_id AND path >= $from AND "
                        "path < $to LIMIT 1",
                        {{"workspace_id", Value(workspace_id)}, {"from", Value(from)}, {"to", Value(to)}},
                        "Failed to query workspace files: ", "Failed to take workspace files: "));
  return !one.empty();
}

}  // namespace

Result<FilesListingChange, RpcStatus> files_listing_change_before(docdb::Database& db, const RecordId& workspace_id,
                                                                  const std::string& from,
                                                                  const std::optional<std::string>& to) {
  FilesListingChange change;
  change.workspace_id = workspace_id;
  // The places, none within another: an entry moved to a path that held nothing but what lies
  // below it ("/a/a" to "/a") stays within its new place.
  if (!to || path_is_within(*to, from)) {
    change.places = {from};
  } else if (path_is_within(from, *to)) {
    change.places = {*to};
  } else {
    change.places = {from, *to};
  }
  for (const auto& place : change.places) {
    QEL_TRY(size_t share, share_at(db, workspace_id, place));
    change.share_before += share;
  }
  if (!to) return change;
  // The paths above the new place that lay above no entry may now be listed as folders: each up
  // to the first that lay above one (as every path above the old place did).
  for (auto a = parent_path(*to); a; a = parent_path(*a)) {
    if (path_is_within(from, *a)) break;
    QEL_TRY(bool above_one, holds_below(db, workspace_id, *a));
    if (above_one) break;
    // A path that has no name gives no synthetic folder (files_listing_bound).
    auto made = synthetic_folder_object(workspace_id, *a);
    if (!made.ok()) continue;
    pb::WorkspaceFileObject& o = *made;
    QEL_TRY(std::string id, longest_id_at(db, workspace_id, *a));
    o.set_id(std::move(id));
    if (auto parent = parent_path(*a)) {
      QEL_TRY(std::string parent_id, longest_id_at(db, workspace_id, *parent));
      o.set_parent_id(std::move(parent_id));
    }
    change.above += element_size(o);
  }
  return change;
}

Result<size_t, RpcStatus> files_listing_growth_after(docdb::Database& db, const FilesListingChange& change) {
  size_t after = 0;
  for (const auto& place : change.places) {
    QEL_TRY(size_t share, share_at(db, change.workspace_id, place));
    after += share;
  }
  return (after > change.share_before ? after - change.share_before : 0) + change.above;
}

Result<uint64_t, RpcStatus> count_files(docdb::Database& db, const RecordId& user_id,
                                        const pb::ListWorkspaceFilesObj& r) {
  const RecordId workspace_id = id_in("workspace", r.workspace_id());
  QEL_TRY(Selection s, select_for_listing(db, user_id, workspace_id, r));
  uint64_t count = 0;
  for (size_t i : s.visible) {
    if (s.tree->entries[i].is_file) ++count;
  }
  return count;
}

}  // namespace qel::dashboard_server::routes
