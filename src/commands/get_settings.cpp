#include "src/commands/get_settings.h"

#include <optional>

#include "common/log.h"

#include "src/commands/frames.h"
#include "src/db/db_utils.h"
#include "src/db/record_aside.h"
#include "src/commands/handlers.h"
#include "src/commands/settings_records.h"

namespace qel::commands::get_settings {

namespace {

const docdb::RecordId kSettingsRecord{"settings", "settings"};
constexpr const char* kTarget = "commands::get_settings";
constexpr std::string_view kMissingTable = "The table 'settings' does not exist";

}  // namespace

Result<void, json::Value> set_damaged_settings_aside(docdb::Database& db, const std::string& why) {
  auto aside = app::db_utils::set_record_aside(db, kSettingsRecord);
  if (!aside.ok()) return Err(error_object("get_settings", "Failed to keep the unreadable settings aside: " + aside.error().message));
  if (*aside) {
    QEL_WARN(kTarget, "The stored settings no longer read ({}); they are kept aside as {} and the settings read as none stored",
             why, (*aside)->to_string());
  }
  return {};
}

Result<json::Value, json::Value> get_settings(docdb::Database& db) {
  auto stored = db.select(kSettingsRecord);
  // A record that the store cannot read, or that is no settings record, never fails the reads for
  // good: it is kept aside whole (the user may still want what it held) and the settings read as
  // none stored, so that the next write stores them anew.
  std::optional<std::string> unreadable;
  if (!stored.ok() && stored.error().kind == docdb::kDamagedRecordKind) unreadable = stored.error().message;
  if (stored.ok() && !stored->is_none()) {
    if (auto settings = ::qel::commands::Settings::from_value(*stored); !settings.ok()) unreadable = settings.error().message;
  }
  if (unreadable) {
    QEL_TRY_VOID(set_damaged_settings_aside(db, *unreadable));
    return json::Value();
  }
  return settings_from_read(stored);
}

Result<json::Value, json::Value> settings_from_read(const Result<docdb::Value>& stored) {
  if (!stored.ok()) {
    if (stored.error().message.find(kMissingTable) != std::string::npos) return json::Value();
    return Err(error_object("get_settings", stored.error().message));
  }
  if (stored->is_none()) return json::Value();
  auto settings = ::qel::commands::Settings::from_value(*stored);
  if (!settings.ok()) return Err(error_object("get_settings", settings.error().message));
  return std::move(settings).value().json;
}

}  // namespace qel::commands::get_settings

namespace qel::commands {

CommandResult handle_get_settings(const Database& database) {
  return with_database(database, [](docdb::Database& db) { return get_settings::get_settings(db); });
}

}  // namespace qel::commands
