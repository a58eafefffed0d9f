#include "src/commands/get_settings.h"

#include "common/footprint.h"
#include "src/commands/frames.h"
#include "src/db/db_utils.h"
#include "src/commands/handlers.h"
#include "src/commands/settings_records.h"

namespace qel::commands::get_settings {

namespace {

const docdb::RecordId kSettingsRecord{"settings", "settings"};
constexpr std::string_view kMissingTable = "The table 'settings' does not exist";

}  // namespace

Result<json::Value, json::Value> get_settings(docdb::Database& db) {
  footprint::touch("settings", {}, footprint::Access::Read);
  return settings_from_read(db.select(kSettingsRecord));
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
