// The chat template the inference server reports on GET {base}/props.
#pragma once

#include <string>

#include "src/model_engine/caused_error.h"

namespace qel::model_engine::models::rig::tool_detection {

// Errors "Failed to query /props endpoint" (transport, 10-second limit), "Server /props endpoint
// returned error status: {}" ("404 Not Found") and "Failed to parse /props response as JSON".
CausedResult<std::string> fetch_chat_template(const std::string& base_url);

}  // namespace qel::model_engine::models::rig::tool_detection
