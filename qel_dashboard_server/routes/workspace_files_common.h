// What the workspace file methods share beyond the pure rules (workspace_files_rules.h): the
// lookups of entries by id and by path, the parent and collision checks, the whole-tree read, the
// caller's access and the listing and counting bodies.
//
// Access counts only for current members: the caller's own and group grants apply only while the
// workspace lists the caller as a member, and an extension's grants only while that extension is
// linked to one of the caller's groups in the workspace (the request's extension id alone proves
// nothing about which program calls). Administrators hold full access.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_files_rules.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// workspace_file:<file id as sent>, which must belong to the workspace: NotFound "Workspace file
// does not exist" / "Workspace file does not exist in workspace".
Result<records::WorkspaceFile, RpcStatus> get_workspace_file(docdb::Database& db, std::string_view file_id,
                                                             const docdb::RecordId& workspace_id);
// The entry at exactly this path (validated unless "/"): NotFound "Workspace file does not exist at path".
Result<records::WorkspaceFile, RpcStatus> get_workspace_file_by_path(docdb::Database& db,
                                                                     const docdb::RecordId& workspace_id,
                                                                     std::string_view path);
// No parent for no id; otherwise the folder with that id (FailedPrecondition "Parent must be a folder").
Result<std::optional<records::WorkspaceFile>, RpcStatus> require_folder_parent(docdb::Database& db,
                                                                               const std::optional<std::string>& parent_id,
                                                                               const docdb::RecordId& workspace_id);
// AlreadyExists "A file or folder already exists at that path" when an entry holds the path.
Result<void, RpcStatus> ensure_path_free(docdb::Database& db, const docdb::RecordId& workspace_id,
                                         std::string_view path);
// By a non-empty path, else by a non-empty id; InvalidArgument "file_id or path is required".
Result<records::WorkspaceFile, RpcStatus> resolve_file(docdb::Database& db, const docdb::RecordId& workspace_id,
                                                       const std::optional<std::string>& file_id,
                                                       const std::optional<std::string>& path);
// Every entry of the workspace, by path ascending.
Result<std::vector<records::WorkspaceFile>, RpcStatus> load_workspace_files(docdb::Database& db,
                                                                           const docdb::RecordId& workspace_id);
// The entries strictly below `path` (its own entry left out), by path ascending: an index range,
// not a read of the whole tree.
Result<std::vector<records::WorkspaceFile>, RpcStatus> load_entries_below(docdb::Database& db,
                                                                         const docdb::RecordId& workspace_id,
                                                                         std::string_view path);

// The caller's access in the workspace (see above).
Result<WorkspaceFileAccess, RpcStatus> load_file_access(docdb::Database& db, const docdb::RecordId& user_id,
                                                        const docdb::RecordId& workspace_id,
                                                        const std::optional<std::string>& extension_id);

// What the listing and the count answer: visible entries, then the folders above them. The
// listing answers the bytes of its ListWorkspaceFilesReply, exactly as qel_dashboard::encode
// would give them for the reply message, as pieces of the kept tree's bytes (and of its own for
// the folders it adds) that the reply holds on to until it is sent.
//
// The workspace's entries and folder links are read once and kept (a few workspaces, least
// recently listed dropped first) for as long as the store answers that no commit has changed
// either table since the read began (docdb::Database::change_stamp): a listing after any committed
// write reads them anew. A kept tree holds each entry's path and parent and its listed bytes, not
// the records. The caller's access is read for every call.
Result<SharedBytes, RpcStatus> list_files(
    docdb::Database& db, const docdb::RecordId& user_id, const qel_dashboard::ListWorkspaceFilesObj& request);
Result<uint64_t, RpcStatus> count_files(docdb::Database& db, const docdb::RecordId& user_id,
                                        const qel_dashboard::ListWorkspaceFilesObj& request);

// The most bytes that any ListWorkspaceFilesReply of the workspace can take as `db` sees it,
// whoever asks, with whatever access, extension, parent and prefix, and so also any ListDir (the
// same listing with the folder's path as prefix). A listing holds some of the entries, each once,
// and some of the synthetic folders, each once; the bound counts every entry as listed to a caller
// who may write it (the largest form of its flags) with the longest id its parent path can be
// given (of the folder records there, or the synthetic id when there is none), and for each path
// that holds a folder record or lies above an entry the larger of its folder records together and
// its synthetic folder: a listing that adds the synthetic folder of a path lists none of the folder
// records there. With one folder per path, named by the last segment of its path (as the methods
// make them), this is what the workspace's administrator lists with no parent and no prefix,
// unless a folder made without an extension id lies within /extensions/<id>: its synthetic
// folder, which carries that id, is then counted instead.
// `replaced`: a file as it would be after a pending replacement, counted in place of its record.
Result<size_t, RpcStatus> files_listing_bound(docdb::Database& db, const docdb::RecordId& workspace_id,
                                              const records::WorkspaceFile* replaced = nullptr);

// The tables a workspace's file tree is made of: a commit that changes either changes the tree.
const std::vector<std::string>& tree_tables();

// No less than what one write added to files_listing_bound of the tree, as `db` sees the tree
// after it, read by a few index look-ups rather than the whole tree: `added`, a new entry at a
// path that no entry held before (written, with its id; a folder's share counts the entries below
// its path, normally none); or a file changed in place (`before` and `after` at one path, of one
// kind), e.g. repointed at new content.
Result<size_t, RpcStatus> files_listing_growth_of_new_entry(docdb::Database& db, const records::WorkspaceFile& added);
Result<size_t, RpcStatus> files_listing_growth_of_change(docdb::Database& db, const records::WorkspaceFile& before,
                                                         const records::WorkspaceFile& after);

// What removing an entry with everything below its path, or moving or renaming it (carrying
// everything below its path along), adds to files_listing_bound, read by index look-ups over the
// places it touches rather than the whole tree: the cost follows the entries at those places.
// Taken in the write's transaction before its writes (`from`: the entry's path; `to`: its new
// path, none for a removal), then files_listing_growth_after once they are made: no less than what
// the writes added to the bound. Only the entries and folders at and below the two places change
// (their paths, the ids of the paths above them, the synthetic folders among them), and the paths
// above the new place may come to lie above an entry.
struct FilesListingChange {
  docdb::RecordId workspace_id;
  std::vector<std::string> places;  // none within another
  size_t share_before = 0;          // what the bound counted at and below them
  size_t above = 0;                 // the paths above the new place that lay above no entry
};
Result<FilesListingChange, RpcStatus> files_listing_change_before(docdb::Database& db,
                                                                  const docdb::RecordId& workspace_id,
                                                                  const std::string& from,
                                                                  const std::optional<std::string>& to);
Result<size_t, RpcStatus> files_listing_growth_after(docdb::Database& db, const FilesListingChange& change);

// The optional text of a field with presence.
template <class M, class Has, class Get>
std::optional<std::string> optional_field(const M& m, Has has, Get get) {
  if (!(m.*has)()) return std::nullopt;
  return std::string((m.*get)());
}

}  // namespace qel::dashboard_server::routes
