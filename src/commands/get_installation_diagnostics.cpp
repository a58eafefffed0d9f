/*
 * Answers with the package version and a reporting flag that is set to true; the installation id
 * stays unset and so counts as absent.
 */
#include "src/commands/get_installation_diagnostics.h"

#include "platform/shell/shell.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_get_installation_diagnostics(const shell::AppHandle& app) {
  get_installation_diagnostics::InstallationDiagnostics info;
  info.version = app->context().package.version.to_string();
  info.debug_reporting_enabled = true;
  return reply_record(info);
}

}  // namespace qel::commands
