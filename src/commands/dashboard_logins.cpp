#include "src/commands/dashboard_logins.h"

#include "common/error_shapes.h"
#include "common/footprint.h"
#include "platform/runtime/lock.h"
#include "src/db/record_footprint.h"

namespace qel::commands::dashboard_logins {

namespace {

// The table of the bundle that holds every login: the calls on one login name that login.
using db::kSecretsTable;

JsonError not_found(const url::Url& url) {
  return status_object("error", "No dashboard login found for URL: " + url.as_str());
}

// Held from the load to the write of every change of the stored logins.
rt::Mutex<>& logins_change_lock() {
  static rt::Mutex<> lock;
  return lock;
}

// Runs `change` on the loaded bundle under the change lock; a change that succeeds is sealed and
// written, created when `create` is set, else only replacing the stored record.
template <class Change>
Result<void, JsonError> change_logins(DatabaseState& database, const StoreOptions& options, bool create,
                                      Change change) {
  auto held = logins_change_lock().lock();
  if (!held.ok()) return Err(status_object("error", held.error().message));
  auto secrets = app::secrets_manager::load_secrets(database, options);
  if (!secrets.ok()) return Err(std::move(secrets).error());
  Result<void, JsonError> changed = change(*secrets);
  if (!changed.ok()) return changed;
  return create ? app::secrets_manager::save_secrets(database, *secrets, options)
                : app::secrets_manager::update_secrets(database, *secrets, options);
}

}  // namespace

Result<Secrets, JsonError> secrets_with_blanked_passwords(DatabaseState& database, const StoreOptions& options) {
  auto secrets = app::secrets_manager::load_secrets(database, options);
  if (!secrets.ok()) return Err(std::move(secrets).error());
  for (auto& [address, login] : secrets->dashboard_logins) login.password.clear();
  return std::move(secrets).value();
}

Result<std::string, JsonError> get_password(DatabaseState& database, const url::Url& url,
                                            const StoreOptions& options) {
  footprint::touch(db::kLoginThing, url.href(), footprint::Access::Read);
  db::NamedByCaller named(kSecretsTable);
  auto secrets = app::secrets_manager::load_secrets(database, options);
  if (!secrets.ok()) return Err(std::move(secrets).error());
  auto it = secrets->dashboard_logins.find(url);
  if (it == secrets->dashboard_logins.end()) return Err(not_found(url));
  return it->second.password;
}

Result<void, JsonError> store_dashboard_login(DatabaseState& database, const url::Url& url, DashboardLogin login,
                                              const StoreOptions& options) {
  footprint::touch(db::kLoginThing, url.href(), footprint::Access::Write);
  db::NamedByCaller named(kSecretsTable);
  return change_logins(database, options, true, [&](Secrets& secrets) -> Result<void, JsonError> {
    secrets.dashboard_logins.insert_or_assign(url, std::move(login));
    return {};
  });
}

Result<void, JsonError> delete_dashboard_login(DatabaseState& database, const url::Url& url,
                                               const StoreOptions& options) {
  footprint::touch(db::kLoginThing, url.href(), footprint::Access::Write);
  db::NamedByCaller named(kSecretsTable);
  return change_logins(database, options, false, [&](Secrets& secrets) -> Result<void, JsonError> {
    if (secrets.dashboard_logins.erase(url) == 0) return Err(not_found(url));
    return {};
  });
}

}  // namespace qel::commands::dashboard_logins
