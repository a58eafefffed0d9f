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
constexpr app::db_utils::AsideWarning kKeptAside{
    kTarget, "The stored settings no longer read ({why}); they are kept aside as {aside} and the settings read as none stored"};

json::Value aside_failure(const Error& error) {
  return error_object("get_settings", "Failed to keep the unreadable settings aside: " + error.message);
}

}  // namespace

Result<bool, json::Value> set_unreadable_settings_aside(docdb::Database& db, const Error& error) {
  auto aside = app::db_utils::set_unreadable_record_aside(db, kSettingsRecord, error, kKeptAside);
  if (!aside.ok()) return Err(aside_failure(aside.error()));
  return *aside;
}

Result<json::Value, json::Value> get_settings(docdb::Database& db) {
  auto stored = db.select(kSettingsRecord);
  // A record that the store cannot read, or that is no settings record, never fails the reads for
  // good: it is kept aside whole (the user may still want what it held) and the settings read as
  // none stored, so that the next write stores them anew.
  if (!stored.ok()) {
    QEL_TRY(bool aside, set_unreadable_settings_aside(db, stored.error()));
    if (aside) return json::Value();
  } else if (!stored->is_none()) {
    if (auto settings = ::qel::commands::Settings::from_value(*stored); !settings.ok()) {
      auto aside = app::db_utils::set_unusable_record_aside(db, kSettingsRecord, settings.error().message, kKeptAside);
      if (!aside.ok()) return Err(aside_failure(aside.error()));
      return json::Value();
    }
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
