// The artifact objects of `list_artifacts`: every field of the dashboard's artifact under its
// camelCase key, nothing added. Objects are JSON values, so their keys come out in byte order.
#pragma once

#include <cstdint>
#include <vector>

#include "common/json.h"

namespace qel::dashboard_admin_commands::list_artifacts {

// `A` is the dashboard's ArtifactObject (id(), has_group_id()/group_id(), metadata(), ...).
template <class A>
json::Value artifact_entry(const A& a) {
  auto optional_text = [](bool present, const auto& text) { return present ? json::Value(text) : json::Value(); };
  json::Value metadata = json::Value::object();
  for (const auto& [key, value] : a.metadata()) metadata[key] = value;
  json::Value o = json::Value::object();
  o["id"] = a.id();
  o["filename"] = a.filename();
  o["workspaceId"] = a.workspace_id();
  o["groupId"] = optional_text(a.has_group_id(), a.group_id());
  o["userId"] = a.user_id();
  o["fileSize"] = static_cast<uint64_t>(a.file_size());
  o["uploadedSize"] = static_cast<uint64_t>(a.uploaded_size());
  o["status"] = a.status();
  o["isComplete"] = a.is_complete();
  o["createdAt"] = a.created_at();
  o["objectKey"] = a.object_key();
  o["contentType"] = optional_text(a.has_content_type(), a.content_type());
  o["artifactEndpointId"] = a.artifact_endpoint_id();
  o["artifactEndpointName"] = a.artifact_endpoint_name();
  o["resourceType"] = optional_text(a.has_resource_type(), a.resource_type());
  o["metadata"] = std::move(metadata);
  return o;
}

// One entry per artifact of the reply, in reply order.
template <class Artifacts>
std::vector<json::Value> artifact_list_json(const Artifacts& artifacts) {
  std::vector<json::Value> out;
  out.reserve(static_cast<size_t>(artifacts.size()));
  for (const auto& a : artifacts) out.push_back(artifact_entry(a));
  return out;
}

}  // namespace qel::dashboard_admin_commands::list_artifacts
