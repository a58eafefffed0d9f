// Small conversions the service methods share: a model's location and safety level from request
// texts, the error for extra settings that are not JSON, optional ids and the lookup of a workspace
// file by id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

enum class ModelLocation { Local, PrivateServer, Cloud };
enum class ModelSafetyLevel { High, Medium, Low };

// "local"/"Local", "privateServer"/"PrivateServer"/"private_server", "cloud"/"Cloud"; the whole
// text, byte for byte; anything else none.
std::optional<ModelLocation> parse_model_location(std::string_view text);
// "high"/"High", "medium"/"Medium", "low"/"Low"; anything else none.
std::optional<ModelSafetyLevel> parse_model_safety_level(std::string_view text);
// InvalidArgument "ModelLocation <text> does not exist".
RpcStatus unknown_model_location(std::string_view text);

// The parsed extra settings, or InvalidArgument "Error parsing extraSettingsJSON: <parser's text>".
Result<nlohmann::json, RpcStatus> extra_settings_json_status(std::string_view text);

// Record id artifact:<text> (the text unchanged, empty included), or none.
std::optional<docdb::RecordId> artifact_record_id(const std::optional<std::string>& id);
// The text, or "unknown".
std::string id_text_or_unknown(std::optional<std::string> id);

// "SELECT * FROM workspace_file WHERE id = $id" with $id bound, ready to run; none for no id.
struct Statement {
  std::string text;
  docdb::Params params;
  Result<docdb::Responses> run(docdb::Database& db) const { return db.query(text, params); }
};
std::optional<Statement> workspace_file_by_id_query(const std::optional<docdb::RecordId>& id);

}  // namespace qel::dashboard_server::routes
