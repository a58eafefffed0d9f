#include "src/commands/model_library_attributes.h"

#include <string>

namespace qel::commands::get_model_library_state_command {

std::vector<json::Value> attribute_names(std::vector<app::model_engine::LlmAttribute> attributes) {
  std::vector<json::Value> out;
  out.reserve(attributes.size());
  for (auto a : attributes) out.emplace_back(std::string(app::model_engine::serialize(a)));
  return out;
}

}  // namespace qel::commands::get_model_library_state_command
