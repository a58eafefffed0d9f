/*
 * Reads the chat template out of a /props reply and searches it for marker strings that hint at
 * image or tool support. Both detectors share one search and differ only in their marker table and
 * log wording. Nothing is kept between calls.
 */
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
  // A reply without the member gives an empty template, in which neither detector finds a marker.
  return record<PropsResponse>("PropsResponse", defaulted("chat_template", &PropsResponse::chat_template));
}

// The first marker, in table order, that the lower-cased template contains decides.
template <size_t N>
bool detect(std::string_view chat_template, const std::array<std::string_view, N>& markers, std::string_view found_kind,
            std::string_view none_kind) {
  const std::string lowered = unicode::to_lower(chat_template);
  for (const auto& marker : markers) {
    // The marker is lowered too, or "[IMG]" could never match the lowered template. Table order
    // affects only which marker is logged, not the answer.
    if (lowered.find(unicode::to_lower(marker)) != std::string::npos) {
      QEL_DEBUG(kTarget, "{} support detected: found marker '{}'", found_kind, marker);
      return true;
    }
  }
  QEL_DEBUG(kTarget, "No {} markers found in chat template", none_kind);
  return false;
}

}  // namespace

CausedResult<std::string> parse_props_response(std::string_view body) {
  auto props = codec::from_text<PropsResponse>(body);
  if (!props.ok()) return Err(CausedError("Failed to parse /props response as JSON", props.error()));
  return std::move(props->chat_template);
}

bool detect_vision_support(std::string_view chat_template) {
  return detect(chat_template, VISION_MARKERS, "Vision", "vision");
}

bool detect_tool_calling_support(std::string_view chat_template) {
  return detect(chat_template, TOOL_CALLING_MARKERS, "Tool calling", "tool calling");
}

}  // namespace qel::model_engine::models::rig::tool_detection
