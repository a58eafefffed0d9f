// The main database: the earlier storage engine's leftovers, opening with the schema, publishing
// the handle and the document store, and the readiness wait of commands that need the database.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "platform/runtime/wait.h"
#include "src/db/database_state.h"
#include "src/db/vector_db/vector_db_state.h"

namespace qel::app {

// Whether a folder holds data of the earlier RocksDB store: an entry directly inside it named
// "CURRENT", or beginning with "MANIFEST-", "OPTIONS-" or "LOG", or ending in ".sst". A folder
// whose metadata cannot be read holds none; a folder that cannot be listed is an error.
Result<bool> has_legacy_rocksdb_data(const std::filesystem::path& folder);
// Moves the folder aside whole, beside itself under a dated name (files::set_folder_aside, one WARN
// line naming it), when it holds such data: nothing in it is deleted.
Status remove_legacy_rocksdb_data(const std::filesystem::path& folder);
// Fails when the folder still holds such data.
Status ensure_no_legacy_rocksdb_data(const std::filesystem::path& folder);

inline constexpr std::string_view kMainNamespace = "qel_tarvel_local";
inline constexpr std::string_view kMainDatabase = "default";
// The schema request sent on every start, as one text.
extern const std::string_view kMainSchema;

// Opens the store in `folder`, selects the namespace and database and sends the schema. Only a
// failure of the schema request as a whole counts; its per-statement answers are not examined.
Result<docdb::Database> open_main_database(const std::filesystem::path& folder);

// The start-up task that opens the main database: opens it, publishes the handle, sets the global
// reference to the database state, then makes and publishes the document store. A failure ends the
// task (logged, and kept for wait_for_database); nothing that was not published is published.
void init_main_database(const std::filesystem::path& folder, const std::filesystem::path& vector_model_dir,
                        const std::shared_ptr<DatabaseState>& database, const std::shared_ptr<VectorDbState>& vectors);

// The process-wide second reference to the database state, for code that has no access to the
// shell's states. Set once by init_main_database; empty until then.
std::shared_ptr<DatabaseState> global_db();
// False when it was set already.
bool set_global_db(std::shared_ptr<DatabaseState> state);

namespace db_utils {

struct WaitOptions {
  int checks = 100;
  std::chrono::milliseconds interval{50};
  const rt::Clock* clock = &rt::system_clock();
};

// {"status":"error","message":"Local database was not ready in time"}
nlohmann::json not_ready_error();

// A copy of the published handle, checking at once and then every `interval`, at most `checks`
// times (the last check is followed by one more pause); else the not-ready error value. A pause
// ends early when init_main_database publishes the handle or gives up (DatabaseState::settled),
// so the handle is answered as soon as it is there. When
// init_main_database failed for this state, its reason at once instead:
// {"status":"error","message":"Local database could not be opened: <reason>"} (for example "The
// database folder F is already in use by another process"). The read lock is held only while a
// check copies the handle.
Result<docdb::Database, nlohmann::json> wait_for_database(DatabaseState& state, const WaitOptions& options = {});

}  // namespace db_utils

}  // namespace qel::app
