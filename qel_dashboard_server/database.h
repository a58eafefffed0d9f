// The dashboard server's one database handle, the checks made on its folder before it is opened,
// and the opening of the store with the dashboard schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::database {

inline constexpr const char* kNamespace = "dashboard";
inline constexpr const char* kDatabase = "default";

// The schema run at every start: the 18 tables, then every stored group that lacks
// allow_local_message_retention_on_removal gets false, then the indexes of the lookups that
// writes make.
extern const std::string_view kSchema;

// The process-wide handle. Filled once by the server's start, before any call is served.
// A second fill fails with "DATABASE already initialized!" and keeps the first handle.
Status set_database(docdb::Database db);
// The handle, or Internal "database is not initialized" when the start has not filled it.
Result<docdb::Database, RpcStatus> get_database();

// Data of the store engine the dashboard used before (RocksDB): a direct entry of the folder
// named "CURRENT", or beginning with "MANIFEST-", "OPTIONS-" or "LOG", or ending in ".sst".
// A missing folder holds none; a folder that cannot be listed gives the I/O error.
Result<bool> has_legacy_rocksdb_data(const std::filesystem::path& folder);
// Moves the whole folder aside, beside itself under a dated name (files::set_folder_aside, one
// WARN line naming it), when it holds such data; answers whether it did. Nothing is deleted.
Result<bool> remove_legacy_rocksdb_data(const std::filesystem::path& folder);
// Fails with "Old RocksDB dashboard data detected at <folder>. Reset or migrate the local dashboard
// database before starting <engine>." when the folder holds such data.
Status ensure_no_legacy_rocksdb_data(const std::filesystem::path& folder);

// True when a database error text says that table `user` does not exist yet.
bool is_missing_user_table_error(std::string_view text);

// Gives every account stored without `email_normalized` (stores from before the field) its
// address's compared form. Run by open_dashboard_database after the schema.
Status fill_normalized_emails(docdb::Database& db);

// Removes every record of every table of the store (the tables, fields and indexes stay), in one
// transaction, then compacts the store so that no file of it holds what was removed: the store as
// a first start makes it, before the seeding.
Status clear_dashboard_database(docdb::Database& db);

// Clears legacy data from the folder, opens the store there (creating the folder, readable only by
// its owner), selects namespace "dashboard" and database "default" and runs the schema. Errors of
// single schema statements are not examined; a failure of the query as a whole is the answer.
Result<docdb::Database> open_dashboard_database(const std::filesystem::path& folder);

// The store numbered `store` (docdb::Database::ChangeStamp::store) as open_dashboard_database left
// it: what the listing figures are in step with until a write keeps them (none for a store it did
// not open).
std::optional<docdb::Database::ChangeStamp> opened_stamp(uint64_t store);

}  // namespace qel::dashboard_server::database
