/*
 * Replaces the stored settings document as a whole, one writer at a time. The value is wrapped as
 * a record and upserted; if that fails because of a damaged record, the record is moved aside and
 * the write is tried again.
 */
#include "common/error_shapes.h"
#include "src/db/db_utils.h"
#include "platform/runtime/lock.h"
#include "src/commands/get_settings.h"
#include "src/commands/handlers.h"
#include "src/commands/settings_records.h"

namespace qel::commands::set_settings {

namespace {

const docdb::RecordId kSettingsRecord{"settings", "settings"};

// Serialises the writes of the settings document for the life of the process.
rt::Mutex<>& settings_write_lock() {
  static rt::Mutex<> lock;
  return lock;
}

}  // namespace

Result<void, json::Value> set_settings(app::DatabaseState& database, json::Value value,
                                       const app::db_utils::WaitOptions& wait) {
  // Taken before the database wait and held until return, so a second call cannot slip between a
  // failed write, the move aside and the repeated write.
  auto held = settings_write_lock().lock();
  if (!held.ok()) return Err(error_object("set_settings", held.error().message));
  auto db = app::db_utils::wait_for_database(database, wait);
  if (!db.ok()) return Err(std::move(db).error());
  auto content = Settings{std::move(value)}.into_value();
  if (!content.ok()) return Err(error_object("set_settings", content.error().message));
  auto written = db->upsert(kSettingsRecord, *content);
  if (!written.ok()) {
    // What a damaged record held is kept aside, never written over.
    auto aside = get_settings::set_unreadable_settings_aside(*db, written.error());
    if (!aside.ok()) return Err(std::move(aside).error());
    // One more try, and only if something was moved aside; otherwise `written` still holds the
    // first error, which the check below reports.
    if (*aside) written = db->upsert(kSettingsRecord, *content);
  }
  if (!written.ok()) return Err(error_object("set_settings", written.error().message));
  return {};
}

}  // namespace qel::commands::set_settings

namespace qel::commands {

CommandResult handle_set_settings(DatabaseState& database, Json json) {
  auto set = set_settings::set_settings(database, std::move(json));
  if (!set.ok()) return reject(std::move(set).error());
  return Json();
}

}  // namespace qel::commands
