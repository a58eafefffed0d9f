// The seeding of the local dashboard at every start: wait until it answers, sign in with the
// built-in local account (registering it first when the sign-in fails), make sure the account has
// its workspace "Workspace", and that the workspace has an active artifact endpoint (the local one
// when none is active). Everything goes through the dashboard protocol over loopback, one call
// after another on one connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "qel_dashboard/client.h"
#include "src/secrets_manager/database.h"

namespace qel::app::local_dashboard_server {

inline constexpr std::string_view kLocalUsername = "user";
inline constexpr std::string_view kLocalFullName = "Local User";
inline constexpr std::string_view kLocalEmail = "user@local-dashboard.example";
inline constexpr std::string_view kDefaultWorkspaceName = "Workspace";
inline constexpr std::string_view kAccountPasswordLabel = "local account password";

// The built-in account's password: the hexadecimal HMAC-SHA-256 of kAccountPasswordLabel under the
// 32 bytes of the installation's key file, the same at every start and never a constant.
Result<std::string> local_account_password(const std::filesystem::path& key_file);

// An error that keeps the failed call's status code; `code` is 0 for errors of the seeding itself.
struct SeedError {
  int code = 0;
  std::string message;
};

struct SeedOptions {
  // All probe attempts together stop after this long; a failed attempt is followed by `pause`.
  std::chrono::milliseconds probe_bound{std::chrono::seconds(60)};
  std::chrono::milliseconds pause{100};
  // Named when the store's account no longer accepts the derived password.
  std::filesystem::path key_file{};
};

// Probes `address` until a connection succeeds: "Local dashboard server did not become available
// within timeout" once the bound has passed.
Result<void, SeedError> wait_for_local_dashboard(std::string_view address, const SeedOptions& options = {});

// Login; when it fails (for whatever reason) RegisterUser and Login again. The session token.
Result<std::string, SeedError> ensure_local_account(const qel_dashboard::DashboardClient& client,
                                                    std::string_view password);
// Among the workspaces the account administers: the first named exactly "Workspace", else the first
// with that name in another letter case (the dashboard's name rule); made when there is none.
Result<std::string, SeedError> ensure_default_workspace(const qel_dashboard::DashboardClient& client,
                                                        std::string_view token);
// Nothing when an endpoint of the workspace is active (an administrator's choice stays); else the
// first local endpoint made active, or a new "Local storage" endpoint created active.
Result<void, SeedError> ensure_local_artifact_endpoint(const qel_dashboard::DashboardClient& client,
                                                       std::string_view token, std::string_view workspace_id);

// The wait, then one connection of its own for the three steps. When the account exists but refuses
// the password, the error names the key file it was derived from. The workspace and endpoint
// steps end nothing: their failure (a name, membership or endpoint changed in the dashboard) is
// logged and the seeding succeeds.
Result<void, SeedError> wait_and_seed_local_dashboard(std::string_view address, std::string_view password,
                                                      const SeedOptions& options = {});

// Stores the built-in account as the login of "local-dashboard://default" in the secrets bundle when
// that address has none, so that the interface signs in as with any dashboard. An existing login
// is left as it is.
Status remember_local_login(DatabaseState& database, std::string_view password,
                            const secrets_manager::StoreOptions& options = {});

}  // namespace qel::app::local_dashboard_server
