// Rows of table `dashboard_synced_state`: read as DashboardSyncedState records, written without an
// absent "id", and the API keys of the stored snapshot sealed under the secrets key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/footprint.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "platform/docdb/value.h"
#include "src/dashboard_commands/get_and_sync_dashboard.h"
#include "src/db/record_field.h"
#include "src/db/record_footprint.h"
#include "src/secrets_manager/secrets.h"

namespace qel::dashboard_commands::get_and_sync_dashboard {

inline constexpr std::string_view kSyncedStateTable = db::kSyncedStateTable;
// The stored synced rows as the order of calls names them: one thing, read and written whole by
// the synchronisation (common/footprint.h).
inline constexpr std::string_view kSyncedStateThing = db::kSyncedStateThing;

// One stored row (its record id arriving as "table:key" text); the reader's text when it does not
// read.
Result<DashboardSyncedState> synced_state_from_row(const docdb::Value& row);

// The stored row of `dashboard_url` (the first when there are several), as stored: its keys still
// sealed. Errors: {"status":"error","message":"Database error: …"} and "Failed to read
// DashboardSyncedState: …". A caller that writes the row anew passes `undecodable`: a row that no
// longer decodes then reads as none stored (src/db/record_field.h) and is described there, so that
// the write replaces it and names what it held; for such a caller only the row's id, address, name
// and installed extensions are read (its snapshot is left unread and empty).
Result<std::optional<DashboardSyncedState>, json::Value> read_synced_state(
    docdb::Database& db, const std::string& dashboard_url,
    std::optional<app::db_utils::UndecodableRecord>* undecodable = nullptr);

// The row's content: its JSON value form, without "id" when it has none.
json::Value stored_content(const DashboardSyncedState& state);

// Every API key of the snapshot (servers' keys, and the keys of models served by an
// OpenAI-compatible server, in the workspaces, groups and id mappings) sealed under `key`; with no
// key they are blanked, so that no key is ever stored in clear.
void seal_api_keys(high_level_objects::GetAvailableResourcesReplyHighLevel& state,
                   const app::secrets_manager::SecretKey* key);
// The API keys as they stand, in the order seal_api_keys visits them, and the same keys put back.
std::vector<std::string> api_keys(high_level_objects::GetAvailableResourcesReplyHighLevel& state);
void restore_api_keys(high_level_objects::GetAvailableResourcesReplyHighLevel& state, std::vector<std::string> keys);
// The reverse: a key that does not open under `key` (or with no key) reads as "".
void open_api_keys(high_level_objects::GetAvailableResourcesReplyHighLevel& state,
                   const app::secrets_manager::SecretKey* key);

}  // namespace qel::dashboard_commands::get_and_sync_dashboard
