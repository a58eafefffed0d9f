/*
 * Reads an extension entry from a command's arguments and, in a separate handler, turns such an
 * entry into a request that run_row sends to the dashboard.
 */
#include "src/dashboard_admin_commands/add_extension.h"

#include "platform/shell/args.h"
#include "src/dashboard_admin_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands::add_extension {

// The conversion from JSON is left to the codec, which follows the record declared with the
// struct, so a new field needs adding there and not here.
Result<DashboardExtensionInput> dashboard_extension_input_from_invoke(const shell::Invocation& inv,
                                                                      std::string_view key) {
  return shell::arg_with<DashboardExtensionInput>(
      inv, key, [](const shell::Json& v) { return codec::from_value<DashboardExtensionInput>(v); });
}

}  // namespace qel::dashboard_admin_commands::add_extension

namespace qel::dashboard_admin_commands {

// Takes the entry by value so that it can be moved into extension_object; it must not be read
// after that.
CommandResult handle_add_extension(DashboardClientHolderState& holder, std::string workspace_id,
                                   add_extension::DashboardExtensionInput extension, std::string token) {
  qel_dashboard::AddExtensionObj message;
  message.set_workspace_id(std::move(workspace_id));
  *message.mutable_extension() = extension_object(std::move(extension));
  return run_row<rpc::AddExtension>(row_of("add_extension"), holder, token, std::move(message),
                                    [](qel_dashboard::ObjectAddedReply reply) -> CommandResult {
                                      return Json{{"createdId", reply.created_id()}, {"status", "ok"}};
                                    });
}

}  // namespace qel::dashboard_admin_commands
