// The handlers of the dashboard administration commands, one per command of the table: `handle_X`
// for the command X, defined in X.cpp of this folder, taking its row's parameters in the row's
// order. Each runs the dashboard command engine (src/dashboard_commands/command_frame.h) with its
// row of src/dashboard_commands/rows.h; the request objects that several commands share are built
// by the functions below (request_objects.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qel-objects/src/model.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/commands/command.h"
#include "src/dashboard_admin_commands/add_extension.h"
#include "src/dashboard_admin_commands/artifact_endpoint_payloads.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/dashboard_commands/command_frame.h"
#include "src/dashboard_commands/request_forms.h"

namespace qel::dashboard_admin_commands {

using app::DashboardClientHolderState;
using commands::CommandResult;
using commands::Json;
using commands::reject;
using namespace dashboard_commands;

// ---------------------------------------------------------------------------------------------
// Request objects and answers that several commands share.

// {"status": "ok"}: nothing of the reply is passed on.
Json plain_ok();
// A tool, server or agent as the add and update commands send it: both timestamps 0.
qel_dashboard::ToolObject tool_object(std::string name, std::string description, std::string tool_type,
                                      std::string config_json);
qel_dashboard::ServerObject server_object(std::string name, std::string address, std::string api_key);
qel_dashboard::AgentObject agent_object(std::string name, std::string description, std::string instructions,
                                        uint8_t creativity, std::vector<std::string> tools);
// A shared model: the entry in its compact bytes, the kinds by their names, the extra settings as
// compact JSON text with the keys of every object in byte order ("null" for null).
qel_dashboard::ModelObject model_object(const qel_objects::model::ModelDownloadEntry& entry, std::string name,
                                        const std::vector<qel_objects::model::ModelType>& types,
                                        const Json& extra_config, std::string location, std::string safety_level);
// The compact, key-sorted text of a JSON value.
std::string compact_json_text(const Json& value);
// An extension entry: texts moved as given, artifact id present exactly when given, timestamps 0.
qel_dashboard::ExtensionObject extension_object(add_extension::DashboardExtensionInput input);
// The endpoint requests, every member moved into the field of the same meaning.
qel_dashboard::CreateArtifactEndpointObj endpoint_request(create_artifact_endpoint::CreateArtifactEndpointPayload p);
qel_dashboard::UpdateArtifactEndpointObj endpoint_request(update_artifact_endpoint::UpdateArtifactEndpointPayload p);

// ---------------------------------------------------------------------------------------------
// The commands, by name.
CommandResult handle_add_agent(DashboardClientHolderState& holder, std::string name, std::string description,
                               std::string instructions, uint8_t creativity, std::string workspace_id,
                               std::string token, std::vector<std::string> tools);
CommandResult handle_add_extension(DashboardClientHolderState& holder, std::string workspace_id,
                                   add_extension::DashboardExtensionInput extension, std::string token);
CommandResult handle_add_model(DashboardClientHolderState& holder,
                               qel_objects::model::ModelDownloadEntry download_entry, std::string name,
                               std::string workspace_id, std::vector<std::string> group_ids,
                               std::vector<qel_objects::model::ModelType> model_type, std::string token,
                               Json extra_config, std::string location, std::string safety_level);
CommandResult handle_add_role(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                              std::string name, std::vector<std::string> permissions);
CommandResult handle_add_server(DashboardClientHolderState& holder, std::string name, std::string address,
                                std::string api_key, std::string workspace_id, std::string token);
CommandResult handle_add_tool(DashboardClientHolderState& holder, std::string name, std::string description,
                              std::string tool_type, std::string config_json, std::string workspace_id,
                              std::string token);
CommandResult handle_add_user_to_group(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                       std::string group_id, std::string user_id);
CommandResult handle_assign_role_to_user(DashboardClientHolderState& holder, std::string token,
                                         std::string workspace_id, std::string role_id, std::string user_id);
CommandResult handle_create_artifact_endpoint(DashboardClientHolderState& holder, std::string token,
                                              create_artifact_endpoint::CreateArtifactEndpointPayload payload);
CommandResult handle_create_workspace(DashboardClientHolderState& holder, std::string token, std::string name);
CommandResult handle_delete_agent(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                  std::string agent_id);
CommandResult handle_delete_artifact(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                     std::string artifact_id);
CommandResult handle_delete_artifact_endpoint(DashboardClientHolderState& holder, std::string token,
                                              std::string workspace_id, std::string endpoint_id);
CommandResult handle_delete_extension(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                      std::string dashboard_extension_id);
CommandResult handle_delete_group(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                  std::string group_id);
CommandResult handle_delete_invite(DashboardClientHolderState& holder, std::string token, std::string invite_id);
CommandResult handle_delete_model(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                  std::string model_id);
CommandResult handle_delete_role(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                 std::string role_id);
CommandResult handle_delete_server(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                   std::string server_id);
CommandResult handle_delete_tool(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                 std::string tool_id);
CommandResult handle_delete_workspace(DashboardClientHolderState& holder, std::string token, std::string workspace_id);
CommandResult handle_invite_user(std::string token, DashboardClientHolderState& holder,
                                 qel_dashboard::InviteUserObj invite_obj);
CommandResult handle_link_agent(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                std::string group_id, std::string agent_id);
CommandResult handle_link_extension(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                    std::string group_id, std::string dashboard_extension_id);
CommandResult handle_link_model(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                std::string group_id, std::string model_id);
CommandResult handle_link_tool(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                               std::string group_id, std::string tool_id);
CommandResult handle_link_workspace_folder_to_group(DashboardClientHolderState& holder, std::string token,
                                                    std::string workspace_id, std::string folder_id,
                                                    std::string group_id);
CommandResult handle_list_artifact_endpoints(DashboardClientHolderState& holder, std::string token,
                                             std::string workspace_id);
CommandResult handle_list_artifacts(DashboardClientHolderState& holder, std::string token, std::string workspace_id);
CommandResult handle_remove_role_from_user(DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, std::string role_id, std::string user_id);
CommandResult handle_remove_user_from_group(DashboardClientHolderState& holder, std::string token,
                                            std::string workspace_id, std::string group_id, std::string user_id);
CommandResult handle_remove_user_from_workspace(DashboardClientHolderState& holder, std::string token,
                                                std::string workspace_id, std::string user_id);
CommandResult handle_rename_group(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                  std::string group_id, std::string new_name);
CommandResult handle_rename_workspace(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                      std::string new_name);
CommandResult handle_set_active_artifact_endpoint(DashboardClientHolderState& holder, std::string token,
                                                  std::string workspace_id, std::string endpoint_id);
CommandResult handle_set_group_member_permissions(DashboardClientHolderState& holder, std::string token,
                                                  std::string workspace_id, std::string group_id, std::string user_id,
                                                  std::vector<std::string> permissions);
CommandResult handle_unlink_agent(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                  std::string group_id, std::string agent_id);
CommandResult handle_unlink_extension(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                      std::string group_id, std::string dashboard_extension_id);
CommandResult handle_unlink_model(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                  std::string group_id, std::string model_id);
CommandResult handle_unlink_tool(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                 std::string group_id, std::string tool_id);
CommandResult handle_unlink_workspace_folder_from_group(DashboardClientHolderState& holder, std::string token,
                                                        std::string workspace_id, std::string folder_id,
                                                        std::string group_id);
CommandResult handle_update_agent(DashboardClientHolderState& holder, std::string agent_id, std::string name,
                                  std::string description, std::string instructions, uint8_t creativity,
                                  std::string workspace_id, std::string token, std::vector<std::string> tools);
CommandResult handle_update_artifact_endpoint(DashboardClientHolderState& holder, std::string token,
                                              update_artifact_endpoint::UpdateArtifactEndpointPayload payload);
CommandResult handle_update_extension(DashboardClientHolderState& holder, std::string workspace_id,
                                      std::string dashboard_extension_id,
                                      add_extension::DashboardExtensionInput extension, std::string token);
CommandResult handle_update_group_settings(DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, std::string group_id,
                                           bool allow_local_message_retention_on_removal);
CommandResult handle_update_model(DashboardClientHolderState& holder, std::string model_id,
                                  qel_objects::model::ModelDownloadEntry download_entry, std::string name,
                                  std::string workspace_id, std::vector<qel_objects::model::ModelType> model_type,
                                  std::string token, Json extra_config, std::string location, std::string safety_level);
CommandResult handle_update_role(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                 std::string role_id, std::string name, std::vector<std::string> permissions);
CommandResult handle_update_server(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                   std::string server_id, std::string name, std::string address, std::string api_key);
CommandResult handle_update_tool(DashboardClientHolderState& holder, std::string tool_id, std::string name,
                                 std::string description, std::string tool_type, std::string config_json,
                                 std::string workspace_id, std::string token);

}  // namespace qel::dashboard_admin_commands
