// The language a user writes in, among the three the prompts know.
#pragma once

#include <string_view>

namespace qel::commands {

enum class Language { Dutch, English, Italian };

// "Dutch", "English", "Italian".
std::string_view language_name(Language language);

// CLD2 in its best-effort mode, restricted to Dutch, English and Italian: the leading language's
// share of the three must exceed the next one's by at least 0.12, else (and for text without
// usable letters) English.
Language detect_text_language(std::string_view text);

}  // namespace qel::commands
