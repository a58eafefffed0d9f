/*
 * Builds the JSON Schema object for a tool's parameters, copying each name, type and description
 * out of its string view so the result does not depend on the caller's text staying alive.
 */
#include "src/model_engine/rig_tools/tool_contract.h"

namespace qel::model_engine::rig_tools {

json::Value object_schema(std::initializer_list<SchemaProperty> properties,
                          std::initializer_list<std::string_view> required) {
  json::Value props = json::Value::object();
  for (const auto& p : properties) {
    props[std::string(p.name)] = json::Value{{"type", std::string(p.type)}, {"description", std::string(p.description)}};
  }
  json::Value names = json::Value::array();
  for (auto r : required) names.push_back(std::string(r));
  return json::Value{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(names)}};
}

}  // namespace qel::model_engine::rig_tools
