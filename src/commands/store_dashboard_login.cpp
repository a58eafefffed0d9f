/*
 * Hands the login over to the dashboard login store under the given URL and answers an empty JSON
 * value, or rejects with the store's error.
 */
#include "src/commands/dashboard_logins.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_store_dashboard_login(url::Url url, app::secrets_manager::DashboardLogin login,
                                           DatabaseState& database) {
  auto stored = dashboard_logins::store_dashboard_login(database, url, std::move(login));
  if (!stored.ok()) return reject(std::move(stored).error());
  return Json();
}

}  // namespace qel::commands
