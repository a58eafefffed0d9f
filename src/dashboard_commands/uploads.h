// The handlers of the dashboard uploads of a local file, on the transfer of upload_transfer.h:
// `handle_X` for the command X, defined in X.cpp of this folder.
#pragma once

#include <optional>
#include <string>

#include "src/commands/command.h"
#include "src/dashboard_commands/client_holder.h"

namespace qel::dashboard_commands {

// Of the three uploads, this one takes an optional `group_id`; `std::nullopt` stays distinct from
// a group given as an empty text.
commands::CommandResult handle_upload_file_from_path(app::DashboardClientHolderState& holder, std::string file_path,
                                                     std::string filename, std::string workspace_id,
                                                     std::optional<std::string> group_id, std::string token,
                                                     const commands::Window& window, std::string event_tag);
// `parent_id` and `visibility` are optional to the end: `std::nullopt` leaves the field of the
// announcing request unset, while an empty string is set as given. The file size is no parameter,
// because the transfer supplies it when the request is built.
commands::CommandResult handle_upload_workspace_file_from_path(
    app::DashboardClientHolderState& holder, std::string file_path, std::string filename, std::string workspace_id,
    std::optional<std::string> parent_id, std::optional<std::string> visibility, std::string token,
    const commands::Window& window, std::string event_tag);
// `file_id` is required, unlike the optional parent of a new file, since a replacement has to name
// an existing entry.
commands::CommandResult handle_replace_workspace_file_from_path(app::DashboardClientHolderState& holder,
                                                                std::string file_path, std::string filename,
                                                                std::string workspace_id, std::string file_id,
                                                                std::string token, const commands::Window& window,
                                                                std::string event_tag);

}  // namespace qel::dashboard_commands
