// The capability flags of a model as the model library reports them.
#pragma once

#include <vector>

#include "common/json.h"
#include "src/model_engine/loading_status.h"

namespace qel::commands::get_model_library_state_command {

// Each flag as its JSON string ("switchableThinking", "forcedThinking", "noThinking",
// "toolCalling" or "vision"), in the model's order.
std::vector<json::Value> attribute_names(std::vector<app::model_engine::LlmAttribute> attributes);

}  // namespace qel::commands::get_model_library_state_command
