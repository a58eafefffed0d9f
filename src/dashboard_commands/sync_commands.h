// The two commands that fetch the connected dashboard's resources and hand them to the
// synchronisation, with the extension operations and the key store given explicitly (the
// handlers take them from the services registry).
#pragma once

#include <optional>
#include <string>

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

// Resolving the id lists of a resources reply makes a copy of the named record for every listed
// id (and of the invited member for every place an invite is shown), so a reply may name a large
// record far more often than its own size could hold. The refusal text when the mappings' records
// and those copies, each counted as the record's own item (qel_dashboard::converted_item_room),
// would pass the decode budget of the reply (16 times its size and 16 MiB, qel_dashboard/codec.h);
// none when they stay within it. The reply's other items were counted while it decoded.
std::optional<std::string> resolution_refusal(const qel_dashboard::GetAvailableResourcesReply& reply);

}  // namespace qel::dashboard_commands
