// One row of table `extension_storage`: a key/value pair of one extension.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"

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

}  // namespace qel::extensions::storage
