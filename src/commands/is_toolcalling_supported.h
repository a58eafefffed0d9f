// Whether a registered model can safely be sent a chat request with tools: it reports tool
// calling, and the token window the request will run with is at least 32768 tokens.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "src/db/chat/thread.h"
#include "src/model_engine/engine.h"
#include "src/model_engine/toolcalling_status.h"

namespace qel::commands::is_toolcalling_supported {

// The answer for the model registered under `model_id`, with the thread's model settings and the
// call's extra options laid over the registered settings (the latter win). Failures:
// {"error": "cant_get_llm" | "cant_get_llm_settings", "message": text}.
Result<ToolcallingSupportStatus, json::Value> check(const model_engine::ModelEngine& engine,
                                                    const std::string& model_id, const db::chat::ThreadData& thread,
                                                    const std::optional<json::Value>& extra_options);

}  // namespace qel::commands::is_toolcalling_supported
