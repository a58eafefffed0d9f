/*
 * Renders a prompt against a JSON object of conversation facts and puts the tokenWindow entry of
 * the model settings in order. Rendering stops at the first failure, parse before render, and
 * hands it back as an error text. The two settings functions edit the caller's JSON in place and
 * log an error when they drop a bad string or fall back to a default.
 */
#include "src/model_engine/system_prompt.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"
#include "platform/templates/template.h"
#include "src/model_engine/models/rig/rig_options.h"

namespace qel::commands::stream_chat_command {
namespace {
constexpr const char* kTarget = "ponterra_lib::commands::stream_chat_command";
}

Result<std::string> render_system_prompt(std::string_view prompt, std::string_view current_date,
                                         std::string_view detected_language,
                                         const std::vector<DocumentChunkCount>& documents,
                                         std::string_view conversation_started_date,
                                         const std::optional<json::Value>& extension_context) {
  // One missing marker is enough to skip the parser, so a prompt holding only "{% if x %}" tags
  // comes back with them unrendered.
  if (prompt.find("{{") == std::string_view::npos || prompt.find("}}") == std::string_view::npos) {
    return std::string(prompt);
  }
  auto tmpl = templates::Template::parse(prompt);
  if (!tmpl.ok()) return Err(fmt::format("jinja template error: {}", tmpl.error().message));

  json::Value context = json::Value::object();
  context["current_date"] = std::string(current_date);
  context["detected_language"] = std::string(detected_language);
  json::Value docs = json::Value::array();
  for (const auto& d : documents) docs.push_back(json::Value{{"name", d.name}, {"chunks", d.chunks}});
  context["documents"] = std::move(docs);
  context["conversation_started_date"] = std::string(conversation_started_date);
  if (extension_context) {
    // A context that is not an object still defines `extension`, as an empty object, and adds no
    // other variable.
    context["extension"] = extension_context->is_object() ? *extension_context : json::Value::object();
    if (extension_context->is_object()) {
      // A member that is itself called "extension" replaces the whole object stored just above.
      for (const auto& [key, value] : extension_context->items()) context[key] = value;
    }
  }

  auto rendered = tmpl->render(context);
  if (!rendered.ok()) return Err(fmt::format("jinja render error: {}", rendered.error().message));
  return std::move(rendered).value();
}

void normalize_token_window_setting(json::Value& settings) {
  if (!settings.is_object()) return;
  auto it = settings.find("tokenWindow");
  if (it == settings.end()) return;
  if (it->is_null()) {
    settings.erase(it);
    return;
  }
  if (!it->is_string()) return;
  // `raw` refers into the settings value, so it must not be read once the entry is erased or
  // overwritten.
  const std::string& raw = it->get_ref<const std::string&>();
  if (unicode::trim(raw).empty()) {
    QEL_ERROR(kTarget, "Received empty string tokenWindow in merged model settings. Removing invalid value.");
    settings.erase(it);
  } else if (auto n = model_engine::models::rig::parse_digit_string(raw, UINT64_MAX)) {
    *it = *n;
  } else {
    // Logged before the erase because the message still reads `raw`.
    QEL_ERROR(kTarget, "Received invalid string tokenWindow {} in merged model settings. Removing invalid value.",
              model_engine::models::rig::quoted_text(raw));
    settings.erase(it);
  }
}

void fill_token_window_setting(json::Value& settings, std::optional<uint32_t> inferred_window) {
  // A null tokenWindow counts as present here, so it gets replaced only if
  // normalize_token_window_setting has removed it first.
  if (settings.contains("tokenWindow")) return;
  if (inferred_window) {
    settings["tokenWindow"] = *inferred_window;
  } else {
    QEL_ERROR(kTarget, "Couldn't find inferred context window, using a fallback of 8192!");
    settings["tokenWindow"] = 8192;
  }
}

}  // namespace qel::commands::stream_chat_command
