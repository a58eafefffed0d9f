// Record ids as the application makes them from interface texts, new random keys, the JSON forms
// in which record ids travel inside stored records, and the conversion of JSON values into
// database values and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/value.h"
#include "src/db/record_id.h"

namespace qel::db::db_utils {

// Trims the text (Unicode White_Space); "table:key" with text on both sides of the first ':' names
// its own table (the key may hold further ':'), any other text is a key of `default_table`. A
// blank text becomes an empty key of the default table.
RecordId record_id_with_default_table(std::string_view text, std::string_view default_table);

// Absent for an absent or blank text, else record_id_with_default_table.
std::optional<RecordId> link_record_id(const std::optional<std::string>& text, std::string_view default_table);

// A record id in `table` with a fresh key of 16 ASCII letters and digits from the system's
// cryptographic random source, every character equally likely.
RecordId new_random_record_id(std::string_view table);

// A record id read from its JSON forms: a text "table:key" (split at the first ':', either part
// may be empty) or an object with the table under "tb"/"table" and the key under "id"/"key" (a
// text, or an object holding the text under "String" or "id"). None for anything else.
std::optional<RecordId> record_id_from_json(const json::Value& value);

// The canonical JSON form {"table": t, "key": {"String": k}}.
json::Value record_id_to_json(const RecordId& id);

// When `object` has `field` and its value reads as a record id, replaces it with the canonical form.
void normalize_record_id_field(json::Value& object, std::string_view field);

// Stores `value` under `field` (replacing what was there) or, without a value, removes the field.
void set_or_remove_field(docdb::Object& object, const std::string& field, std::optional<docdb::Value> value);

// Database record ids and the application's.
docdb::RecordId to_database_id(const RecordId& id);
RecordId from_database_id(const docdb::RecordId& id);

// A JSON value as a database value, every integer exactly (unsigned ones above the signed 64-bit
// range included). Fails for arrays and objects nested deeper than the database keeps
// (docdb::kMaxValueDepth).
Result<docdb::Value> to_database_value(const json::Value& value);
// The same for a value handed over: it is released part by part as its database form is made, so
// that the two forms of a large value are never both held whole.
Result<docdb::Value> to_database_value(json::Value&& value);

// A database value as JSON: record ids in their canonical JSON form, datetimes as RFC 3339 text,
// bytes as arrays of 0..255, none members left out (none itself becomes null).
json::Value from_database_value(const docdb::Value& value);

}  // namespace qel::db::db_utils
