// What the workspace file commands share.
#pragma once

#include <optional>
#include <string>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/commands/command.h"

namespace qel::dashboard_commands::workspace_files {

// The request of the listing and of the count: optional fields set only when given (an empty text
// is given), never an extension, and entries scoped to extensions always asked for.
qel_dashboard::ListWorkspaceFilesObj listing_request(std::string workspace_id, std::optional<std::string> parent_id,
                                                     std::optional<std::string> path_prefix, bool recursive);

// The download link for the interface: the reply's values under camelCase keys and "status" "ok"
// (the reply's own status is not passed on).
commands::Json download_link(const qel_dashboard::CreateArtifactDownloadLinkReply& reply);

}  // namespace qel::dashboard_commands::workspace_files
