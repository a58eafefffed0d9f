#include "src/extensions/storage.h"

namespace qel::extensions::storage {

std::vector<json::Value> storage_entries_json(std::vector<ExtensionStorageRecord> records,
                                              std::string_view extension_id) {
  std::vector<json::Value> out;
  for (auto& r : records) {
    if (r.extension_id != extension_id) continue;
    json::Value entry = json::Value::object();
    entry["key"] = std::move(r.key);
    entry["value"] = std::move(r.value);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qel::extensions::storage
