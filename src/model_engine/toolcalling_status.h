// Whether the built-in tools may be offered to a model.
#pragma once

#include <string_view>

#include "common/codec.h"

namespace qel::commands::is_toolcalling_supported {

enum class ToolcallingSupportStatus { Supported, UnsupportedTooSmallTokenWindow, UnsupportedLlm };

constexpr auto qel_enum(codec::tag<ToolcallingSupportStatus>) {
  return codec::enumeration<ToolcallingSupportStatus>("supported", "unsupported_too_small_token_window",
                                                      "unsupported_llm");
}

// The variant's name, as log lines show it.
constexpr std::string_view variant_name(ToolcallingSupportStatus s) {
  switch (s) {
    case ToolcallingSupportStatus::Supported: return "Supported";
    case ToolcallingSupportStatus::UnsupportedTooSmallTokenWindow: return "UnsupportedTooSmallTokenWindow";
    case ToolcallingSupportStatus::UnsupportedLlm: return "UnsupportedLlm";
  }
  return "";
}

}  // namespace qel::commands::is_toolcalling_supported
