// One row of table `extension_storage`: a key/value pair of one extension, and the four storage
// commands of extension pages. Each (extension, key) pair is the record
// extension_storage:<"id":"key"> (both as JSON string literals), so no id or key, however it is
// written, can name another extension's entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/repeated_keys.h"

namespace qel::app {
struct DatabaseState;
}

namespace qel::extensions::storage {

struct ExtensionStorageRecord {
  std::string extension_id;
  std::string key;
  json::Value value;
  bool operator==(const ExtensionStorageRecord&) const = default;
};

constexpr auto qel_record(codec::tag<ExtensionStorageRecord>) {
  using namespace codec;
  using R = ExtensionStorageRecord;
  return record<R>("ExtensionStorageRecord", required("extension_id", &R::extension_id), required("key", &R::key),
                   required("value", &R::value));
}

// {"key": key, "value": value} for each record of the extension `extension_id` (compared byte for
// byte), in input order; records of other extensions are dropped.
std::vector<json::Value> storage_entries_json(std::vector<ExtensionStorageRecord> records,
                                              std::string_view extension_id);

// The commands: "key" required (trimmed, "key is required"); storage_put also "value" (null is a
// value; "value is required"); storage_list an optional "prefix" (trimmed text, else every key).
// Answers {"ok": true}, the stored value (null without an entry), or the list of {key, value} in
// key order.
// An integer in `value` written with more digits than the store holds exactly (beyond 64 bits;
// `repeats` notes such numbers as the call's text gave them) is refused, never stored rounded:
// "storage_put failed: the number {as written} cannot be stored exactly".
Result<json::Value> storage_put(app::DatabaseState& state, std::string_view extension_id, const json::Value& args,
                                const json::RepeatedKeys* repeats = nullptr);
Result<json::Value> storage_get(app::DatabaseState& state, std::string_view extension_id, const json::Value& args);
Result<json::Value> storage_delete(app::DatabaseState& state, std::string_view extension_id, const json::Value& args);
Result<json::Value> storage_list(app::DatabaseState& state, std::string_view extension_id, const json::Value& args);

}  // namespace qel::extensions::storage
