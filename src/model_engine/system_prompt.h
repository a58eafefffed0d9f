// Rendering of a thread's system prompt, which may be a template over facts of the conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace qel::commands::stream_chat_command {

// A thread file and the number of chunks stored for it.
struct DocumentChunkCount {
  std::string name;
  uint32_t chunks = 0;
};

// A prompt without both "{{" and "}}" comes back unchanged. Otherwise it is rendered with the
// variables current_date, detected_language, documents ([{"name", "chunks"}]),
// conversation_started_date and, with an extension context, `extension` and each of its members
// (inserted last, so they replace same-named variables). Errors: "jinja template error: {}"
// (syntax) and "jinja render error: {}".
Result<std::string> render_system_prompt(std::string_view prompt, std::string_view current_date,
                                         std::string_view detected_language,
                                         const std::vector<DocumentChunkCount>& documents,
                                         std::string_view conversation_started_date,
                                         const std::optional<json::Value>& extension_context);

// On the chat's merged model settings: a null tokenWindow is removed; a string one becomes the
// integer it spells (digit-string rule, 64-bit) or is removed with an error log; other kinds stay.
void normalize_token_window_setting(json::Value& settings);

// On merged model settings without a tokenWindow: the backend's inferred context window, else
// 8192 (with an error log).
void fill_token_window_setting(json::Value& settings, std::optional<uint32_t> inferred_window);

}  // namespace qel::commands::stream_chat_command
