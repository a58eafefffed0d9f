// The endpoint objects of `list_artifact_endpoints`: whether credentials are stored, never their
// values. Objects are JSON values, so their keys come out in byte order.
#pragma once

#include <cstdint>
#include <vector>

#include "common/json.h"

namespace qel::dashboard_admin_commands::list_artifact_endpoints {

// `E` is the dashboard's ArtifactEndpointObject (id(), has_endpoint()/endpoint(), ...).
template <class E>
json::Value artifact_endpoint_entry(const E& e) {
  json::Value o = json::Value::object();
  o["id"] = e.id();
  o["workspaceId"] = e.workspace_id();
  o["provider"] = e.provider();
  o["name"] = e.name();
  o["endpoint"] = e.has_endpoint() ? json::Value(e.endpoint()) : json::Value();
  o["region"] = e.region();
  o["bucket"] = e.bucket();
  o["publicBaseUrl"] = e.public_base_url();
  o["pathStyle"] = e.path_style();
  o["keyPrefix"] = e.key_prefix();
  o["isActive"] = e.is_active();
  o["hasAccessKeyId"] = e.has_access_key_id();
  o["hasSecretAccessKey"] = e.has_secret_access_key();
  o["timestampCreated"] = static_cast<uint64_t>(e.timestamp_created());
  o["timestampUpdated"] = static_cast<uint64_t>(e.timestamp_updated());
  return o;
}

template <class Endpoints>
std::vector<json::Value> artifact_endpoint_list_json(const Endpoints& endpoints) {
  std::vector<json::Value> out;
  for (const auto& e : endpoints) out.push_back(artifact_endpoint_entry(e));
  return out;
}

}  // namespace qel::dashboard_admin_commands::list_artifact_endpoints
