#include "qel_dashboard_server/objects/model.h"

namespace qel::dashboard_server::records {

Result<ModelDownloadEntry> Codec<ModelDownloadEntry>::read(Value&& v) {
  auto entry = qel_objects::model::model_download_entry_from_value(docdb::to_json(v));
  if (!entry.ok()) return Err(decode_error(entry.error().message));
  return std::move(entry).value();
}

Value Codec<ModelDownloadEntry>::write(const ModelDownloadEntry& entry) {
  auto json = qel_objects::model::model_download_entry_into_value(entry);
  if (!json.ok()) return Value::null();
  auto value = docdb::from_json(*json);
  return value.ok() ? std::move(value).value() : Value::null();
}

Value Codec<nlohmann::json>::write(const nlohmann::json& j) {
  // Request values are refused before they get here when they nest too deeply.
  auto value = docdb::from_json(j);
  return value.ok() ? std::move(value).value() : Value::null();
}

}  // namespace qel::dashboard_server::records
