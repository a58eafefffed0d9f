/*
 * Decides which workspace paths and names are accepted, who may read or write them, and how stored
 * files, folders and sandbox grants become reply objects. The validators return the accepted text
 * or an InvalidArgument status, and the access tests all rest on one prefix comparison,
 * path_is_within. For a listing, visible_workspace_files picks the entries, folder_ids_by_path
 * maps folder paths to ids, and file_objects_for_listing joins the two, with synthetic ids
 * standing for parent folders that have no record. No function here queries the database or keeps
 * changing state between calls, so results follow from the arguments alone.
 */
#include "qel_dashboard_server/routes/workspace_files_rules.h"

#include <algorithm>

#include "common/unicode.h"
#include "qel_dashboard_server/objects/record_ids.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using records::FilesystemSandboxAccess;
using records::FilesystemSandboxSubjectType;

namespace {

constexpr const char* kBadName = "File and folder names cannot be empty, traversal segments, or contain separators";

// Empty pieces are kept so that the caller can refuse them: "a//b" gives "a", "" and "b". Even an
// empty input gives one empty piece, so front() on the result is valid. The pieces are views into
// `rest`, whose text must outlive them.
std::vector<std::string_view> split_segments(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    out.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// The checks run in a fixed order and the first failure picks the message, so "/a/ " is reported
// for its white space and not for a trailing slash. Nothing is normalised on the way: an accepted
// path is returned byte for byte.
Result<std::string, RpcStatus> validate_filesystem_path(std::string_view path,
                                                        const std::optional<std::string>& extension_id) {
  if (unicode::trim(path) != path) {
    return Err(invalid_argument("Filesystem paths cannot contain leading or trailing whitespace"));
  }
  if (has_control_character(path)) return Err(invalid_argument("Filesystem paths cannot contain control characters"));
  // The empty test has to come first, since front() on an empty view is undefined. The back() call
  // further down relies on it as well.
  if (path.empty() || path.front() != '/') return Err(invalid_argument("Filesystem paths must be absolute"));
  std::vector<std::string_view> segments;
  if (path != "/") {
    // This also keeps the split below in range. A path made only of slashes, such as "//", ends
    // here, so find_first_not_of finds a character and substr is not given npos.
    if (path.back() == '/') return Err(invalid_argument("Filesystem paths must not have a trailing slash"));
    if (path.find('\\') != std::string_view::npos) {
      return Err(invalid_argument("Filesystem paths cannot contain backslash separators"));
    }
    // Every leading "/" is passed over before the split: "//a" is accepted, and kept as written (a
    // path of its own, apart from "/a").
    segments = split_segments(path.substr(path.find_first_not_of('/')));
    // Segments are compared whole, so names that merely contain dots, such as ".config" or "a..b",
    // pass.
    for (auto s : segments) {
      if (s.empty() || s == "." || s == "..") {
        return Err(invalid_argument("Filesystem paths cannot contain empty, '.', or '..' segments"));
      }
    }
    // Only an exact first segment is reserved: "/extension/a" is refused, while "/extensions/a"
    // and "/docs/extension" pass.
    if (segments.front() == "extension") {
      return Err(invalid_argument("The /extension root is reserved and cannot be persisted"));
    }
  }
  if (extension_id) {
    // With the id "x", "/extensions/x" has two segments and is refused, while "/extensions/x/a"
    // has three and passes. The size test comes first because it guards the indexing, also for the
    // root, whose segment list is empty.
    if (segments.size() <= 2 || segments[0] != "extensions" || segments[1] != *extension_id) {
      return Err(invalid_argument("Extension files must be stored under /extensions/" + *extension_id + "/..."));
    }
  }
  return std::string(path);
}

// No extension id is passed on, so "/extensions/x" is a valid prefix even though it is refused as
// the path of an extension's file.
Result<std::string, RpcStatus> validate_path_prefix(std::string_view prefix) {
  if (prefix == "/") return std::string(prefix);
  return validate_filesystem_path(prefix, std::nullopt);
}

// Trimming comes before the checks, so white space at the ends is dropped and not refused: "
// notes.txt " comes back as "notes.txt". Callers must go on with the returned text, not with their
// input.
Result<std::string, RpcStatus> validate_file_name(std::string_view name) {
  std::string_view trimmed = unicode::trim(name);
  if (has_control_character(trimmed)) {
    return Err(invalid_argument("File and folder names cannot contain control characters"));
  }
  // Refusing both separators keeps a name to a single segment, so join_child_path can append it
  // without adding a level to the tree.
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.find_first_of("/\\") != std::string_view::npos) {
    return Err(invalid_argument(kBadName));
  }
  return std::string(trimmed);
}

// "/docs/a.txt" gives "a.txt", and text without a slash is taken whole as the name. "/" and
// "/docs/" leave nothing after the last slash and fail.
Result<std::string, RpcStatus> file_name_from_path(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty()) return Err(invalid_argument("Filesystem path must include a name"));
  return validate_file_name(last);
}

// Requiring "/" right after the prefix stops matches in the middle of a name: "/docs" covers
// "/docs/a" but not "/docs2". The size comparison must precede the index, which would otherwise
// run past the end of a shorter path.
bool path_is_within(std::string_view path, std::string_view prefix) {
  if (prefix == "/" || path == prefix) return true;
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// Grants only add access, so one match is enough and their order does not matter. With Read on
// "/docs" and ReadWrite on "/docs/drafts", writing "/docs/drafts/a" is allowed and writing
// "/docs/a" is not. Without full access, an empty grant list refuses everything.
bool allows_path(const WorkspaceFileAccess& access, std::string_view path, bool write) {
  if (access.full_access) return true;
  return std::any_of(access.grants.begin(), access.grants.end(), [&](const records::FilesystemSandboxGrant& g) {
    return path_is_within(path, g.path_prefix) && (!write || g.access == FilesystemSandboxAccess::ReadWrite);
  });
}

// The match is exact, with no trimming or case folding, so "Read" is refused. The accepted words
// must stay the same as those access_text writes.
Result<FilesystemSandboxAccess, RpcStatus> parse_access(std::string_view text) {
  if (text == "read") return FilesystemSandboxAccess::Read;
  if (text == "read_write") return FilesystemSandboxAccess::ReadWrite;
  return Err(invalid_argument("access must be read or read_write"));
}

Result<FilesystemSandboxSubjectType, RpcStatus> parse_subject_type(std::string_view text) {
  if (text == "user") return FilesystemSandboxSubjectType::User;
  if (text == "group") return FilesystemSandboxSubjectType::Group;
  if (text == "extension") return FilesystemSandboxSubjectType::Extension;
  return Err(invalid_argument("subject_type must be user, group, or extension"));
}

// A value other than ReadWrite is reported as "read", the weaker of the two.
std::string_view access_text(FilesystemSandboxAccess access) {
  return access == FilesystemSandboxAccess::ReadWrite ? "read_write" : "read";
}

// These words mirror parse_subject_type, so a new subject type needs a case in both functions.
std::string_view subject_type_text(FilesystemSandboxSubjectType type) {
  switch (type) {
    case FilesystemSandboxSubjectType::User: return "user";
    case FilesystemSandboxSubjectType::Group: return "group";
    case FilesystemSandboxSubjectType::Extension: return "extension";
  }
  return "user";
}

// The grant is taken by value so that its strings can be moved into the message. A grant without
// an id gets an empty id text.
pb::FilesystemSandboxGrantObject sandbox_grant_to_object(records::FilesystemSandboxGrant grant) {
  pb::FilesystemSandboxGrantObject o;
  o.set_id(grant.id ? records::record_key_text(*grant.id) : std::string());
  o.set_workspace_id(records::record_key_text(grant.workspace_id));
  o.set_subject_type(std::string(subject_type_text(grant.subject_type)));
  o.set_subject_id(std::move(grant.subject_id));
  o.set_path_prefix(std::move(grant.path_prefix));
  o.set_access(std::string(access_text(grant.access)));
  o.set_created_by_user_id(records::record_key_text(grant.created_by_user_id));
  o.set_timestamp_created(grant.timestamp_created);
  o.set_timestamp_updated(grant.timestamp_updated);
  return o;
}

// The two filters combine: a grant must pass both when both are given. Grants that pass are moved
// out of the by-value list.
std::vector<pb::FilesystemSandboxGrantObject> sandbox_grants_to_objects(
    std::vector<records::FilesystemSandboxGrant> grants, const std::optional<FilesystemSandboxSubjectType>& subject_type,
    const std::optional<std::string>& subject_id) {
  std::vector<pb::FilesystemSandboxGrantObject> out;
  for (auto& g : grants) {
    if (subject_type && g.subject_type != *subject_type) continue;
    if (subject_id && g.subject_id != *subject_id) continue;
    out.push_back(sandbox_grant_to_object(std::move(g)));
  }
  return out;
}

// "/a/b" gives "/a", while "/a" gives none because its only slash is at position 0.
std::optional<std::string> parent_path(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(path.substr(0, slash));
}

// "/a/b/c" collects "/a/b" and then "/a", and the reversal puts "/a" first. Each step yields a
// shorter path, so the loop ends.
std::vector<std::string> ancestor_paths(std::string_view path) {
  std::vector<std::string> out;
  for (auto p = parent_path(path); p; p = parent_path(*p)) out.push_back(*p);
  std::reverse(out.begin(), out.end());
  return out;
}

// When "/docs" is not in the index, "/docs/a.txt" gets the parent "synthetic-folder:/docs".
// synthetic_folder_object builds its id in the same way, so the two must change together or
// children lose their parent.
std::optional<std::string> parent_id_for_path(std::string_view path, const FolderIndex& folders) {
  auto parent = parent_path(path);
  if (!parent) return std::nullopt;
  if (auto it = folders.find(*parent); it != folders.end()) return it->second;
  return std::string(kSyntheticFolderPrefix) + *parent;
}

// extension_id counts only when there is no parent; otherwise the parent's path alone decides the
// place. The name is appended unchecked, so it should already have passed validate_file_name.
std::string join_child_path(const records::WorkspaceFile* parent, std::string_view name,
                            const std::optional<std::string>& extension_id) {
  if (!parent) {
    if (extension_id) return "/extensions/" + *extension_id + "/" + std::string(name);
    return "/" + std::string(name);
  }
  // Without this case a child of the root would become "//name".
  if (parent->path == "/") return "/" + std::string(name);
  return parent->path + "/" + std::string(name);
}

// Fails when the path has no valid last segment, as "/" does. The parent id set here is a
// synthetic one, because no FolderIndex is consulted.
Result<pb::WorkspaceFileObject, RpcStatus> synthetic_folder_object(const docdb::RecordId& workspace_id,
                                                                  std::string_view path) {
  QEL_TRY(std::string name, file_name_from_path(path));
  pb::WorkspaceFileObject o;
  o.set_id(std::string(kSyntheticFolderPrefix) + std::string(path));
  o.set_workspace_id(records::record_key_text(workspace_id));
  if (auto parent = parent_path(path)) o.set_parent_id(std::string(kSyntheticFolderPrefix) + *parent);
  o.set_path(std::string(path));
  o.set_name(std::move(name));
  o.set_kind(std::string(kFolderKind));
  o.set_owner_user_id("");
  size_t start = path.find_first_not_of('/');
  if (start != std::string_view::npos) {
    auto segments = split_segments(path.substr(start));
    // "/extensions/x" and everything below it carry the extension id "x"; "/extensions" alone has
    // one segment and carries none.
    if (segments.size() >= 2 && segments[0] == "extensions") o.set_extension_id(std::string(segments[1]));
  }
  o.set_permissions(0);
  o.set_file_size(0);
  o.set_timestamp_created(0);
  o.set_timestamp_updated(0);
  // These flags are fixed and not worked out from grants: with no record behind it, the folder is
  // shown as readable but cannot be written or deleted.
  o.set_can_read(true);
  o.set_can_write(false);
  o.set_can_delete(false);
  return o;
}

// One file without an id fails the whole call, so on success the result matches the input in
// length and order.
Result<std::vector<docdb::RecordId>, RpcStatus> workspace_file_ids(const std::vector<records::WorkspaceFile>& files) {
  std::vector<docdb::RecordId> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    if (!f.id) return Err(internal_error("Workspace file missing id"));
    out.push_back(*f.id);
  }
  return out;
}

// The parent id written here is the stored one; file_objects_for_listing replaces it with one
// worked out from the path.
pb::WorkspaceFileObject workspace_file_to_object(const records::WorkspaceFile& file,
                                                 const std::vector<std::string>& linked_group_ids,
                                                 const WorkspaceFileAccess& access) {
  pb::WorkspaceFileObject o;
  o.set_id(file.id ? records::record_key_text(*file.id) : std::string());
  o.set_workspace_id(records::record_key_text(file.workspace_id));
  if (file.parent_id) o.set_parent_id(records::record_key_text(*file.parent_id));
  const bool can_read = allows_path(access, file.path, false);
  const bool can_write = allows_path(access, file.path, true);
  o.set_path(file.path);
  o.set_name(file.name);
  o.set_kind(file.kind);
  o.set_owner_user_id(records::record_key_text(file.owner_user_id));
  if (file.extension_id) o.set_extension_id(*file.extension_id);
  o.set_permissions(0);
  if (file.artifact_id) o.set_artifact_id(records::record_key_text(*file.artifact_id));
  if (file.content_type) o.set_content_type(*file.content_type);
  o.set_file_size(file.file_size);
  o.set_timestamp_created(file.timestamp_created);
  o.set_timestamp_updated(file.timestamp_updated);
  for (const auto& g : linked_group_ids) o.add_linked_group_ids(g);
  o.set_can_read(can_read);
  o.set_can_write(can_write);
  // There is no separate right to delete: it follows write access, so a Read grant gives can_read
  // alone.
  o.set_can_delete(can_write);
  return o;
}

std::vector<pb::WorkspaceFileObject> file_objects_for_listing(
    const std::vector<const records::WorkspaceFile*>& visible,
    const std::unordered_map<std::string, std::vector<std::string>>& linked_groups, const WorkspaceFileAccess& access,
    const FolderIndex& folders) {
  // A named empty list gives both branches of the conditional below the same type, so the linked
  // ids are passed by reference and not copied.
  static const std::vector<std::string> kNone;
  std::vector<pb::WorkspaceFileObject> out;
  out.reserve(visible.size());
  for (const auto* entry : visible) {
    const std::string key = entry->id ? records::record_key_text(*entry->id) : std::string();
    auto links = linked_groups.find(key);
    auto o = workspace_file_to_object(*entry, links == linked_groups.end() ? kNone : links->second, access);
    // The path decides the parent shown, whatever the record stores. At the top level the stored
    // parent id, already copied into the object, has to be cleared.
    if (auto parent = parent_id_for_path(o.path(), folders)) {
      o.set_parent_id(*parent);
    } else {
      o.clear_parent_id();
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The pointers refer into `files`, which must outlive the result and not be resized while it is in
// use.
std::vector<const records::WorkspaceFile*> visible_workspace_files(const std::vector<records::WorkspaceFile>& files,
                                                                   const std::optional<std::string>& parent_id,
                                                                   const std::optional<std::string>& prefix,
                                                                   const WorkspaceFileAccess& access) {
  std::vector<const records::WorkspaceFile*> out;
  for (const auto& f : files) {
    if (is_visible_workspace_file(f, parent_id, prefix, access)) out.push_back(&f);
  }
  return out;
}

bool is_visible_workspace_file(const records::WorkspaceFile& f, const std::optional<std::string>& parent_id,
                               const std::optional<std::string>& prefix, const WorkspaceFileAccess& access) {
  return is_visible_entry(f.path, f.parent_id ? std::optional<std::string_view>(f.parent_id->key) : std::nullopt,
                          parent_id, prefix, access);
}

// An entry without a stored parent fails any parent filter. The prefix's own entry passes the
// prefix test, and read access is required whatever filters are given.
bool is_visible_entry(std::string_view path, std::optional<std::string_view> parent_key,
                      const std::optional<std::string>& parent_id, const std::optional<std::string>& prefix,
                      const WorkspaceFileAccess& access) {
  // A record id's key is its key text (records::record_key_text), compared here without a copy.
  if (parent_id && (!parent_key || *parent_key != *parent_id)) return false;
  if (prefix && !path_is_within(path, *prefix)) return false;
  return allows_path(access, path, false);
}

FolderIndex folder_ids_by_path(const std::vector<const records::WorkspaceFile*>& files) {
  FolderIndex index;
  for (const auto* f : files) {
    // A folder without an id is left out, so its children fall back to a synthetic parent id.
    if (f->kind != kFolderKind || !f->id) continue;
    index[f->path] = records::record_key_text(*f->id);
  }
  return index;
}

// The pointers live only for this call, while the index owns its strings and does not depend on
// `files` afterwards.
FolderIndex folder_ids_by_path(const std::vector<records::WorkspaceFile>& files) {
  std::vector<const records::WorkspaceFile*> refs;
  refs.reserve(files.size());
  for (const auto& f : files) refs.push_back(&f);
  return folder_ids_by_path(refs);
}

std::vector<records::WorkspaceFile> folder_contents(std::vector<records::WorkspaceFile> files,
                                                    const docdb::RecordId& folder_id, std::string_view folder_path) {
  std::vector<records::WorkspaceFile> out;
  for (auto& f : files) {
    // path_is_within also accepts the folder's own path, so its record has to be skipped by id. A
    // different record with the same path stays in the result.
    if (f.id && *f.id == folder_id) continue;
    if (path_is_within(f.path, folder_path)) out.push_back(std::move(f));
  }
  return out;
}

// Subjects already in the list are kept. A group without an id has no key text that a grant could
// name.
void group_subjects(std::vector<records::Group> groups, std::vector<Subject>& subjects) {
  for (const auto& g : groups) {
    if (g.id) subjects.emplace_back(FilesystemSandboxSubjectType::Group, records::record_key_text(*g.id));
  }
}

// Type and id must both match, because a user and a group may share the same key text. Each grant
// is tested once, so repeated subjects do not repeat it, and an empty subject list selects
// nothing.
std::vector<records::FilesystemSandboxGrant> grants_for_subjects(std::vector<records::FilesystemSandboxGrant> grants,
                                                                 const std::vector<Subject>& subjects) {
  std::vector<records::FilesystemSandboxGrant> out;
  for (auto& g : grants) {
    bool applies = std::any_of(subjects.begin(), subjects.end(), [&](const Subject& s) {
      return s.first == g.subject_type && s.second == g.subject_id;
    });
    if (applies) out.push_back(std::move(g));
  }
  return out;
}

}  // namespace qel::dashboard_server::routes
