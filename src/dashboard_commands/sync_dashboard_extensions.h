// The synchronisation after a dashboard's resources were fetched: the extensions installed
// automatically from the dashboard are brought into line with what the user may use, and the
// dashboard's row of `dashboard_synced_state` (its offline copy) is replaced in one transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/dashboard_commands/get_and_sync_dashboard.h"
#include "src/db/database_state.h"
#include "src/extensions/commands/dashboard_sync_actions.h"
#include "src/secrets_manager/database.h"

namespace qel::dashboard_commands::get_and_sync_dashboard {

inline constexpr std::string_view kSyncLogTarget = "extensions::dashboard_sync";

struct SyncServices {
  const extensions::commands::DashboardSyncActions& actions;
  // The secrets key that seals the snapshot's API keys, and the database wait.
  app::secrets_manager::StoreOptions store = {};
};

// The new list of automatically installed extensions: recorded entries whose access is gone are
// uninstalled (kept while the uninstall leaves the extension installed), accessible offers marked
// for automatic installation and not installed yet are installed. Installs happen only when
// `auto_install` is true; otherwise each would-be install is logged and skipped. Cannot fail; the
// ids installed by this run are added to `installed_now`.
std::vector<AutoInstalledDashboardExtension> sync_extension_list(
    const high_level_objects::GetAvailableResourcesReplyHighLevel& resources,
    const std::vector<AutoInstalledDashboardExtension>& recorded, app::ExtensionManagerState& manager,
    const extensions::commands::DashboardSyncActions& actions, bool auto_install,
    std::vector<std::string>* installed_now = nullptr);

// Reads the stored row, synchronises the extensions (installing only for a dashboard reached over
// TLS or on loopback), and replaces the row with the new one, whose API keys are stored sealed.
// Answers the new row (no id; keys in clear) or {"status":"error","message":…}; the database
// wait's own error passes unchanged. When the save fails, the extensions installed by this run are
// uninstalled again.
Result<DashboardSyncedState, json::Value> sync_dashboard_extensions(
    std::string dashboard_url, high_level_objects::GetAvailableResourcesReplyHighLevel resources,
    std::optional<std::string> dashboard_name, app::DatabaseState& database, app::ExtensionManagerState& manager,
    const SyncServices& services);

// The stored row of `dashboard_url` with its API keys opened (keys that do not open read as "");
// none when there is none.
Result<std::optional<DashboardSyncedState>, json::Value> stored_synced_state(
    app::DatabaseState& database, const std::string& dashboard_url,
    const app::secrets_manager::StoreOptions& store = {});

}  // namespace qel::dashboard_commands::get_and_sync_dashboard
