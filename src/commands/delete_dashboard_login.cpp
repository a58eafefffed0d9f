/*
 * Hands the URL to the locked bundle change and answers JSON null, or rejects with its error
 * value.
 */
#include "src/commands/dashboard_logins.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_delete_dashboard_login(url::Url url, DatabaseState& database) {
  auto deleted = dashboard_logins::delete_dashboard_login(database, url);
  if (!deleted.ok()) return reject(std::move(deleted).error());
  return Json();
}

}  // namespace qel::commands
