// The interface's settings document, kept whole as one JSON value in the record
// `settings:settings`, and the two commands that read and replace it.
#pragma once

#include "common/codec.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/database_state.h"
#include "src/db/main_database.h"

namespace qel::commands::get_settings {

struct Settings {
  json::Value json;  // any value, null included; its shape is the interface's own
  bool operator==(const Settings&) const = default;
};

constexpr auto qel_record(codec::tag<Settings>) {
  using namespace codec;
  return record<Settings>("Settings", required("json", &Settings::json));
}

// The stored value; null when nothing is stored yet (the table comes into being with the first
// write, so a missing table reads as null too). A stored record that the store cannot read, or
// that is no settings record, is kept aside whole as settings:settings_unreadable_<ms> (a WARN
// line naming it) and reads as null. Other failures: {"error": "get_settings", "message"}.
Result<json::Value, json::Value> get_settings(docdb::Database& db);
// When `error` (of a read or write of settings:settings) says the store can no longer read the
// record: keeps it aside as above and answers true; false for any other error.
Result<bool, json::Value> set_unreadable_settings_aside(docdb::Database& db, const Error& error);
// The answer for one read of the settings record (none when there is no record).
Result<json::Value, json::Value> settings_from_read(const Result<docdb::Value>& stored);

}  // namespace qel::commands::get_settings

namespace qel::commands::set_settings {

// Replaces the stored value whole (a stored record the store cannot read is kept aside first, as
// get_settings keeps it). Calls are serialised by one process-wide lock, taken before the
// database is waited for. Failures: the database wait's value, or {"error": "set_settings", "message"}.
Result<void, json::Value> set_settings(app::DatabaseState& database, json::Value value,
                                       const app::db_utils::WaitOptions& wait = {});

}  // namespace qel::commands::set_settings
