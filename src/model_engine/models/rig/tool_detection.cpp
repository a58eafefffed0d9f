#include "src/model_engine/models/rig/tool_detection.h"

#include "common/codec.h"
#include "common/log.h"
#include "common/unicode.h"

namespace qel::model_engine::models::rig::tool_detection {
namespace {

constexpr const char* kTarget = "ponterra_lib::model_engine::models::rig::tool_detection";

struct PropsResponse {
  std::string chat_template;
};

constexpr auto qel_record(codec::tag<PropsResponse>) {
  using namespace codec;
  return record<PropsResponse>("PropsResponse", defaulted("chat_template", &PropsResponse::chat_template));
}

template <size_t N>
const std::string_view* find_marker(std::string_view chat_template, const std::array<std::string_view, N>& markers) {
  const std::string lowered = unicode::to_lower(chat_template);
  for (const auto& marker : markers) {
    if (lowered.find(unicode::to_lower(marker)) != std::string::npos) return &marker;
  }
  return nullptr;
}

}  // namespace

CausedResult<std::string> parse_props_response(std::string_view body) {
  auto props = codec::from_text<PropsResponse>(body);
  if (!props.ok()) return Err(CausedError("Failed to parse /props response as JSON", props.error()));
  return std::move(props->chat_template);
}

bool detect_vision_support(std::string_view chat_template) {
  if (const auto* m = find_marker(chat_template, VISION_MARKERS)) {
    QEL_DEBUG(kTarget, "Vision support detected: found marker '{}'", *m);
    return true;
  }
  QEL_DEBUG(kTarget, "No vision markers found in chat template");
  return false;
}

bool detect_tool_calling_support(std::string_view chat_template) {
  if (const auto* m = find_marker(chat_template, TOOL_CALLING_MARKERS)) {
    QEL_DEBUG(kTarget, "Tool calling support detected: found marker '{}'", *m);
    return true;
  }
  QEL_DEBUG(kTarget, "No tool calling markers found in chat template");
  return false;
}

}  // namespace qel::model_engine::models::rig::tool_detection
