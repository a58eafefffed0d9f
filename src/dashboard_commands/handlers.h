// The handlers of the dashboard user commands, one per command of the table: `handle_X` for the
// command X, defined in X.cpp of this folder, taking its row's parameters in the row's order
// (src/commands/command.h tells how they are typed). The commands that call the dashboard through
// the holder run the engine of command_frame.h with their row of rows.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/url.h"
#include "src/commands/command.h"
#include "src/commands/create_feedback_entry.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/dashboard_commands/request_forms.h"
#include "src/db/database_state.h"
#include "src/extensions/extension_manager.h"

namespace qel::dashboard_commands {

using app::DashboardClientHolderState;
using commands::Call;
using commands::CommandResult;
using commands::Json;
using OptionalText = std::optional<std::string>;

// The connection and the sign-in.
CommandResult handle_init_client(const Call& call, DashboardClientHolderState& holder, url::Url dashboard_url);
CommandResult handle_test_dashboard_online(DashboardClientHolderState& holder);
CommandResult handle_login(DashboardClientHolderState& holder, qel_dashboard::LoginObj login_obj);
CommandResult handle_jwt_check(const Call& call, std::string username, std::string password, url::Url dashboard_url,
                               std::string token);
// The body of jwt_check; `local_dashboard` is the local dashboard's address, which
// "local-dashboard://default" stands for (none before it has one).
CommandResult check_jwt(const std::optional<std::string>& local_dashboard, std::string username, std::string password,
                        url::Url dashboard_url, std::string token);

// The account.
CommandResult handle_register(DashboardClientHolderState& holder, qel_dashboard::RegisterUserObj register_obj);
CommandResult handle_get_user_info(DashboardClientHolderState& holder, std::string token);
CommandResult handle_delete_user(DashboardClientHolderState& holder, std::string token);
CommandResult handle_change_password(DashboardClientHolderState& holder, std::string token,
                                     std::string current_password, std::string new_password);
CommandResult handle_forgot_password(std::string email, DashboardClientHolderState& holder);
CommandResult handle_resend_activation_email(DashboardClientHolderState& holder, std::string token);
CommandResult handle_search_user(DashboardClientHolderState& holder, std::string token, OptionalText username);

// Invitations, workspaces and groups.
CommandResult handle_accept_invite(DashboardClientHolderState& holder, std::string token, std::string invite_id);
CommandResult handle_reject_invite(DashboardClientHolderState& holder, std::string token, std::string invite_id);
CommandResult handle_leave_workspace(DashboardClientHolderState& holder, std::string token, std::string workspace_id);
CommandResult handle_add_group(DashboardClientHolderState& holder, std::string token, std::string name,
                               std::string workspace_id);

// Workspace files and artifacts.
CommandResult handle_list_workspace_files(DashboardClientHolderState& holder, std::string token,
                                          std::string workspace_id, OptionalText parent_id, OptionalText path_prefix,
                                          bool recursive);
CommandResult handle_count_workspace_files(DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, OptionalText parent_id, OptionalText path_prefix,
                                           bool recursive);
CommandResult handle_create_workspace_file_download_link(DashboardClientHolderState& holder, std::string token,
                                                         std::string workspace_id, std::string file_id);
CommandResult handle_move_workspace_file(DashboardClientHolderState& holder, std::string token,
                                         std::string workspace_id, std::string file_id, OptionalText new_parent_id);
CommandResult handle_delete_workspace_file(DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, std::string file_id,
                                           std::optional<bool> recursive);
CommandResult handle_create_workspace_folder(DashboardClientHolderState& holder, std::string token,
                                             std::string workspace_id, OptionalText parent_id, std::string name,
                                             OptionalText visibility);
CommandResult handle_rename_workspace_file(DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, std::string file_id, std::string new_name);
CommandResult handle_update_workspace_file_permissions(DashboardClientHolderState& holder, std::string token,
                                                       std::string workspace_id, std::string file_id,
                                                       uint32_t permissions);
CommandResult handle_create_artifact_download_link(DashboardClientHolderState& holder, std::string token,
                                                   std::string artifact_id);
CommandResult handle_read_file_bytes(const shell::AppHandle& app, commands::PathText file_path);

// Uploads of a local file, on the transfer of upload_transfer.h.
CommandResult handle_upload_file_from_path(DashboardClientHolderState& holder, commands::PathText file_path,
                                           std::string filename, std::string workspace_id, OptionalText group_id,
                                           std::string token, const commands::Window& window, std::string event_tag);
CommandResult handle_upload_workspace_file_from_path(DashboardClientHolderState& holder, commands::PathText file_path,
                                                     std::string filename, std::string workspace_id,
                                                     OptionalText parent_id, OptionalText visibility, std::string token,
                                                     const commands::Window& window, std::string event_tag);
CommandResult handle_replace_workspace_file_from_path(DashboardClientHolderState& holder, commands::PathText file_path,
                                                      std::string filename, std::string workspace_id,
                                                      std::string file_id, std::string token,
                                                      const commands::Window& window, std::string event_tag);

// The dashboard's resources, and their synchronisation (sync_commands.h).
CommandResult handle_get_and_sync_dashboard(const Call& call, DashboardClientHolderState& holder,
                                            app::DatabaseState& database, app::ExtensionManagerState& manager,
                                            OptionalText token);
CommandResult handle_get_available_resources(const Call& call, DashboardClientHolderState& holder,
                                             app::DatabaseState& database, app::ExtensionManagerState& manager,
                                             OptionalText token);

// Feedback.
CommandResult handle_create_feedback_entry(commands::create_feedback_entry::SimpleFeedbackEntry entry,
                                           DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, OptionalText group_id);
CommandResult handle_get_dashboard_feedback(DashboardClientHolderState& holder, std::string token,
                                            std::string workspace_id);
CommandResult handle_delete_dashboard_feedback(DashboardClientHolderState& holder, std::string token,
                                               std::string workspace_id, std::string feedback_id);
CommandResult handle_export_feedback_json(DashboardClientHolderState& holder, std::string token,
                                          std::string workspace_id, commands::PathText output_path);

}  // namespace qel::dashboard_commands
