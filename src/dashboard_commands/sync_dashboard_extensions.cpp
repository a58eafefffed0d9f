/*
 * Carries out one synchronisation run and reads its result back later. sync_dashboard_extensions
 * waits for the database, reads the old row, lets sync_extension_list uninstall and install
 * against the list recorded there, builds the new row and has save_row replace the old one in a
 * transaction. Extensions change before the row is saved, so a failed save is followed by
 * uninstalling what this run installed. API keys are in clear in memory and are sealed only while
 * the stored form is made. stored_synced_state is the reading counterpart and opens the keys
 * again.
 */
#include "src/dashboard_commands/sync_dashboard_extensions.h"

#include "src/extensions/installed_footprint.h"

#include <algorithm>
#include <unordered_set>

#include "common/error_shapes.h"
#include "common/log.h"
#include "src/dashboard_commands/init_client.h"
#include "src/dashboard_commands/synced_state_rows.h"
#include "src/db/db_utils.h"
#include "src/db/main_database.h"

namespace qel::dashboard_commands::get_and_sync_dashboard {

namespace {

using extensions::commands::DashboardExtensionInstallRequest;
using extensions::commands::DashboardSyncActions;
using high_level_objects::ExtensionHighLevel;
using high_level_objects::GetAvailableResourcesReplyHighLevel;

// What the manager knows of an extension. Developer is kept apart from Installed so that pass 1
// never uninstalls a developer's own copy. Unknown means the lock could not be read; both passes
// then leave the extension as it is.
enum class Presence { Missing, Installed, Developer, Unknown };

// One lookup under the manager's read lock, released before anything else happens.
Presence presence_of(app::ExtensionManagerState& manager, const std::string& extension_id) {
  extensions::touch_installed(extension_id, footprint::Access::Read);
  auto guard = manager.read();
  if (!guard.ok()) return Presence::Unknown;
  const auto& installed = (**guard).installed;
  auto it = installed.find(extension_id);
  if (it == installed.end()) return Presence::Missing;
  return it->second.is_developer ? Presence::Developer : Presence::Installed;
}

std::vector<log::Field> ids(const std::string& dashboard_extension_id, const std::string& extension_id) {
  return {{"dashboard_extension_id", dashboard_extension_id}, {"extension_id", extension_id}};
}

DashboardExtensionInstallRequest install_request(const ExtensionHighLevel& e) {
  DashboardExtensionInstallRequest r;
  r.dashboard_extension_id = e.id;
  r.extension_id = e.extension_id;
  // An offer without a name is shown under its extension id: name "" with extension id "calc"
  // gives the name "calc".
  r.name = e.name.empty() ? e.extension_id : e.name;
  r.version = e.version;
  // The package address is optional in the request and stays unset when the offer has none,
  // whereas the payload fields are copied as they are; pass 2 has already refused offers where
  // those are empty.
  if (!e.package_url.empty()) r.package_url = e.package_url;
  r.payload_url = e.payload_url;
  r.payload_sha256 = e.payload_sha256;
  return r;
}

Result<app::secrets_manager::SecretKey> sealing_key(const app::secrets_manager::StoreOptions& store) {
  // A key file given in the options wins over the configured one, which is asked for only when the
  // options name none.
  auto file = store.key_file ? store.key_file : app::secrets_manager::configured_key_file();
  if (!file) return Err("no key file is configured");
  return app::secrets_manager::read_key_file(*file);
}

// The error of a query that did not run, or of its first statement that failed ("" when every
// statement ran).
std::string statement_error(const Result<docdb::Responses>& answered) {
  // Two levels can fail: the query as a whole, or single statements inside an answer that is
  // itself ok. With three statements of which the second failed, the second's message is returned
  // and the third is not looked at.
  if (!answered.ok()) return answered.error().message;
  for (const auto& statement : *answered) {
    if (!statement.ok()) return statement.error().message;
  }
  return "";
}

// Deletes the address's rows and creates the new one in one transaction. The content is handed
// over whole (a snapshot may be large): nothing of it is copied, and the created record is not
// read back.
Result<void, json::Value> save_row(docdb::Database& db, const std::string& dashboard_url,
                                   Result<docdb::Value> content) {
  // Delete and create share the transaction so that a failed create does not cost the user the
  // previous offline copy.
  auto tx = db.begin();
  if (!tx.ok()) return Err(status_object("error", "Failed to start dashboard sync transaction: " + tx.error().message));
  // Every failure between begin and commit goes through here, so the transaction is cancelled
  // before the error is answered. If the cancel fails too, the answer holds both errors.
  auto failed = [&](json::Value error) -> Result<void, json::Value> {
    auto cancelled = tx->cancel();
    if (cancelled.ok()) return Err(std::move(error));
    return Err(status_object("error", "Failed to cancel dashboard sync transaction after error (" +
                                          json::dump(error) + "): " + cancelled.error().message));
  };
  const std::string table(kSyncedStateTable);
  const std::string clear_error =
      statement_error(tx->query("DELETE " + table + " WHERE dashboardUrl = $dashboard_url RETURN NONE",
                                docdb::Params{{"dashboard_url", docdb::Value(dashboard_url)}}));
  if (!clear_error.empty()) return failed(status_object("error", "Failed to clear DashboardSyncedState: " + clear_error));
  // The content arrives as a Result and its conversion error is reported here, after the delete;
  // cancelling brings the deleted row back.
  if (!content.ok()) {
    return failed(status_object("error", "Failed to save DashboardSyncedState: " + content.error().message));
  }
  docdb::Params params;
  params.emplace("content", std::move(content).value());
  const std::string create_error =
      statement_error(tx->query("CREATE " + table + " CONTENT $content RETURN NONE", params));
  if (!create_error.empty()) return failed(status_object("error", "Failed to save DashboardSyncedState: " + create_error));
  auto committed = tx->commit();
  if (!committed.ok()) {
    return Err(status_object("error", "Failed to commit dashboard sync transaction: " + committed.error().message));
  }
  return {};
}

}  // namespace

std::vector<AutoInstalledDashboardExtension> sync_extension_list(const GetAvailableResourcesReplyHighLevel& resources,
                                                                 const std::vector<AutoInstalledDashboardExtension>& recorded,
                                                                 app::ExtensionManagerState& manager,
                                                                 const DashboardSyncActions& actions, bool auto_install,
                                                                 std::vector<std::string>* installed_now) {
  // Access is gathered by dashboard extension id over all groups of all workspaces, so an
  // extension stays accessible while at least one group still lists it.
  std::unordered_set<std::string> accessible;
  for (const auto& workspace : resources.workspaces) {
    for (const auto& group : workspace.groups) {
      for (const auto& extension : group.extensions) accessible.insert(extension.id);
    }
  }

  std::vector<AutoInstalledDashboardExtension> list;
  // Pass 1: keep what is still accessible, remove what is not.
  for (const auto& entry : recorded) {
    // The entry is kept without asking whether the extension is still installed. One that the user
    // removed by hand thus stays listed, and pass 2 does not install it again.
    if (accessible.contains(entry.dashboard_extension_id)) {
      list.push_back(entry);
      continue;
    }
    const Presence before = presence_of(manager, entry.extension_id);
    if (before == Presence::Unknown) {
      list.push_back(entry);
      continue;
    }
    // A missing extension needs no uninstall and a developer's copy is not ours to remove; in both
    // cases the entry is simply dropped from the list.
    if (before != Presence::Installed) continue;
    const auto fields = ids(entry.dashboard_extension_id, entry.extension_id);
    if (auto removed = actions.uninstall(manager, entry.extension_id); removed.ok()) {
      log::info(kSyncLogTarget, "removed dashboard extension after access was removed", fields);
    } else {
      auto with_detail = fields;
      with_detail.emplace_back("detail", removed.error().message);
      log::error(kSyncLogTarget, "failed to remove dashboard extension after access was removed", with_detail);
    }
    // Presence decides, not the uninstall's result: an entry whose extension is still there, or
    // cannot be checked, stays recorded so that a later sync tries again.
    if (presence_of(manager, entry.extension_id) != Presence::Missing) list.push_back(entry);
  }

  // Pass 2: install what is offered for automatic installation.
  for (const auto& [key, offer] : resources.extension_id_mapping) {
    if (!offer.auto_install || !accessible.contains(offer.id)) continue;
    const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& e) {
      return e.dashboard_extension_id == offer.id;
    });
    // An extension that is already installed but not listed was not put there by this sync. It is
    // not added to the list, so losing access later does not uninstall it.
    if (listed || presence_of(manager, offer.extension_id) != Presence::Missing) continue;
    const auto fields = ids(offer.id, offer.extension_id);
    if (offer.id.empty() || offer.extension_id.empty() || offer.payload_url.empty() || offer.payload_sha256.empty()) {
      log::error(kSyncLogTarget, "skipping auto-install for incomplete dashboard extension metadata", fields);
      continue;
    }
    if (!auto_install) {
      log::error(kSyncLogTarget, "skipping auto-install from a dashboard reached without TLS", fields);
      continue;
    }
    if (auto installed = actions.install(manager, install_request(offer)); installed.ok()) {
      log::info(kSyncLogTarget, "auto-installed dashboard extension", fields);
      list.push_back({offer.id, offer.extension_id});
      if (installed_now) installed_now->push_back(offer.extension_id);
    } else {
      auto with_detail = fields;
      with_detail.emplace_back("detail", installed.error().message);
      log::error(kSyncLogTarget, "failed to auto-install dashboard extension", with_detail);
    }
  }
  return list;
}

Result<DashboardSyncedState, json::Value> sync_dashboard_extensions(std::string dashboard_url,
                                                                    GetAvailableResourcesReplyHighLevel resources,
                                                                    std::optional<std::string> dashboard_name,
                                                                    app::DatabaseState& database,
                                                                    app::ExtensionManagerState& manager,
                                                                    const SyncServices& services) {
  auto handle = app::db_utils::wait_for_database(database, services.store.wait);
  if (!handle.ok()) return Err(std::move(handle).error());
  docdb::Database db = std::move(handle).value();
  // The row is written anew below: one that no longer decodes counts as none stored.
  std::optional<app::db_utils::UndecodableRecord> replaced;
  // Passing `replaced` makes an undecodable row count as none, and a database error returns here,
  // before any extension has been touched.
  QEL_TRY(std::optional<DashboardSyncedState> stored, read_synced_state(db, dashboard_url, &replaced));

  std::vector<std::string> installed_now;
  DashboardSyncedState row;
  row.auto_installed_dashboard_extensions = sync_extension_list(
      resources, stored ? stored->auto_installed_dashboard_extensions : std::vector<AutoInstalledDashboardExtension>{},
      manager, services.actions, init_client::reached_without_third_parties(dashboard_url), &installed_now);
  row.dashboard_url = dashboard_url;
  // A given name wins, then the stored one, then the placeholder. With no name given and "Lab"
  // stored, the new row keeps "Lab".
  row.dashboard_name = dashboard_name ? std::move(*dashboard_name)
                       : stored       ? stored->dashboard_name
                                      : std::string(kPlaceholderDashboardName);
  row.state = std::move(resources);

  auto key = sealing_key(services.store);
  if (!key.ok()) {
    log::error(kSyncLogTarget, "API keys of the dashboard snapshot stored blank: the secrets key is unreadable",
               {{"detail", key.error().message}});
  }
  // The keys are sealed in the row itself for the stored form (no second copy of a snapshot that
  // may be large), then put back; the stored form's JSON value goes as soon as the database value
  // is made from it.
  std::vector<std::string> clear_keys = api_keys(row.state);
  // Without a key the stored copies become blank and the run goes on, as losing the offline keys
  // is preferred to losing the whole snapshot.
  seal_api_keys(row.state, key.ok() ? &*key : nullptr);
  Result<docdb::Value> content = db::db_utils::to_database_value(stored_content(row));
  // Must come after the conversion and before the row is answered, since callers receive the keys
  // in clear.
  restore_api_keys(row.state, std::move(clear_keys));

  auto saved = save_row(db, dashboard_url, std::move(content));
  if (!saved.ok()) {
    // Installs left unrecorded would never be removed when access ends: take them back.
    for (const auto& extension_id : installed_now) {
      const auto fields = std::vector<log::Field>{{"extension_id", extension_id}};
      if (auto removed = services.actions.uninstall(manager, extension_id); removed.ok()) {
        log::info(kSyncLogTarget, "removed dashboard extension installed by a sync whose save failed", fields);
      } else {
        auto with_detail = fields;
        with_detail.emplace_back("detail", removed.error().message);
        log::error(kSyncLogTarget, "failed to remove dashboard extension installed by a sync whose save failed",
                   with_detail);
      }
    }
    return Err(std::move(saved).error());
  }
  // Told only after the commit; until then the old row has not been replaced.
  if (replaced) app::db_utils::warn_replaced(kSyncLogTarget, *replaced);
  return row;
}

Result<std::optional<DashboardSyncedState>, json::Value> stored_synced_state(
    app::DatabaseState& database, const std::string& dashboard_url, const app::secrets_manager::StoreOptions& store) {
  auto handle = app::db_utils::wait_for_database(database, store.wait);
  if (!handle.ok()) return Err(std::move(handle).error());
  QEL_TRY(std::optional<DashboardSyncedState> stored, read_synced_state(*handle, dashboard_url));
  if (stored) {
    auto key = sealing_key(store);
    // An unreadable key file is no error here: the snapshot is still answered, with its API keys
    // empty.
    open_api_keys(stored->state, key.ok() ? &*key : nullptr);
  }
  return stored;
}

}  // namespace qel::dashboard_commands::get_and_sync_dashboard
