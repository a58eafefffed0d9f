/*
 * Answers with the stored logins as secrets_with_blanked_passwords returns them, written to JSON
 * text here; its failure value is passed on unchanged.
 */
#include "src/commands/dashboard_logins.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_get_secrets_with_blanked_passwords(DatabaseState& database) {
  auto secrets = dashboard_logins::secrets_with_blanked_passwords(database);
  if (!secrets.ok()) return reject(std::move(secrets).error());
  return shell::WrittenJson(app::secrets_manager::serialize_json(*secrets));
}

}  // namespace qel::commands
