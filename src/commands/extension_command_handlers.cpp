/*
 * Answers the extension queries by reading the call's arguments, passing them to the management
 * functions and writing the outcome as a reply. A failed argument or management call rejects with
 * the error's text alone. The handlers keep nothing between calls: those that need the extension
 * manager fetch it from the call's state.
 */
#include "src/commands/extension_command_handlers.h"

#include "src/dispatcher.h"
#include "src/extensions/commands/management.h"

namespace qel::commands {

namespace {

namespace management = extensions::commands::management;
using app::type_bindings::reply_record;

// Errors reach the interface as a plain message.
CommandResult message(const Error& error) { return Err(shell::Reply(json::Value(error.message))); }

app::ExtensionManagerState& manager_of(CommandCall& call) {
  return *call.state<app::ExtensionManagerState>("extension_manager");
}

}  // namespace

CommandResult handle_refresh_extensions(CommandCall& call) {
  if (auto refreshed = management::refresh_installed_extensions(manager_of(call)); !refreshed.ok()) {
    return message(refreshed.error());
  }
  return shell::Reply(json::Value(nullptr));
}

CommandResult handle_list_extensions(CommandCall& call) {
  auto infos = management::list_extension_infos(manager_of(call));
  if (!infos.ok()) return message(infos.error());
  return shell::Reply(reply_record(*infos));
}

// The id is read first, so a call without a usable one is rejected before the manager is fetched.
CommandResult handle_get_extension_info(CommandCall& call) {
  auto id = call.get<std::string>("extension_id");
  if (!id.ok()) return message(id.error());
  auto info = management::get_extension_info(manager_of(call), *id);
  if (!info.ok()) return message(info.error());
  return shell::Reply(reply_record(*info));
}

CommandResult handle_get_extension_base_url(CommandCall& call) {
  auto base_url = management::get_extension_base_url(manager_of(call));
  if (!base_url.ok()) return message(base_url.error());
  return shell::Reply(json::Value(*base_url));
}

// Works on the path alone, without the manager's state. The check's findings are the answer
// itself, so only an unreadable "path" argument rejects the call.
CommandResult handle_validate_extension(CommandCall& call) {
  auto path = call.get<std::string>("path");
  if (!path.ok()) return message(path.error());
  return shell::Reply(reply_record(management::validate_extension_dir(*path)));
}

}  // namespace qel::commands
