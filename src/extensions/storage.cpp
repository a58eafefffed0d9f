/*
 * Stores JSON values in one database table, kept apart by extension id. Put, get and delete check
 * their arguments first and answer an error before the database is touched; the database work
 * itself runs in a lambda handed to with_database. These three address a single record whose id is
 * built from both extension id and key, while the list runs a query over the same two fields.
 * Values pass through the codec and the db_utils conversions in one direction when written and in
 * the other when read. Errors of the database come back with the command's name in front.
 */
#include "src/extensions/storage.h"

#include "common/log.h"
#include "common/unicode.h"
#include "src/db/db_utils.h"
#include "src/extensions/commands/database.h"
#include "src/extensions/commands/invoke.h"

namespace qel::extensions::storage {
namespace {

using commands::database::with_database;
using commands::dispatch::json_member_text;
using commands::dispatch::require_key_argument;
using json::Value;

constexpr const char* kTable = "extension_storage";
constexpr const char* kTarget = "extensions::storage";

// The record of one extension's entry (its key is the thing "extension storage" the calls name:
// src/db/record_footprint.h).
docdb::RecordId entry_id(std::string_view extension_id, std::string_view key) {
  // Put, get and delete all build the id here, so an entry written by one is found by the others.
  // Changing this text would leave entries already stored out of their reach, although the list,
  // which filters on the fields, would still show them.
  return {kTable, json_member_text(extension_id, key)};
}

Value ok() { return Value{{"ok", true}}; }

}  // namespace

std::vector<json::Value> storage_entries_json(std::vector<ExtensionStorageRecord> records,
                                              std::string_view extension_id) {
  std::vector<json::Value> out;
  for (auto& r : records) {
    // storage_list has already filtered by extension in its query; this repeats the check on the
    // records themselves, so a row of another extension is not passed on even if the query lets it
    // through.
    if (r.extension_id != extension_id) continue;
    json::Value entry = json::Value::object();
    entry["key"] = std::move(r.key);
    entry["value"] = std::move(r.value);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<json::Value> storage_put(app::DatabaseState& state, std::string_view extension_id, const json::Value& args,
                                const json::RepeatedKeys* repeats) {
  auto key = require_key_argument(args);
  if (!key.ok()) return Err(key.error().message);
  auto value = args.find("value");
  // Only an absent member is refused; one that holds null is found here and stored.
  if (value == args.end()) return Err("value is required");
  // `args` holds numbers already parsed, so a rounded one looks like any other there; only
  // `repeats` still knows the digits as written. A caller that passes null skips this check.
  if (repeats) {
    if (auto written = repeats->rounded_number()) {
      return Err("storage_put failed: the number " + *written + " cannot be stored exactly");
    }
  }
  // The id and key are stored as fields too, although the record id holds them: storage_get
  // compares them and storage_list filters and sorts by them.
  auto content = db::db_utils::to_database_value(
      codec::to_value(ExtensionStorageRecord{std::string(extension_id), *key, *value}));
  if (!content.ok()) return Err("storage_put failed: " + content.error().message);
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    auto written = db.upsert(entry_id(extension_id, *key), *content);
    if (!written.ok()) return Err("storage_put failed: " + written.error().message);
    return ok();
  });
}

Result<json::Value> storage_get(app::DatabaseState& state, std::string_view extension_id, const json::Value& args) {
  auto key = require_key_argument(args);
  if (!key.ok()) return Err(key.error().message);
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    auto stored = db.select(entry_id(extension_id, *key));
    if (!stored.ok()) return Err("storage_get failed: " + stored.error().message);
    // A key without an entry and a key whose stored value is null both answer null, so the caller
    // cannot tell them apart.
    if (stored->is_none() || stored->is_null()) return Value(nullptr);
    auto record = codec::from_value<ExtensionStorageRecord>(db::db_utils::from_database_value(*stored));
    if (!record.ok()) return Err("storage_get failed: " + record.error().message);
    // The record was looked up by this very id and key, so a difference means its fields disagree
    // with its record id. It is refused, not returned.
    if (record->extension_id != extension_id || record->key != *key)
      return Err("extension storage isolation violation detected");
    return std::move(record->value);
  });
}

Result<json::Value> storage_delete(app::DatabaseState& state, std::string_view extension_id,
                                   const json::Value& args) {
  auto key = require_key_argument(args);
  if (!key.ok()) return Err(key.error().message);
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    auto removed = db.remove(entry_id(extension_id, *key));
    // Only a failure of the database matters here; whether there was an entry to remove is not
    // reported.
    if (!removed.ok()) return Err("storage_delete failed: " + removed.error().message);
    return ok();
  });
}

Result<json::Value> storage_list(app::DatabaseState& state, std::string_view extension_id, const json::Value& args) {
  std::string prefix;
  if (args.is_object()) {
    auto it = args.find("prefix");
    // A prefix that is not a string is no error: it counts as absent. The empty prefix matches
    // every key.
    if (it != args.end() && it->is_string()) prefix = unicode::trim(it->get_ref<const std::string&>());
  }
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    docdb::Params params;
    // Both texts are bound as parameters, so a quote in a prefix is compared as part of the key
    // and never read as query syntax.
    params["extension_id"] = docdb::Value(std::string(extension_id));
    params["prefix"] = docdb::Value(prefix);
    auto answer = db.query(
        "SELECT extension_id, key, value FROM extension_storage WHERE extension_id = $extension_id AND "
        "string::starts_with(key, $prefix) ORDER BY key ASC",
        params);
    if (!answer.ok()) return Err("storage_list failed: " + answer.error().message);
    // The query as a whole can succeed while its statement failed, so the first answer has a check
    // of its own. Emptiness is tested first because front() needs an element.
    if (answer->empty() || !answer->front().ok())
      return Err("storage_list failed: " + (answer->empty() ? std::string("no result") : answer->front().error().message));
    // Each row read on its own: one that no longer reads as an entry (written by another version,
    // or damaged) is left out and named in a WARN line; the other entries are listed.
    std::vector<ExtensionStorageRecord> rows;
    const docdb::Value& listed = *answer->front();
    if (listed.is_array()) {
      for (const docdb::Value& row : listed.as_array()) {
        auto record = codec::from_value<ExtensionStorageRecord>(db::db_utils::from_database_value(row));
        if (record.ok()) {
          rows.push_back(std::move(record).value());
          continue;
        }
        // The conditional yields a temporary, which this reference keeps alive to the end of the
        // loop body, so the key can still be used in the log line.
        const docdb::Value& key = row.is_object() ? row.get("key") : docdb::Value();
        QEL_WARN(kTarget, "Leaving out the stored entry {} of extension {} that cannot be read: {}",
                 key.is_string() ? key.as_string() : std::string("?"), extension_id, record.error().message);
      }
    }
    // Created as an array up front, so that an extension without entries gets [] and not null.
    Value out = Value::array();
    for (auto& entry : storage_entries_json(std::move(rows), extension_id)) out.push_back(std::move(entry));
    return out;
  });
}

}  // namespace qel::extensions::storage
