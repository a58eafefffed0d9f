// The loading state of one model and the capabilities a model reports, with their textual forms.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"

namespace qel::app::model_engine {

struct Unloaded {
  bool operator==(const Unloaded&) const = default;
};
struct Loading {
  uint8_t percent = 0;
  bool operator==(const Loading&) const = default;
};
struct Loaded {
  bool operator==(const Loaded&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using LoadingStatus = std::variant<Unloaded, Loading, Loaded, Failed>;

// "unloaded", "loading", "loaded" or "failed".
std::string to_status_string(const LoadingStatus& status);
// Unloaded, Loading { status_pct: 40 }, Loaded, Failed { message: "no file" }
std::string debug_form(const LoadingStatus& status);
// "unloaded", {"loading": {"status_pct": 40}}, "loaded", {"failed": {"message": text}}
json::Value to_json(const LoadingStatus& status);
// The payload of one onModelStatus event: {"modelId", "status"} plus "pct" while loading and
// "message" after a failure.
json::Value model_status_payload(std::string model_id, LoadingStatus status);

struct ModelStatusEvent {
  std::string model_id;
  LoadingStatus status;
};
// ModelStatusEvent { model_id: "m", status: Loading { status_pct: 40 } }
std::string debug_form(const ModelStatusEvent& event);

enum class LlmAttribute : unsigned char { SwitchableThinking, ForcedThinking, NoThinking, ToolCalling, Vision };
// "switchableThinking", "forcedThinking", "noThinking", "toolCalling", "vision"
std::string_view serialize(LlmAttribute attribute);

}  // namespace qel::app::model_engine

template <>
struct fmt::formatter<qel::app::model_engine::LoadingStatus> : fmt::formatter<std::string> {
  auto format(const qel::app::model_engine::LoadingStatus& s, format_context& ctx) const {
    return fmt::formatter<std::string>::format(qel::app::model_engine::debug_form(s), ctx);
  }
};
