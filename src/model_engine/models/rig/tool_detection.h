// Whether a model calls tools and accepts images, judged from marker strings in its chat template
// as the inference server reports it under /props.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "src/model_engine/caused_error.h"

namespace qel::model_engine::models::rig::tool_detection {

inline constexpr std::array<std::string_view, 15> VISION_MARKERS = {
    "<image>",        "</image>",      "<|image|>",        "<|vision|>",     "{%- if message.images %}",
    "{% if message.images %}", "message.images", "<|image_pad|>", "[IMG]",   "<img>",
    "<image_token>",  "<|vision_start|>", "<|vision_end|>", "image_content", "image_url"};

inline constexpr std::array<std::string_view, 16> TOOL_CALLING_MARKERS = {
    "<tool_call>",   "</tool_call>",  "<|tool|>",       "<|/tool|>",
    "{%- if tools %}", "{% if tools %}", "{%- if tools is defined %}", "{% if tools is defined %}",
    "tool_calls",    "<function",     "<<functions>>",  "<|python_tag|>",
    "<tool>",        "</tool>",       "available_tools", "function_call"};

// The "chat_template" member of a /props reply body (empty when absent; other members ignored).
// Fails with "Failed to parse /props response as JSON", the parse error as its cause, when the
// body is not JSON or the member is not a string or occurs twice.
CausedResult<std::string> parse_props_response(std::string_view body);

// Case-insensitive (full Unicode lower-casing) search for the markers in table order; the first
// found decides. Both write one debug line.
bool detect_tool_calling_support(std::string_view chat_template);
bool detect_vision_support(std::string_view chat_template);

}  // namespace qel::model_engine::models::rig::tool_detection
