// The pure rules of workspace file trees: which paths and names are accepted (with the messages a
// caller sees), when a path lies within a prefix, the read and write test over a caller's access,
// the wire texts of sandbox grants, the paths of parents, ancestors and new children, the folders
// a listing adds above visible entries, and the selections and conversions of a listing.
//
// Paths are stored and compared exactly as written, byte for byte. The root is "/" and never a
// record; every other path is "/" followed by non-empty segments joined by single "/".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/docdb/value.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/objects/sandbox_grant.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// One caller's access to one workspace's tree for one call: everything for an administrator,
// otherwise what the grants that apply to the caller cover.
struct WorkspaceFileAccess {
  std::vector<records::FilesystemSandboxGrant> grants;
  bool full_access = false;
};

inline constexpr std::string_view kSyntheticFolderPrefix = "synthetic-folder:";
inline constexpr std::string_view kFolderKind = "folder";
inline constexpr std::string_view kFileKind = "file";

// The path unchanged, or InvalidArgument with the first rule that fails: surrounding white space,
// a control character (has_control_character), not absolute, trailing "/", a backslash, an empty, "." or ".." segment (the text after the one
// leading "/" is split, so "//a" is refused), the reserved first segment "extension"; with an
// extension id the path must lie strictly below "/extensions/<id>".
Result<std::string, RpcStatus> validate_filesystem_path(std::string_view path,
                                                        const std::optional<std::string>& extension_id);
// "/" unchanged; anything else as validate_filesystem_path without an extension id.
Result<std::string, RpcStatus> validate_path_prefix(std::string_view prefix);
// The name without surrounding Unicode white space; InvalidArgument when that holds a control
// character, or is empty, "." or "..", or holds "/" or "\".
Result<std::string, RpcStatus> validate_file_name(std::string_view name);
// The validated last segment; InvalidArgument "Filesystem path must include a name" when it is empty.
// The name is trimmed: a path whose last segment begins or ends with white space gives a name
// that is not its last segment, which CreateFolder refuses with this text.
inline constexpr const char* kNameWithEndSpaces = "File and folder names cannot begin or end with white space";
Result<std::string, RpcStatus> file_name_from_path(std::string_view path);

// The prefix is "/", equals the path, or is followed in the path by "/".
bool path_is_within(std::string_view path, std::string_view prefix);
// Full access, or a covering grant (one with ReadWrite when writing).
bool allows_path(const WorkspaceFileAccess& access, std::string_view path, bool write);

Result<records::FilesystemSandboxAccess, RpcStatus> parse_access(std::string_view text);
Result<records::FilesystemSandboxSubjectType, RpcStatus> parse_subject_type(std::string_view text);
std::string_view access_text(records::FilesystemSandboxAccess access);
std::string_view subject_type_text(records::FilesystemSandboxSubjectType type);
qel_dashboard::FilesystemSandboxGrantObject sandbox_grant_to_object(records::FilesystemSandboxGrant grant);
// The grants of the given subject type and subject id (each filter only when given), converted in order.
std::vector<qel_dashboard::FilesystemSandboxGrantObject> sandbox_grants_to_objects(
    std::vector<records::FilesystemSandboxGrant> grants,
    const std::optional<records::FilesystemSandboxSubjectType>& subject_type,
    const std::optional<std::string>& subject_id);

// The text before the last "/", none when there is no "/" or only the leading one.
std::optional<std::string> parent_path(std::string_view path);
// Every parent path, outermost first (the root and the path itself excluded).
std::vector<std::string> ancestor_paths(std::string_view path);
using FolderIndex = std::unordered_map<std::string, std::string>;
// None at the top level; else the index's id of the parent path, or its synthetic id.
std::optional<std::string> parent_id_for_path(std::string_view path, const FolderIndex& folders);
// "/extensions/<id>/<name>" without a parent for an extension, "/<name>" without a parent or under
// the root, "<parent path>/<name>" otherwise.
std::string join_child_path(const records::WorkspaceFile* parent, std::string_view name,
                            const std::optional<std::string>& extension_id);
// The listing's entry of a folder that has no record at `path`.
Result<qel_dashboard::WorkspaceFileObject, RpcStatus> synthetic_folder_object(const docdb::RecordId& workspace_id,
                                                                             std::string_view path);
// Their record ids in order; Internal "Workspace file missing id" at the first without one.
Result<std::vector<docdb::RecordId>, RpcStatus> workspace_file_ids(const std::vector<records::WorkspaceFile>& files);

// An entry as listed (the stored permissions reported as 0; the access flags from `access`).
qel_dashboard::WorkspaceFileObject workspace_file_to_object(const records::WorkspaceFile& file,
                                                            const std::vector<std::string>& linked_group_ids,
                                                            const WorkspaceFileAccess& access);
// The visible entries converted, each with its linked groups and its parent from `folders`.
std::vector<qel_dashboard::WorkspaceFileObject> file_objects_for_listing(
    const std::vector<const records::WorkspaceFile*>& visible,
    const std::unordered_map<std::string, std::vector<std::string>>& linked_groups,
    const WorkspaceFileAccess& access, const FolderIndex& folders);

// The entries that pass the parent, prefix and read tests, in input order.
std::vector<const records::WorkspaceFile*> visible_workspace_files(const std::vector<records::WorkspaceFile>& files,
                                                                   const std::optional<std::string>& parent_id,
                                                                   const std::optional<std::string>& prefix,
                                                                   const WorkspaceFileAccess& access);
// Whether one entry passes those tests.
bool is_visible_workspace_file(const records::WorkspaceFile& f, const std::optional<std::string>& parent_id,
                               const std::optional<std::string>& prefix, const WorkspaceFileAccess& access);
// The same for an entry given by its path and its stored parent's key (none at the root).
bool is_visible_entry(std::string_view path, std::optional<std::string_view> parent_key,
                      const std::optional<std::string>& parent_id, const std::optional<std::string>& prefix,
                      const WorkspaceFileAccess& access);
// Path -> id key of every entry of kind exactly "folder" that has an id (the last of a path wins).
FolderIndex folder_ids_by_path(const std::vector<const records::WorkspaceFile*>& files);
FolderIndex folder_ids_by_path(const std::vector<records::WorkspaceFile>& files);
// The entries at or below the folder's path, the folder's own record left out, in input order.
std::vector<records::WorkspaceFile> folder_contents(std::vector<records::WorkspaceFile> files,
                                                    const docdb::RecordId& folder_id, std::string_view folder_path);

using Subject = std::pair<records::FilesystemSandboxSubjectType, std::string>;
// Appends (Group, id key) for every group that has an id.
void group_subjects(std::vector<records::Group> groups, std::vector<Subject>& subjects);
// The grants that name one of the subjects exactly, in their order.
std::vector<records::FilesystemSandboxGrant> grants_for_subjects(std::vector<records::FilesystemSandboxGrant> grants,
                                                                 const std::vector<Subject>& subjects);

}  // namespace qel::dashboard_server::routes
