// The user's dashboard logins, kept on the native side in the one sealed secrets bundle: the
// blanked listing, handing a password back, storing and deleting a login. Every call loads and
// opens the stored bundle afresh; storing and deleting run load, change, seal and write under one
// process-wide lock, so overlapping changes never drop each other.
#pragma once

#include <string>

#include "common/result.h"
#include "common/url.h"
#include "src/secrets_manager/database.h"

namespace qel::commands::dashboard_logins {

using app::DatabaseState;
using app::secrets_manager::DashboardLogin;
using app::secrets_manager::JsonError;
using app::secrets_manager::Secrets;
using app::secrets_manager::StoreOptions;

// Every stored login with its password replaced by the empty text; the load's error value.
Result<Secrets, JsonError> secrets_with_blanked_passwords(DatabaseState& database, const StoreOptions& options = {});

// The password stored under `url`, exactly as stored; {"status":"error","message":"No dashboard
// login found for URL: {url}"} when there is none.
Result<std::string, JsonError> get_password(DatabaseState& database, const url::Url& url,
                                            const StoreOptions& options = {});

// Stores the login under `url`, replacing one stored there before.
Result<void, JsonError> store_dashboard_login(DatabaseState& database, const url::Url& url, DashboardLogin login,
                                              const StoreOptions& options = {});

// Removes the login of `url` (the not-found error when there is none; nothing is written then).
// Removing the last login stores an empty bundle.
Result<void, JsonError> delete_dashboard_login(DatabaseState& database, const url::Url& url,
                                               const StoreOptions& options = {});

}  // namespace qel::commands::dashboard_logins
