// The two commands that fetch the connected dashboard's resources and hand them to the
// synchronisation, with the extension operations and the key store given explicitly (the
// handlers take them from the services registry).
#pragma once

#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/sync_dashboard_extensions.h"

namespace qel::dashboard_commands {

// Answers the new synced state, or the stored one when the dashboard cannot be reached.
CommandResult get_and_sync_dashboard_with(DashboardClientHolderState& holder, app::DatabaseState& database,
                                          app::ExtensionManagerState& manager, OptionalText token,
                                          const get_and_sync_dashboard::SyncServices& services);

// Answers the resources view; a failed synchronisation is only logged.
CommandResult get_available_resources_with(DashboardClientHolderState& holder, app::DatabaseState& database,
                                           app::ExtensionManagerState& manager, OptionalText token,
                                           const get_and_sync_dashboard::SyncServices& services);

}  // namespace qel::dashboard_commands
