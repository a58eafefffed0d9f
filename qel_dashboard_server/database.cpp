#include "qel_dashboard_server/database.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/files.h"
#include "common/log.h"
#include "qel_dashboard_server/routes/lists.h"

namespace qel::dashboard_server::database {
namespace fs = std::filesystem;

const std::string_view kSchema =
    "\n"
    "DEFINE TABLE user SCHEMALESS;\n"
    "DEFINE TABLE workspace SCHEMALESS;\n"
    "DEFINE TABLE group SCHEMALESS;\n"
    "DEFINE TABLE role SCHEMALESS;\n"
    "DEFINE TABLE model SCHEMALESS;\n"
    "DEFINE TABLE agent SCHEMALESS;\n"
    "DEFINE TABLE tool SCHEMALESS;\n"
    "DEFINE TABLE extension SCHEMALESS;\n"
    "DEFINE TABLE server SCHEMALESS;\n"
    "DEFINE TABLE pending_invite SCHEMALESS;\n"
    "DEFINE TABLE activation_token SCHEMALESS;\n"
    "DEFINE TABLE password_reset SCHEMALESS;\n"
    "DEFINE TABLE artifact SCHEMALESS;\n"
    "DEFINE TABLE artifact_endpoint SCHEMALESS;\n"
    "DEFINE TABLE feedback_entry SCHEMALESS;\n"
    "DEFINE TABLE workspace_file SCHEMALESS;\n"
    "DEFINE TABLE workspace_folder_group_link SCHEMALESS;\n"
    "DEFINE TABLE workspace_filesystem_sandbox_grant SCHEMALESS;\n"
    // The sizes of the listings without paging, kept with the writes that change them
    // (routes/listing_budget.h): a workspace's, a group's or an account's figures are found by it.
    "DEFINE TABLE listing_size SCHEMALESS;\n"
    "DEFINE INDEX listing_size_ws ON TABLE listing_size FIELDS ws;\n"
    "DEFINE INDEX listing_size_user ON TABLE listing_size FIELDS user;\n"
    "DEFINE INDEX listing_size_kind ON TABLE listing_size FIELDS kind;\n"
    // The lists of workspaces, groups and roles are kept as rows of their own, so that a write
    // that adds, removes or tests one element costs the same however long the list is. A store
    // written before these definitions has its lists moved into rows when it is opened.
    "DEFINE FIELD models ON TABLE workspace TYPE array AS ROWS;\n"
    "DEFINE FIELD agents ON TABLE workspace TYPE array AS ROWS;\n"
    "DEFINE FIELD tools ON TABLE workspace TYPE array AS ROWS;\n"
    "DEFINE FIELD extensions ON TABLE workspace TYPE array AS ROWS;\n"
    "DEFINE FIELD servers ON TABLE workspace TYPE array AS ROWS;\n"
    "DEFINE FIELD members ON TABLE workspace TYPE array AS ROWS;\n"
    "DEFINE FIELD models ON TABLE group TYPE array AS ROWS;\n"
    "DEFINE FIELD agents ON TABLE group TYPE array AS ROWS;\n"
    "DEFINE FIELD tools ON TABLE group TYPE array AS ROWS;\n"
    "DEFINE FIELD extensions ON TABLE group TYPE array AS ROWS;\n"
    "DEFINE FIELD members ON TABLE group TYPE array AS ROWS;\n"
    "DEFINE FIELD member_permissions ON TABLE group TYPE array AS ROWS;\n"
    "DEFINE FIELD permissions ON TABLE role TYPE array AS ROWS;\n"
    "DEFINE FIELD members ON TABLE role TYPE array AS ROWS;\n"
    "UPDATE group SET allow_local_message_retention_on_removal = false\n"
    "WHERE allow_local_message_retention_on_removal = NONE RETURN NONE;\n"
    // What the writes look up, so that a write costs the same however large the store grows: the
    // name and address checks of registration and the lookups of sign-in and password reset, the
    // old unactivated accounts that registration and sign-in remove, an account's activation
    // token, a workspace file by its path, its parent or its content, a folder's group links, an
    // upload by its id, and an extension's grant by its subject and path.
    "DEFINE INDEX user_username ON TABLE user FIELDS username;\n"
    "DEFINE INDEX user_email_normalized ON TABLE user FIELDS email_normalized;\n"
    "DEFINE INDEX user_unactivated ON TABLE user FIELDS is_activated, timestamp_created;\n"
    "DEFINE INDEX activation_token_user ON TABLE activation_token FIELDS user_id;\n"
    "DEFINE INDEX workspace_file_path ON TABLE workspace_file FIELDS workspace_id, path;\n"
    "DEFINE INDEX workspace_file_parent ON TABLE workspace_file FIELDS parent_id;\n"
    "DEFINE INDEX workspace_file_artifact ON TABLE workspace_file FIELDS artifact_id;\n"
    "DEFINE INDEX workspace_folder_group_link_folder ON TABLE workspace_folder_group_link FIELDS folder_id;\n"
    "DEFINE INDEX artifact_upload ON TABLE artifact FIELDS upload_id;\n"
    "DEFINE INDEX workspace_filesystem_sandbox_grant_subject ON TABLE workspace_filesystem_sandbox_grant "
    "FIELDS workspace_id, subject_id, path_prefix;\n"
    // A deleted account's grants, in every workspace.
    "DEFINE INDEX workspace_filesystem_sandbox_grant_subject_id ON TABLE workspace_filesystem_sandbox_grant "
    "FIELDS subject_id;\n"
    // An added extension's package id is looked up among the extensions of that id, and an
    // artifact's deletion looks for an extension that names it; a member's permission check and a
    // workspace's listings read its roles and groups.
    "DEFINE INDEX extension_package ON TABLE extension FIELDS extension_id;\n"
    "DEFINE INDEX extension_artifact ON TABLE extension FIELDS artifact_id;\n"
    "DEFINE INDEX role_workspace ON TABLE role FIELDS workspace_id;\n"
    "DEFINE INDEX group_workspace ON TABLE group FIELDS workspace_id;\n"
    // A workspace's name in lower case, which the store computes on every write of a workspace,
    // so that the name check of a new or renamed workspace reads the caller's workspaces of that
    // name by stepping through the workspaces of that name and the caller's workspaces (the
    // members' index) together. The definition gives it to the workspaces already stored, and at
    // each start to those whose stored lower case no longer matches the name (written by a build
    // that did not keep it, or lower-cased by another Unicode version).
    "DEFINE FIELD name_lowercase ON TABLE workspace VALUE string::lowercase(name);\n"
    "DEFINE INDEX workspace_name_lowercase ON TABLE workspace FIELDS name_lowercase;\n"
    // Stores written before kept an index over the name and the members here, which a rename
    // rewrote for every member; defined over the name alone, it is dropped and made again as a
    // plain index.
    "DEFINE INDEX workspace_name_members ON TABLE workspace FIELDS name_lowercase;\n"
    // A member's entry among a group's member permissions, read, replaced and removed alone.
    "DEFINE INDEX group_member_permissions_user ON TABLE group FIELDS member_permissions.user_id;\n"
    // A member's roles in a workspace (the permission check of every write), the roles of a
    // workspace that give a key, and the groups of a workspace where a member holds permissions:
    // each from one range of an index over the workspace and the list's elements, however many
    // roles the workspace has and however many the member is in elsewhere.
    "DEFINE INDEX role_workspace_members ON TABLE role FIELDS workspace_id, members;\n"
    "DEFINE INDEX role_workspace_permissions ON TABLE role FIELDS workspace_id, permissions;\n"
    "DEFINE INDEX group_workspace_member_permissions ON TABLE group FIELDS workspace_id, member_permissions.user_id;\n"
    // An endpoint's artifacts, looked up before it is changed or deleted.
    "DEFINE INDEX artifact_endpoint ON TABLE artifact FIELDS artifact_endpoint_id;\n"
    // A workspace's endpoints: its endpoint listing, and the local artifacts its deletion removes.
    "DEFINE INDEX artifact_endpoint_workspace ON TABLE artifact_endpoint FIELDS workspace_id;\n"
    // A workspace's feedback by time: the newest first, or those after a page's first time.
    "DEFINE INDEX feedback_entry_workspace_time ON TABLE feedback_entry FIELDS workspace_id, timestamp;\n"
    // The models that name an artifact (as the model or its projector), looked up before the
    // artifact is deleted.
    "DEFINE INDEX model_artifact ON TABLE model FIELDS entry.dashboardArtifact.artifactId;\n"
    "DEFINE INDEX model_projector_artifact ON TABLE model FIELDS entry.dashboardArtifact.mmprojArtifactId;\n"
    "\t";

namespace {

// Written once, never freed: readers may hold the pointer for the rest of the process.
std::atomic<const docdb::Database*> g_database{nullptr};

// Each open store as its open left it (after the schema), by the store's number.
std::mutex g_opened_mu;
std::map<uint64_t, docdb::Database::ChangeStamp>& opened_stamps() {
  static auto* stamps = new std::map<uint64_t, docdb::Database::ChangeStamp>();  // never destroyed
  return *stamps;
}

bool legacy_name(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
  return name == "CURRENT" || starts("MANIFEST-") || starts("OPTIONS-") || starts("LOG") || ends(".sst");
}

constexpr std::string_view kLogTarget = "dashboard_server::database";

Error io_error(const fs::path& path, const std::error_code& ec) {
  return Error(path.string() + ": " + ec.message(), "io");
}

}  // namespace

Status fill_normalized_emails(docdb::Database& db) {
  QEL_TRY(auto answers, db.query("SELECT id, email FROM user WHERE email_normalized = NONE"));
  if (answers.empty() || !answers[0].ok() || !answers[0]->is_array()) return Ok();  // no user table yet
  for (const auto& row : answers[0]->as_array()) {
    const docdb::Value& id = row.get("id");
    const docdb::Value& email = row.get("email");
    if (!id.is_record_id() || !email.is_string()) continue;  // nothing to compare it by
    auto updated = db.query("UPDATE $id SET email_normalized = $email RETURN NONE",
                            {{"id", id}, {"email", docdb::Value(routes::normalize_email(email.as_string()))}});
    if (!updated.ok()) return Err(updated.error());
    if (!updated->empty() && !(*updated)[0].ok()) return Err((*updated)[0].error());
  }
  return Ok();
}

Status set_database(docdb::Database db) {
  auto* fresh = new docdb::Database(std::move(db));
  const docdb::Database* expected = nullptr;
  if (!g_database.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return Err("DATABASE already initialized!");
  }
  return Ok();
}

Result<docdb::Database, RpcStatus> get_database() {
  const docdb::Database* db = g_database.load(std::memory_order_acquire);
  if (!db) return Err(internal_error("database is not initialized"));
  return *db;
}

Result<bool> has_legacy_rocksdb_data(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec || !fs::exists(folder, ec)) return false;
  fs::directory_iterator it(folder, ec);
  if (ec) return Err(io_error(folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing cannot go on past an entry it failed to read
    // Names are compared as the bytes the file system holds.
    const std::string name = it->path().filename().string();
    if (legacy_name(name)) return true;
  }
  return false;
}

Result<bool> remove_legacy_rocksdb_data(const fs::path& folder) {
  QEL_TRY(bool legacy, has_legacy_rocksdb_data(folder));
  if (!legacy) return false;
  // A file of such a name may be a stray one beside the accounts, files and settings the store
  // holds: nothing is deleted, the folder is kept aside whole and the store starts anew.
  auto aside = files::set_folder_aside(
      folder, "it holds files named like those of the earlier RocksDB store; the local dashboard starts anew",
      kLogTarget);
  if (!aside.ok()) return Err(Error(folder.string() + ": " + aside.error().message, "io"));
  return true;
}

Status ensure_no_legacy_rocksdb_data(const fs::path& folder) {
  QEL_TRY(bool legacy, has_legacy_rocksdb_data(folder));
  if (!legacy) return Ok();
  return Err("Old RocksDB dashboard data detected at " + folder.string() +
             ". Reset or migrate the local dashboard database before starting the SQLite document store.");
}

bool is_missing_user_table_error(std::string_view text) {
  return text.find("The table 'user' does not exist") != std::string_view::npos;
}

Status clear_dashboard_database(docdb::Database& db) {
  QEL_TRY(std::vector<std::string> tables, db.tables());
  QEL_TRY(docdb::Database tx, db.begin());
  for (const std::string& table : tables) {
    auto removed = tx.query("DELETE $table RETURN NONE", {{"table", docdb::Value(table)}});
    if (removed.ok() && !removed->empty() && !(*removed)[0].ok()) removed = Err((*removed)[0].error());
    if (!removed.ok()) {
      (void)tx.cancel();
      return Err("the local dashboard's " + table + " records were not removed: " + removed.error().message);
    }
  }
  QEL_TRY_VOID(tx.commit());
  return db.compact();
}

Result<docdb::Database> open_dashboard_database(const fs::path& folder) {
  QEL_TRY_VOID(remove_legacy_rocksdb_data(folder));
  QEL_TRY_VOID(ensure_no_legacy_rocksdb_data(folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(io_error(folder, ec));
  // The store holds password hashes and tokens: only its owner may look inside.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Err(io_error(folder, ec));
  // Every admitted call may read at once: one reading connection per core (at least the store's
  // usual eight), so that reads do not queue for a connection while cores are free.
  docdb::OpenOptions options;
  options.max_readers = std::max(options.max_readers, static_cast<int>(std::thread::hardware_concurrency()));
  QEL_TRY(docdb::Database db, docdb::Database::open(folder, options));
  db.use(kNamespace, kDatabase);
  // The definitions in one transaction: on a fresh folder each would otherwise be a commit of its
  // own, a disk flush each, at the first start.
  QEL_TRY_VOID(db.query("BEGIN TRANSACTION;" + std::string(kSchema) + "COMMIT TRANSACTION;"));
  QEL_TRY_VOID(fill_normalized_emails(db));
  if (const auto stamp = db.change_stamp()) {
    std::lock_guard lk(g_opened_mu);
    opened_stamps().try_emplace(stamp->store, *stamp);  // a second open of the same store keeps the first
  }
  return db;
}

std::optional<docdb::Database::ChangeStamp> opened_stamp(uint64_t store) {
  std::lock_guard lk(g_opened_mu);
  auto it = opened_stamps().find(store);
  if (it == opened_stamps().end()) return std::nullopt;
  return it->second;
}

}  // namespace qel::dashboard_server::database
