/*
 * Builds the request that listing and counting share and reshapes a download-link reply into JSON
 * for the interface; both are plain conversions that make no call to the dashboard.
 */
#include "src/dashboard_commands/workspace_files.h"

namespace qel::dashboard_commands::workspace_files {

qel_dashboard::ListWorkspaceFilesObj listing_request(std::string workspace_id, std::optional<std::string> parent_id,
                                                     std::optional<std::string> path_prefix, bool recursive) {
  qel_dashboard::ListWorkspaceFilesObj message;
  message.set_workspace_id(std::move(workspace_id));
  if (parent_id) message.set_parent_id(std::move(*parent_id));
  if (path_prefix) message.set_path_prefix(std::move(*path_prefix));
  message.set_recursive(recursive);
  message.set_include_extension_scoped(true);
  return message;
}

// "status" is a literal here, so a caller interested in the reply's own status has to read it from
// the reply before passing on this object.
commands::Json download_link(const qel_dashboard::CreateArtifactDownloadLinkReply& reply) {
  return commands::Json{{"contentType", reply.content_type()},
                        {"downloadUrl", reply.download_url()},
                        {"expiresAtUnix", reply.expires_at_unix()},
                        {"fileSize", reply.file_size()},
                        {"filename", reply.filename()},
                        {"result", reply.result()},
                        {"status", "ok"}};
}

}  // namespace qel::dashboard_commands::workspace_files
