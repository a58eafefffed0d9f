// The typed view of a model request's options object, read leniently: a bad options object never
// fails a request, it falls back to the defaults with a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/codec.h"
#include "common/result.h"
#include "src/model_engine/toolcalling_status.h"

namespace qel::model_engine::models::rig {

// How much earlier reasoning is replayed with the history.
enum class ReasoningHistoryMode : uint8_t { AddAllReasoning, SkipAllReasoning, AddLastReasoning };

constexpr auto qel_enum(codec::tag<ReasoningHistoryMode>) {
  return codec::enumeration<ReasoningHistoryMode>("addAllReasoning", "skipAllReasoning", "addLastReasoning");
}

// A window of exactly this many tokens is enough for the built-in tools.
inline constexpr uint64_t TOOLCALLING_MIN_TOKEN_WINDOW = 32768;

struct RigOptions {
  ReasoningHistoryMode reasoning_history_mode = ReasoningHistoryMode::AddAllReasoning;
  bool allow_thinking = false;
  uint32_t token_window = 0;
  bool disable_tools = false;
  std::unordered_map<std::string, bool> enabled_builtin_tools;

  // Never fails: no value gives the defaults silently; a string tokenWindow is repaired (trimmed
  // and parsed, or dropped with a warning); any other read error gives the defaults with a warning
  // naming `context`.
  static RigOptions parse_or_default(std::optional<json::Value> value, std::string_view context);
  // The first option of `value` (an object) that does not read, with why: "`allowThinking`:
  // invalid type: string \"yes\", expected a boolean"; none when every option reads. A text
  // tokenWindow is left to parse_or_default's own rule.
  static std::optional<std::string> unreadable_option(const json::Value& value);

  // All five keys, always present.
  json::Value to_json_value() const;

  bool operator==(const RigOptions&) const = default;
};

constexpr auto qel_record(codec::tag<RigOptions>) {
  using namespace codec;
  return record<RigOptions>("RigOptions", defaulted("reasoningHistoryMode", &RigOptions::reasoning_history_mode),
                            defaulted("allowThinking", &RigOptions::allow_thinking),
                            defaulted("tokenWindow", &RigOptions::token_window),
                            defaulted("disableTools", &RigOptions::disable_tools),
                            defaulted("enabledBuiltinTools", &RigOptions::enabled_builtin_tools));
}

// From the raw options object: an absent tokenWindow counts as 0; a value that is not a
// non-negative JSON integer fails with "Cant parse tokenWindow to u64". Never UnsupportedLlm.
Result<commands::is_toolcalling_supported::ToolcallingSupportStatus> toolcalling_status_for_options(
    const json::Value& options);

// The digit-string rule for a tokenWindow given as text: trimmed of Unicode white space, an
// optional "+" and one or more ASCII digits, at most `max`.
std::optional<uint64_t> parse_digit_string(std::string_view text, uint64_t max);

// A text as a quoted, escaped string literal, as the log lines show a rejected value.
std::string quoted_text(std::string_view text);

}  // namespace qel::model_engine::models::rig
