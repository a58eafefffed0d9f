/*
 * Turns the options object of a model request into typed settings and judges from the raw object
 * whether the context window is big enough for tool calling. The lenient path repairs a
 * tokenWindow given as text and then reads the record in one go, ending in defaults if that fails.
 * The option check and the tool-calling status report errors instead, and the status does not
 * repair text. No state is kept between calls.
 */
#include "src/model_engine/models/rig/rig_options.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"

namespace qel::model_engine::models::rig {
namespace {
constexpr const char* kTarget = "ponterra_lib::model_engine::models::rig";
}

std::optional<uint64_t> parse_digit_string(std::string_view text, uint64_t max) {
  std::string_view t = unicode::trim(text);
  // The sign goes after the trim, so " +8192 " reads as 8192, while "+" alone and "+ 5" give
  // nothing.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d never passes max. With max 4294967295 and v
    // 429496729, a next digit 5 is taken (limit 429496729) and a 6 is refused (limit 429496728).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string quoted_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

RigOptions RigOptions::parse_or_default(std::optional<json::Value> value, std::string_view context) {
  if (!value) return {};
  if (value->is_object()) {
    auto it = value->find("tokenWindow");
    if (it != value->end() && it->is_string()) {
      const std::string& raw = it->get_ref<const std::string&>();
      if (unicode::trim(raw).empty()) {
        QEL_WARN(kTarget,
                 "Invalid empty string tokenWindow received in {}. Removing field and falling back to defaults.",
                 context);
        value->erase(it);
      } else if (auto n = parse_digit_string(raw, UINT32_MAX)) {
        *it = *n;
      } else {
        QEL_WARN(kTarget, "Invalid string tokenWindow {} received in {}. Removing field and falling back to defaults.",
                 quoted_text(raw), context);
        // raw refers to the string inside this element, so it has to be logged before the erase.
        value->erase(it);
      }
    }
  }
  auto read = codec::from_value<RigOptions>(static_cast<const json::Value&>(*value));
  if (read.ok()) return std::move(read).value();
  QEL_WARN(kTarget, "Failed to parse RigOptions in {}: {}. Payload: {}. Falling back to defaults.", context,
           read.error().message, json::dump(*value));
  // One unreadable option costs all of them: a bad allowThinking also drops a good tokenWindow of
  // 8192 back to 0.
  return {};
}

std::optional<std::string> RigOptions::unreadable_option(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, option] : value.items()) {
    if (key == "tokenWindow" && option.is_string()) continue;
    // Reading each option in an object of its own ties the error to its key; this works because
    // every field of the record has a default.
    auto read = codec::from_value<RigOptions>(json::Value{{key, option}});
    if (!read.ok()) return "`" + key + "`: " + read.error().message;
  }
  return std::nullopt;
}

json::Value RigOptions::to_json_value() const { return codec::to_value(*this); }

Result<commands::is_toolcalling_supported::ToolcallingSupportStatus> toolcalling_status_for_options(
    const json::Value& options) {
  using commands::is_toolcalling_supported::ToolcallingSupportStatus;
  // Stays 0 for options that are no object or have no tokenWindow, which then report a window that
  // is too small, not an error.
  uint64_t window = 0;
  if (options.is_object()) {
    auto it = options.find("tokenWindow");
    if (it != options.end()) {
      // Integers may be stored signed or unsigned, so both forms are accepted; -1, 8192.0 and
      // "8192" fail.
      if (it->is_number_unsigned()) {
        window = it->get<uint64_t>();
      } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        window = static_cast<uint64_t>(it->get<int64_t>());
      } else {
        return Err(std::string("Cant parse tokenWindow to u64"));
      }
    }
  }
  return window < TOOLCALLING_MIN_TOKEN_WINDOW ? ToolcallingSupportStatus::UnsupportedTooSmallTokenWindow
                                               : ToolcallingSupportStatus::Supported;
}

}  // namespace qel::model_engine::models::rig
