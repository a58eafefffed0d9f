#include "qel-objects/src/compact.h"
#include "src/dashboard_admin_commands/handlers.h"

namespace qel::dashboard_admin_commands {

Json plain_ok() { return Json{{"status", "ok"}}; }

qel_dashboard::ToolObject tool_object(std::string name, std::string description, std::string tool_type,
                                      std::string config_json) {
  qel_dashboard::ToolObject tool;
  tool.set_name(std::move(name));
  tool.set_description(std::move(description));
  tool.set_tool_type(std::move(tool_type));
  tool.set_config_json(std::move(config_json));
  tool.set_timestamp_created(0);
  tool.set_timestamp_updated(0);
  return tool;
}

qel_dashboard::ServerObject server_object(std::string name, std::string address, std::string api_key) {
  qel_dashboard::ServerObject server;
  server.set_name(std::move(name));
  server.set_address(std::move(address));
  server.set_api_key(std::move(api_key));
  server.set_timestamp_created(0);
  server.set_timestamp_updated(0);
  return server;
}

qel_dashboard::AgentObject agent_object(std::string name, std::string description, std::string instructions,
                                        uint8_t creativity, std::vector<std::string> tools) {
  qel_dashboard::AgentObject agent;
  agent.set_name(std::move(name));
  agent.set_description(std::move(description));
  agent.set_instructions(std::move(instructions));
  agent.set_creativity(creativity);
  agent.set_timestamp_created(0);
  agent.set_timestamp_updated(0);
  for (auto& tool : tools) agent.add_tools(std::move(tool));
  return agent;
}

std::string compact_json_text(const Json& value) {
  // Objects keep their keys in byte order; texts read from the interface are valid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

qel_dashboard::ModelObject model_object(const qel_objects::model::ModelDownloadEntry& entry, std::string name,
                                        const std::vector<qel_objects::model::ModelType>& types,
                                        const Json& extra_config, std::string location, std::string safety_level) {
  qel_dashboard::ModelObject model;
  model.set_name(std::move(name));
  for (auto type : types) model.add_modeltype(std::string(qel_objects::model::to_string(type)));
  // An entry read from the interface always has a compact form; a failure would leave the bytes empty.
  if (auto bytes = qel_objects::model::serialize_compact(entry); bytes.ok()) model.set_entry(std::move(*bytes));
  model.set_extrasettingsjson(compact_json_text(extra_config));
  model.set_location(std::move(location));
  model.set_safetylevel(std::move(safety_level));
  return model;
}

qel_dashboard::ExtensionObject extension_object(add_extension::DashboardExtensionInput input) {
  qel_dashboard::ExtensionObject e;
  e.set_name(std::move(input.name));
  e.set_extension_id(std::move(input.extension_id));
  e.set_version(std::move(input.version));
  e.set_author(std::move(input.author));
  e.set_description(std::move(input.description));
  e.set_package_url(std::move(input.package_url));
  e.set_payload_url(std::move(input.payload_url));
  e.set_payload_sha256(std::move(input.payload_sha256));
  e.set_manifest_json(std::move(input.manifest_json));
  if (input.artifact_id) e.set_artifact_id(std::move(*input.artifact_id));
  e.set_timestamp_created(0);
  e.set_timestamp_updated(0);
  e.set_auto_install(input.auto_install);
  return e;
}

namespace {
// The fields that the creation and the update of an endpoint share.
template <class Message, class Payload>
void fill_endpoint(Message& m, Payload& p) {
  m.set_workspace_id(std::move(p.workspace_id));
  m.set_name(std::move(p.name));
  if (p.endpoint) m.set_endpoint(std::move(*p.endpoint));
  m.set_region(std::move(p.region));
  m.set_bucket(std::move(p.bucket));
  m.set_public_base_url(std::move(p.public_base_url));
  m.set_path_style(p.path_style);
  m.set_key_prefix(std::move(p.key_prefix));
  if (p.access_key_id) m.set_access_key_id(std::move(*p.access_key_id));
  if (p.secret_access_key) m.set_secret_access_key(std::move(*p.secret_access_key));
  m.set_provider(std::move(p.provider));
}
}  // namespace

qel_dashboard::CreateArtifactEndpointObj endpoint_request(create_artifact_endpoint::CreateArtifactEndpointPayload p) {
  qel_dashboard::CreateArtifactEndpointObj m;
  fill_endpoint(m, p);
  m.set_set_active(p.set_active);
  return m;
}

qel_dashboard::UpdateArtifactEndpointObj endpoint_request(update_artifact_endpoint::UpdateArtifactEndpointPayload p) {
  qel_dashboard::UpdateArtifactEndpointObj m;
  fill_endpoint(m, p);
  m.set_endpoint_id(std::move(p.endpoint_id));
  m.set_clear_access_key_id(p.clear_access_key_id);
  m.set_clear_secret_access_key(p.clear_secret_access_key);
  return m;
}

}  // namespace qel::dashboard_admin_commands
