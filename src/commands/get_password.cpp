#include "platform/shell/access.h"
#include "src/commands/dashboard_logins.h"
#include "src/commands/handlers.h"

namespace qel::commands {

// A stored password goes only to the application's own page: a call marked with another origin
// (an extension's or a remote page) gets the shell's refusal.
CommandResult handle_get_password(Call& call, url::Url url, DatabaseState& database) {
  if (!call.invocation().origin.local) return reject(Json(shell::not_allowed_text(call.name())));
  auto password = dashboard_logins::get_password(database, url);
  if (!password.ok()) return reject(std::move(password).error());
  return Json(std::move(password).value());
}

}  // namespace qel::commands
