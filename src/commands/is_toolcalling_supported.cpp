#include "src/commands/is_toolcalling_supported.h"

#include <algorithm>

#include "common/error_shapes.h"
#include "src/commands/deep_merge_json.h"
#include "src/commands/handlers.h"
#include "src/model_engine/engine_state.h"
#include "src/model_engine/models/rig/rig_options.h"

namespace qel::commands::is_toolcalling_supported {

Result<ToolcallingSupportStatus, json::Value> check(const model_engine::ModelEngine& engine,
                                                    const std::string& model_id, const db::chat::ThreadData& thread,
                                                    const std::optional<json::Value>& extra_options) {
  // The backend stays usable while it is asked, even if the model is removed meanwhile.
  auto backend = engine.get_model(model_id);
  if (!backend.ok()) return Err(error_object("cant_get_llm", backend.error().message));
  const auto attributes = (*backend)->attributes();
  if (std::find(attributes.begin(), attributes.end(), model_engine::LlmAttribute::ToolCalling) == attributes.end()) {
    return ToolcallingSupportStatus::UnsupportedLlm;
  }
  auto registered = engine.model_settings(model_id);
  if (!registered.ok()) return Err(error_object("cant_get_llm_settings", registered.error().message));
  json::Value merged = deep_merge_json(*registered, thread.model_settings);
  if (extra_options) merged = deep_merge_json(merged, *extra_options);

  // A token window in the settings decides alone: only a non-negative integer of at least 32768
  // allows tools; any other value (a fraction, a text of digits, null) does not.
  if (merged.is_object() && merged.contains("tokenWindow")) {
    auto status = model_engine::models::rig::toolcalling_status_for_options(merged);
    return status.ok() ? *status : ToolcallingSupportStatus::UnsupportedTooSmallTokenWindow;
  }
  const std::optional<uint32_t> window = (*backend)->inferred_context_window();
  return window && *window >= model_engine::models::rig::TOOLCALLING_MIN_TOKEN_WINDOW
             ? ToolcallingSupportStatus::Supported
             : ToolcallingSupportStatus::UnsupportedTooSmallTokenWindow;
}

}  // namespace qel::commands::is_toolcalling_supported

namespace qel::commands {

CommandResult handle_is_toolcalling_supported(const Call& call, ModelEngineState& engine, std::string model_id,
                                              db::chat::ThreadData thread, std::optional<Json> extra_options) {
  begin_model_read(call, engine, model_id);
  auto status = is_toolcalling_supported::check(engine, model_id, thread, extra_options);
  if (!status.ok()) return reject(std::move(status).error());
  return reply_record(*status);
}

}  // namespace qel::commands
