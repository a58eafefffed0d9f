#include "src/db/main_database.h"

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/error_shapes.h"
#include "common/files.h"
#include "common/log.h"
#include "platform/runtime/wait.h"
#include "src/db/record_footprint.h"

namespace qel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qel_tarvel::db";

// The file names the earlier engine writes in its folder, matched exactly: its log is "LOG" and its
// older logs "LOG.old.<time>", so a user's "LOGO.png" or "LOGBOOK" is none of them.
bool legacy_name(std::string_view name) {
  return name == "CURRENT" || name.starts_with("MANIFEST-") || name.starts_with("OPTIONS-") || name == "LOG" ||
         name.starts_with("LOG.old.") || name.ends_with(".sst");
}

std::mutex g_global_mu;
std::shared_ptr<DatabaseState> g_global_db;

// Why opening the database of a state failed (for example: another process has the folder open),
// so that commands waiting for that state's database answer it at once instead of timing out.
std::mutex g_failure_mu;
std::weak_ptr<DatabaseState> g_failed_state;
std::string g_failure;

std::optional<std::string> open_failure(const DatabaseState& state) {
  std::lock_guard lock(g_failure_mu);
  auto failed = g_failed_state.lock();
  if (failed.get() != &state) return std::nullopt;
  return g_failure;
}

}  // namespace

// The last two indexes serve the document store's reads by file name (a chat turn with documents
// would otherwise scan every chunk) and the thread list's order; `created_at` names the field in
// its declared spelling, which stored threads do not use. The agent table has no `created_at`
// index: nothing sorts agents by a creation time, which they do not carry (a store made with that
// index keeps it, unused, and opens as before).
const std::string_view kMainSchema = R"(
DEFINE FIELD embedding
    ON TABLE text_embedding_chunk
    TYPE array<float>;
DEFINE INDEX idx_text_embedding_chunk ON text_embedding_chunk FIELDS embedding HNSW DIMENSION 768 DIST COSINE TYPE F32 EFC 150 M 8;
DEFINE TABLE feedback_entry SCHEMALESS;
DEFINE FIELD id ON TABLE feedback_entry TYPE string;
DEFINE INDEX unique_id ON TABLE feedback_entry FIELDS id UNIQUE;
DEFINE TABLE thread SCHEMALESS;
DEFINE FIELD id ON TABLE thread TYPE string;
DEFINE INDEX unique_id ON TABLE thread FIELDS id UNIQUE;
DEFINE INDEX created_at ON TABLE thread FIELDS timestamp_created;
DEFINE INDEX updated_at ON TABLE thread FIELDS timestamp_updated;
DEFINE TABLE agent SCHEMALESS;
DEFINE FIELD id ON TABLE agent TYPE string;
DEFINE INDEX unique_id ON TABLE agent FIELDS id UNIQUE;
DEFINE INDEX updated_at ON TABLE agent FIELDS timestamp_updated;
DEFINE TABLE dashboard_synced_state SCHEMALESS;
DEFINE TABLE extension_storage SCHEMALESS;
DEFINE FIELD extension_id ON TABLE extension_storage TYPE string;
DEFINE FIELD key ON TABLE extension_storage TYPE string;
DEFINE TABLE secrets SCHEMALESS;
DEFINE INDEX file_name ON TABLE text_embedding_chunk FIELDS fileName;
DEFINE INDEX created_at_order ON TABLE thread FIELDS timestampCreated;
)";

Result<bool> has_legacy_rocksdb_data(const fs::path& folder) {
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return false;
  // A start-up ends on these: they name the folder, which may be a file standing in its place.
  fs::directory_iterator it(folder, ec);
  if (ec) return Err("cannot list " + folder.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err("cannot list " + folder.string() + ": " + ec.message());
    std::string name = it->path().filename().string();
    if (legacy_name(name)) return true;
  }
  return false;
}

Status remove_legacy_rocksdb_data(const fs::path& folder) {
  QEL_TRY(bool legacy, has_legacy_rocksdb_data(folder));
  if (!legacy) return Ok();
  // A file of such a name may be a stray one beside the user's data: nothing is deleted, the folder
  // is kept aside whole and the store starts anew.
  auto aside = files::set_folder_aside(
      folder, "it holds files named like those of the earlier RocksDB store; the current storage engine starts anew",
      kTarget);
  if (!aside.ok()) return Err("cannot move " + folder.string() + " aside: " + aside.error().message);
  return Ok();
}

Status ensure_no_legacy_rocksdb_data(const fs::path& folder) {
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return Ok();
  QEL_TRY(bool legacy, has_legacy_rocksdb_data(folder));
  if (legacy) {
    return Err("Old RocksDB data detected at " + folder.string() +
               "; this local database must be reset or migrated before the application starts on its current "
               "storage engine");
  }
  return Ok();
}

Result<docdb::Database> open_main_database(const fs::path& folder) {
  QEL_TRY_VOID(ensure_no_legacy_rocksdb_data(folder));
  QEL_TRY(docdb::Database db, docdb::Database::open(folder));
  db.use(std::string(kMainNamespace), std::string(kMainDatabase));
  QEL_TRY(docdb::Responses answers, db.query(kMainSchema));
  (void)answers;  // definitions that exist already from an earlier start change nothing
  db::watch_main_store(db);
  return db;
}

void init_main_database(const fs::path& folder, const fs::path& vector_model_dir,
                        const std::shared_ptr<DatabaseState>& database,
                        const std::shared_ptr<VectorDbState>& vectors) {
  auto opened = open_main_database(folder);
  if (!opened.ok()) {
    QEL_ERROR(kTarget, "the main database could not be opened: {}", opened.error().message);
    {
      std::lock_guard lock(g_failure_mu);
      g_failed_state = database;
      g_failure = "Local database could not be opened: " + opened.error().message;
    }
    database->settled.send_modify([](uint64_t& n) { ++n; });
    return;
  }
  {
    auto guard = database->write();
    if (!guard.ok()) return;
    **guard = std::move(opened).value();
  }
  database->settled.send_modify([](uint64_t& n) { ++n; });
  if (!set_global_db(database)) {
    QEL_ERROR(kTarget, "the global database reference was set already");
    return;
  }
  {
    auto guard = vectors->write();
    if (!guard.ok()) return;
    **guard = VectorDB{database, vector_model_dir};
  }
  QEL_INFO(kTarget, "Main database ready at {}", folder.string());
}

std::shared_ptr<DatabaseState> global_db() {
  std::lock_guard lock(g_global_mu);
  return g_global_db;
}

bool set_global_db(std::shared_ptr<DatabaseState> state) {
  std::lock_guard lock(g_global_mu);
  if (g_global_db) return false;
  g_global_db = std::move(state);
  return true;
}

namespace db_utils {

nlohmann::json not_ready_error() { return status_object("error", "Local database was not ready in time"); }

Result<docdb::Database, nlohmann::json> wait_for_database(DatabaseState& state, const WaitOptions& options) {
  // Subscribed before the first check: an outcome after it ends the pause that follows.
  auto settled = state.settled.subscribe();
  for (int checks = 0; checks < options.checks; ++checks) {
    {
      auto guard = state.read();
      if (guard.ok() && (*guard)->has_value()) return **(*guard);
    }
    if (auto failure = open_failure(state)) return Err(nlohmann::json{{"status", "error"}, {"message", *failure}});
    (void)settled.changed(rt::Deadline::after(options.interval, *options.clock));
  }
  return Err(not_ready_error());
}

}  // namespace db_utils

}  // namespace qel::app
