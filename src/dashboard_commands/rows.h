// The rows of the dashboard commands that call the connected dashboard through the holder: one
// row per command, sorted by name, with what the engine of command_frame.h needs to know of it.
// The command's arguments (their keys, kinds and order) are its row in the command table.
//
// Defaults: a no-client object, the `token` argument attached once a client is found, the failure
// as {"message": status text, "status": code}, the write side of the lock held until the value is
// built, no bound of the command's own on the call.
#pragma once

#include <chrono>
#include <string_view>

#include "src/dashboard_commands/command_frame.h"

namespace qel::dashboard_commands {

namespace row_parts {
using enum NoClientForm;
using enum TokenMode;
using enum TokenOrder;
using enum FailureShape;
using enum FailureDetail;
using enum LockSide;
// The code a row answers with when the holder has no connected client. Rows name the constant
// instead of repeating the text, so changing the text here changes the code of every row that
// names it. Each row that sets TokenFirst uses this code, except count_workspace_files, which is
// Bare and names no code. The reverse does not hold: list_artifacts and rename_group use this code
// and keep the default token order. The rows with the ErrorObject failure shape, such as
// resend_activation_email, use it too. A new row therefore has to set code, order and failure
// shape separately, as none of them implies another.
inline constexpr std::string_view kClientNotDefined = "client_not_defined";
// A second code for the same condition, and a different string to whoever compares it, so the two
// cannot be merged or swapped without changing what commands answer. The command's verb does not
// tell which one applies: delete_agent uses this code and delete_role uses client_not_defined,
// update_agent uses this one and update_model the other, remove_user_from_group this one and
// remove_role_from_user the other. Read the row itself before relying on a code. It does not
// settle the failure shape either: delete_agent sets Text with a prefix, while update_agent keeps
// the default shape and sets a failure_code.
inline constexpr std::string_view kGetClientNotDefined = "get_client_not_defined";
// Used by login and register alone, the two rows whose token mode is Fixed: they carry the literal
// words "token" and "register" in fixed_token in place of a caller's token. Having no token from
// the caller is not what selects this code, since forgot_password and test_dashboard_online have
// token mode None and answer get_client_not_defined. Similar wording elsewhere is unrelated to
// this constant: create_feedback_entry and rename_workspace set a no_client_message that speaks of
// an uninitialized client, and that is message text, while rename_workspace still has the code
// client_not_defined.
inline constexpr std::string_view kClientNotInitialized = "client_not_initialized";
}  // namespace row_parts

// clang-format off
inline constexpr DashboardRow kDashboardRows[] = {
    {.command = "accept_invite", .no_client_code = row_parts::kGetClientNotDefined,
     .failure = row_parts::Text},
    {.command = "add_agent", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure_code = "add_agent_error"},
    {.command = "add_extension", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure_code = "add_extension_error"},
    {.command = "add_group", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure = row_parts::Text},
    {.command = "add_model", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure_code = "add_model_error"},
    {.command = "add_role", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure_code = "error", .failure_prefix = "Add role error: "},
    {.command = "add_server", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure_code = "add_server_error"},
    {.command = "add_tool", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure_code = "add_tool_error"},
    {.command = "add_user_to_group", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure_code = "error", .failure_prefix = "Add user to group error: "},
    {.command = "assign_role_to_user", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure_code = "error", .failure_prefix = "Assign role error: "},
    {.command = "change_password", .no_client_code = row_parts::kGetClientNotDefined,
     .failure = row_parts::Text},
    {.command = "count_workspace_files", .no_client = row_parts::Bare, .order = row_parts::TokenFirst,
     .failure = row_parts::Text},
    {.command = "create_artifact_download_link", .no_client_code = row_parts::kClientNotDefined,
     .failure_code = "create_artifact_download_link_error"},
    {.command = "create_artifact_endpoint", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "create_artifact_endpoint_error"},
    {.command = "create_feedback_entry", .no_client = row_parts::Bare,
     .no_client_message = "Dashboard client not initialized", .failure = row_parts::Text,
     .failure_prefix = "Failed to send feedback to dashboard: ", .lock = row_parts::Shared},
    {.command = "create_workspace", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure = row_parts::Text},
    {.command = "create_workspace_file_download_link", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "create_workspace_file_download_link_error"},
    {.command = "create_workspace_folder", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "create_workspace_folder_error"},
    {.command = "delete_agent", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Delete agent error: "},
    {.command = "delete_artifact", .no_client_code = row_parts::kClientNotDefined,
     .failure_code = "delete_artifact_error"},
    {.command = "delete_artifact_endpoint", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "delete_artifact_endpoint_error"},
    {.command = "delete_dashboard_feedback", .no_client_code = row_parts::kClientNotDefined,
     .failure = row_parts::ErrorObject, .failure_code = "grpc_error"},
    {.command = "delete_extension", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Delete extension error: "},
    {.command = "delete_group", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Delete group error: "},
    {.command = "delete_invite", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Delete invite error: "},
    {.command = "delete_model", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Delete model error: "},
    {.command = "delete_role", .no_client_code = row_parts::kClientNotDefined, .order = row_parts::TokenFirst,
     .failure_code = "error", .failure_prefix = "Delete role error: "},
    {.command = "delete_server", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Delete server error: "},
    {.command = "delete_tool", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Delete tool error: "},
    {.command = "delete_user", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text},
    {.command = "delete_workspace", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Delete workspace error: "},
    {.command = "delete_workspace_file", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "delete_workspace_file_error"},
    {.command = "export_feedback_json", .no_client_code = row_parts::kClientNotDefined,
     .failure = row_parts::ErrorObject, .failure_code = "grpc_error"},
    {.command = "forgot_password", .no_client_code = row_parts::kGetClientNotDefined, .token = row_parts::None,
     .detail = row_parts::Message, .failure_code = "forgot_password_error"},
    {.command = "get_dashboard_feedback", .no_client_code = row_parts::kClientNotDefined,
     .failure = row_parts::ErrorObject, .failure_code = "grpc_error"},
    {.command = "get_user_info", .no_client_code = row_parts::kClientNotDefined,
     .failure = row_parts::ErrorObject, .detail = row_parts::Message, .failure_code = "get_user_info_error"},
    {.command = "invite_user", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Invite error: "},
    {.command = "leave_workspace", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text},
    {.command = "link_agent", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Link agent error: "},
    {.command = "link_extension", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Link extension error: "},
    {.command = "link_model", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Link model error: "},
    {.command = "link_tool", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Link tool error: "},
    {.command = "link_workspace_folder_to_group", .no_client_code = row_parts::kClientNotDefined,
     .failure_code = "link_workspace_folder_to_group_error"},
    {.command = "list_artifact_endpoints", .no_client_code = row_parts::kClientNotDefined,
     .failure_code = "list_artifact_endpoints_error"},
    {.command = "list_artifacts", .no_client_code = row_parts::kClientNotDefined,
     .failure_code = "list_artifacts_error"},
    {.command = "list_workspace_files", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "list_workspace_files_error"},
    {.command = "login", .no_client_code = row_parts::kClientNotInitialized, .token = row_parts::Fixed,
     .fixed_token = "token", .detail = row_parts::Message, .failure_code = "login_error"},
    {.command = "move_workspace_file", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "move_workspace_file_error"},
    {.command = "register", .no_client_code = row_parts::kClientNotInitialized, .token = row_parts::Fixed,
     .fixed_token = "register", .failure = row_parts::MessageObject, .detail = row_parts::Message},
    {.command = "reject_invite", .no_client_code = row_parts::kGetClientNotDefined,
     .failure = row_parts::Text},
    {.command = "remove_role_from_user", .no_client_code = row_parts::kClientNotDefined, .failure_code = "error",
     .failure_prefix = "Remove role error: "},
    {.command = "remove_user_from_group", .no_client_code = row_parts::kGetClientNotDefined, .failure_code = "error",
     .failure_prefix = "Remove user from group error: "},
    {.command = "remove_user_from_workspace", .no_client_code = row_parts::kGetClientNotDefined,
     .failure_code = "error", .failure_prefix = "Remove user from workspace error: "},
    {.command = "rename_group", .no_client_code = row_parts::kClientNotDefined, .failure_code = "rename_group_error"},
    {.command = "rename_workspace", .no_client_code = row_parts::kClientNotDefined,
     .no_client_message = "Client not yet initialized", .failure_code = "rename_workspace_error"},
    {.command = "rename_workspace_file", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "rename_workspace_file_error"},
    {.command = "resend_activation_email", .no_client_code = row_parts::kClientNotDefined,
     .failure = row_parts::ErrorObject, .detail = row_parts::Message, .failure_code = "resend_activation_email_error"},
    {.command = "set_active_artifact_endpoint", .no_client_code = row_parts::kClientNotDefined,
     .failure_code = "set_active_artifact_endpoint_error"},
    {.command = "set_group_member_permissions", .no_client_code = row_parts::kClientNotDefined,
     .failure_code = "error", .failure_prefix = "Set group member permissions error: "},
    {.command = "test_dashboard_online", .no_client_code = row_parts::kGetClientNotDefined,
     .token = row_parts::None, .failure = row_parts::Own, .call_limit = std::chrono::seconds(5)},
    {.command = "unlink_agent", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Unlink agent error: "},
    {.command = "unlink_extension", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Unlink extension error: "},
    {.command = "unlink_model", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Unlink model error: "},
    {.command = "unlink_tool", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Unlink tool error: "},
    {.command = "unlink_workspace_folder_from_group", .no_client_code = row_parts::kClientNotDefined,
     .failure_code = "unlink_workspace_folder_from_group_error"},
    {.command = "update_agent", .no_client_code = row_parts::kGetClientNotDefined,
     .failure_code = "update_agent_error"},
    {.command = "update_artifact_endpoint", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "update_artifact_endpoint_error"},
    {.command = "update_extension", .no_client_code = row_parts::kGetClientNotDefined,
     .failure_code = "update_extension_error"},
    {.command = "update_group_settings", .no_client_code = row_parts::kClientNotDefined,
     .failure_code = "update_group_settings_error"},
    {.command = "update_model", .no_client_code = row_parts::kClientNotDefined, .failure_code = "update_model_error"},
    {.command = "update_role", .no_client_code = row_parts::kClientNotDefined, .failure_code = "error",
     .failure_prefix = "Update role error: "},
    {.command = "update_server", .no_client_code = row_parts::kGetClientNotDefined, .failure = row_parts::Text,
     .failure_prefix = "Update server error: "},
    {.command = "update_tool", .no_client_code = row_parts::kGetClientNotDefined,
     .failure_code = "update_tool_error"},
    {.command = "update_workspace_file_permissions", .no_client_code = row_parts::kClientNotDefined,
     .order = row_parts::TokenFirst, .failure_code = "update_workspace_file_permissions_error"},
};
// clang-format on

// The row of `command`; a name without a row does not compile.
consteval const DashboardRow& row_of(std::string_view command) {
  // The scan runs while compiling, because a consteval function leaves no call behind, so the
  // length of the table costs nothing at run time. It goes from the front and does not rely on the
  // rows being sorted; the order by name serves readers. The first match wins, so a second row
  // with the same command would compile and never be found: keep names unique. For
  // "resend_activation_email" the loop passes the rows before it and stops at the one with
  // ErrorObject, Message and the failure code "resend_activation_email_error"; that row is what
  // the handler gives to run_row.
  for (const auto& row : kDashboardRows) {
    // The whole name must match, case included: "delete_artifact" does not match the row
    // "delete_artifact_endpoint", nor the other way round, so commands that share a beginning are
    // told apart wherever they stand in the table. The loop variable has to stay a reference. What
    // is returned then refers to the element of kDashboardRows itself, which lives as long as the
    // program, so a handler may keep using the row through its whole call. With a plain `auto` the
    // function would return a reference to a loop copy that is already gone.
    if (row.command == command) return row;
  }
  // Reached only when no row matched. An exception that leaves a constant evaluation makes the
  // expression invalid, so this line turns a wrong name into a compile error at the call and
  // nothing is ever thrown at run time. For example row_of("resend_activation_mail") compares
  // unequal to every row, arrives here and stops the build. The same happens for "search_user",
  // which has no row; its handler makes no dashboard call and does not ask for one. The argument
  // must itself be known while compiling, so a command name that arrives at run time cannot be
  // looked up this way.
  throw "no dashboard row for this command";
}

}  // namespace qel::dashboard_commands
