/*
 * Splits text into pieces by simple byte rules and gives each piece an id computed from its bytes
 * alone, so equal pieces get equal ids in any process.
 */
#include "testing/fake_llama.h"

namespace qel::testing {

const char* const kDefaultChatTemplate =
    "{%- if tools %}<|im_start|>system\nYou may call these tools:\n{%- for tool in tools %}\n{{ tool | tojson }}\n"
    "{%- endfor %}\nAnswer a call as <tool_call>{\"name\": ..., \"arguments\": ...}</tool_call><|im_end|>\n{%- endif %}\n"
    "{%- for message in messages %}<|im_start|>{{ message.role }}\n{{ message.content }}<|im_end|>\n{%- endfor %}\n"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n{%- endif %}";

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

uint32_t piece_id(std::string_view piece) {
  uint32_t h = 2166136261u;
  // Read as unsigned char so that bytes above 127 hash alike whether char is signed or not; the
  // multiplication wraps at 32 bits.
  for (unsigned char c : piece) h = (h ^ c) * 16777619u;
  return 100 + h % 50000;
}

}  // namespace

// "Hi, you " gives "Hi", ",", " you" and " "; empty text gives no pieces.
std::vector<FakeToken> fake_tokenize(std::string_view text, bool add_special) {
  std::vector<FakeToken> out;
  if (add_special) out.push_back({1, "<s>"});
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && space(text[i])) ++i;
    if (i < text.size()) {
      if (alnum(text[i])) {
        while (i < text.size() && alnum(text[i])) ++i;
      } else {
        // The first byte is taken unconditionally, so even a stray continuation byte moves the
        // loop on.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      }
    }
    std::string piece(text.substr(start, i - start));
    // Braces fix left-to-right evaluation, so the id is computed before the piece is moved from.
    out.push_back({piece_id(piece), std::move(piece)});
  }
  return out;
}

}  // namespace qel::testing
