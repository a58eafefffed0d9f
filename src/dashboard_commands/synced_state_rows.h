// Rows of table `dashboard_synced_state` read as DashboardSyncedState records.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/docdb/value.h"
#include "src/dashboard_commands/get_and_sync_dashboard.h"

namespace qel::dashboard_commands::get_and_sync_dashboard {

inline constexpr std::string_view kSyncedStateTable = "dashboard_synced_state";

// One stored row (its record id arriving as "table:key" text); the reader's text when it does not
// read.
Result<DashboardSyncedState> synced_state_from_row(const docdb::Value& row);

}  // namespace qel::dashboard_commands::get_and_sync_dashboard
