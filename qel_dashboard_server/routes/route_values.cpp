#include "qel_dashboard_server/routes/route_values.h"

namespace qel::dashboard_server::routes {

std::optional<ModelLocation> parse_model_location(std::string_view text) {
  if (text == "local" || text == "Local") return ModelLocation::Local;
  if (text == "privateServer" || text == "PrivateServer" || text == "private_server") return ModelLocation::PrivateServer;
  if (text == "cloud" || text == "Cloud") return ModelLocation::Cloud;
  return std::nullopt;
}

std::optional<ModelSafetyLevel> parse_model_safety_level(std::string_view text) {
  if (text == "high" || text == "High") return ModelSafetyLevel::High;
  if (text == "medium" || text == "Medium") return ModelSafetyLevel::Medium;
  if (text == "low" || text == "Low") return ModelSafetyLevel::Low;
  return std::nullopt;
}

RpcStatus unknown_model_location(std::string_view text) {
  return invalid_argument("ModelLocation " + std::string(text) + " does not exist");
}

Result<nlohmann::json, RpcStatus> extra_settings_json_status(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Err(invalid_argument(std::string("Error parsing extraSettingsJSON: ") + e.what()));
  }
}

std::optional<docdb::RecordId> artifact_record_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return docdb::RecordId{"artifact", *id};
}

std::string id_text_or_unknown(std::optional<std::string> id) { return id ? std::move(*id) : "unknown"; }

std::optional<Statement> workspace_file_by_id_query(const std::optional<docdb::RecordId>& id) {
  if (!id) return std::nullopt;
  return Statement{"SELECT * FROM workspace_file WHERE id = $id", {{"id", docdb::Value(*id)}}};
}

}  // namespace qel::dashboard_server::routes
