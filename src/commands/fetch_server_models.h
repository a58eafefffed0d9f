// The model list of an OpenAI-compatible model server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/json.h"
#include "common/result.h"

namespace qel::commands::fetch_server_models {

// One model of the server's reply.
struct ModelEntry {
  std::string id;
  std::string owned_by;
};
// The server's reply body.
struct ModelsResponse {
  std::vector<ModelEntry> data;
};
// One model as the interface receives it.
struct ServerModelInfo {
  std::string id;
  std::string owned_by;
  bool operator==(const ServerModelInfo&) const = default;
};

constexpr auto qel_record(codec::tag<ModelEntry>) {
  using namespace codec;
  return record<ModelEntry>("ModelEntry", required("id", &ModelEntry::id), defaulted("owned_by", &ModelEntry::owned_by));
}
constexpr auto qel_record(codec::tag<ModelsResponse>) {
  using namespace codec;
  return record<ModelsResponse>("ModelsResponse", required("data", &ModelsResponse::data));
}
constexpr auto qel_record(codec::tag<ServerModelInfo>) {
  using namespace codec;
  return record<ServerModelInfo>("ServerModelInfo", required("id", &ServerModelInfo::id),
                                 defaulted("ownedBy", &ServerModelInfo::owned_by));
}

// "<address without trailing slashes>/v1/models" (or ".../models" when it already ends in "/v1").
std::string listing_address(std::string address);

// The models of the server, sorted by lower-cased id; an {"error", "message"[, "status"]} object
// on failure.
Result<std::vector<ServerModelInfo>, json::Value> fetch(const std::string& address,
                                                        const std::optional<std::string>& api_key);

}  // namespace qel::commands::fetch_server_models
