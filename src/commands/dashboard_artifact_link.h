// Turns a dashboard artifact into a direct download link, asked from the connected dashboard
// with the user's token, paired with the artifact's local path in the models folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "src/download_manager/download_services.h"
#include "src/startup/shared_states.h"

namespace qel::commands::sync_downloadable_models {

using download_manager::DownloadPair;

// Appends (link, models folder / output file) to `pending`, or fails and leaves it unchanged:
// "Dashboard artifact downloads require a dashboard client" (no holder), "... require a
// dashboard token" (no token; an empty one passes), "Dashboard client is not connected", the
// failed call's status text, the URL parser's error for a link that is not an absolute URL, and
// refusals of links other than http(s) and of output names that would leave the models folder.
// The holder is read-locked from before the call until the link is parsed.
Status resolve_dashboard_artifact_link(std::vector<DownloadPair>& pending, const std::filesystem::path& models_dir,
                                       std::string_view artifact_id, std::string_view output_file,
                                       const std::shared_ptr<app::DashboardClientHolderState>& client_holder,
                                       const std::optional<std::string>& token);

}  // namespace qel::commands::sync_downloadable_models
