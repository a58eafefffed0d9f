#include "src/commands/set_builtin_tool_enabled.h"

#include "common/error_shapes.h"
#include "src/db/db_utils.h"
#include "src/commands/handlers.h"
#include "src/commands/settings_records.h"
#include "src/db/record_aside.h"
#include "src/db/record_field.h"

namespace qel::commands::set_builtin_tool_enabled {

namespace {

const docdb::RecordId kStateRecord{"builtin_tools_enabled", "state"};

constexpr std::string_view kStart = "set_builtin_tool_enabled_transaction_start";
constexpr std::string_view kGet = "set_builtin_tool_enabled_get";
constexpr std::string_view kSave = "set_builtin_tool_enabled_save";
constexpr std::string_view kCommit = "set_builtin_tool_enabled_transaction_commit";
constexpr std::string_view kCancel = "set_builtin_tool_enabled_transaction_cancel";

// The message of the database wait's error value.
std::string wait_message(const json::Value& error) {
  if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    return error["message"].get<std::string>();
  }
  return error.dump();
}

constexpr std::string_view kLog = "ponterra_lib::commands::set_builtin_tool_enabled";

constexpr app::db_utils::AsideWarning kKeptAside{
    kLog, "The stored record builtin_tools_enabled:state can no longer be read ({why}); it is kept aside whole as "
          "{aside} and the switches start anew"};

// Reads, changes and writes the record inside the open transaction; the failure object of the
// step that failed. A record the store can no longer read is not changed: `unreadable` then holds
// the read's error (when `may_meet_unreadable`), for the caller to put it aside outside the
// transaction. A record that no longer decodes counts as the switches that still read of it (as
// model loading reads it): it is kept aside whole under `aside` and written over with those
// switches and the change; `replaced` then says what it held.
Result<void, json::Value> change_in(docdb::Database& tx, const std::string& tool_id, bool enabled,
                                    bool may_meet_unreadable, std::optional<Error>& unreadable,
                                    std::optional<app::db_utils::UndecodableRecord>& replaced,
                                    std::optional<docdb::RecordId>& aside) {
  auto stored = tx.select(kStateRecord);
  if (!stored.ok() && may_meet_unreadable && stored.error().kind == docdb::kDamagedRecordKind) {
    unreadable = std::move(stored).error();
    return {};
  }
  if (!stored.ok()) return Err(error_object(kGet, stored.error().message));
  BuiltinToolsEnabledState state = app::db_utils::decoded_or_salvaged<BuiltinToolsEnabledState>(
      kLog, kStateRecord, *stored, BuiltinToolsEnabledState::from_value, BuiltinToolsEnabledState::readable_part,
      replaced);
  if (replaced) {
    auto kept = app::db_utils::set_record_aside(tx, kStateRecord, &*stored);
    if (!kept.ok()) return Err(error_object(kSave, kept.error().message));
    aside = *kept;
  }
  state.enabled_states[tool_id] = enabled;
  auto written = tx.upsert(kStateRecord, state.into_value());
  if (!written.ok()) return Err(error_object(kSave, written.error().message));
  return {};
}

}  // namespace

Result<void, json::Value> set_builtin_tool_enabled(app::DatabaseState& database, const std::string& tool_id,
                                                   bool enabled, const app::db_utils::WaitOptions& wait) {
  auto db = app::db_utils::wait_for_database(database, wait);
  if (!db.ok()) return Err(error_object(kStart, wait_message(db.error())));
  // A record the store can no longer read holds no switch that reads: the transaction that meets it
  // is given up, the record kept aside whole (outside the transaction, without reading it) and the
  // change made once more, on switches that start anew.
  for (bool first = true;; first = false) {
    auto begun = db->begin();
    if (!begun.ok()) return Err(error_object(kStart, begun.error().message));
    docdb::Database tx = std::move(begun).value();

    std::optional<Error> unreadable;
    std::optional<app::db_utils::UndecodableRecord> replaced;
    std::optional<docdb::RecordId> aside;
    auto changed = change_in(tx, tool_id, enabled, first, unreadable, replaced, aside);
    if (!changed.ok() || unreadable) {
      if (auto cancelled = tx.cancel(); !cancelled.ok()) {
        const std::string why = changed.ok() ? unreadable->message : changed.error().dump();
        return Err(error_object(kCancel, "Failed to cancel builtin tool state transaction after error (" + why +
                                             "): " + cancelled.error().message));
      }
      if (!changed.ok()) return Err(std::move(changed).error());
      auto kept = app::db_utils::set_unreadable_record_aside(*db, kStateRecord, *unreadable, kKeptAside);
      if (!kept.ok()) return Err(error_object(kGet, kept.error().message));
      continue;
    }
    if (auto committed = tx.commit(); !committed.ok()) return Err(error_object(kCommit, committed.error().message));
    if (replaced && aside) {
      QEL_WARN(kLog,
               "Replaced the stored record {}, which no longer decoded ({}), by the switches that still read of it; "
               "the record is kept aside whole as {}; it held: {}",
               replaced->record, replaced->reason, aside->to_string(), replaced->content);
    }
    return {};
  }
}

}  // namespace qel::commands::set_builtin_tool_enabled

namespace qel::commands {

CommandResult handle_set_builtin_tool_enabled(DatabaseState& database, std::string tool_id, bool enabled) {
  auto set = set_builtin_tool_enabled::set_builtin_tool_enabled(database, tool_id, enabled);
  if (!set.ok()) return reject(std::move(set).error());
  return Json();
}

}  // namespace qel::commands
