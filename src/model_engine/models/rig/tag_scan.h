// Shared by the streaming reply parsers: joining a held-back tag beginning to the next chunk, and
// holding back the end of a text that could be the beginning of a tag.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::model_engine::models::rig {

// The k (1 <= k < tag.size()) for which `text` ends with the first k bytes of `tag`, trying k
// from 1 upwards; 0 when there is none. The tags start with a byte that occurs nowhere else in
// them, so at most one k matches.
inline size_t partial_tag_suffix(std::string_view text, std::string_view tag) {
  for (size_t k = 1; k < tag.size() && k <= text.size(); ++k) {
    if (text.substr(text.size() - k) == tag.substr(0, k)) return k;
  }
  return 0;
}

// The text to scan: the held-back tag beginning (emptied) followed by the chunk.
inline std::string join_pending(std::string& pending, std::string_view chunk) {
  std::string working = std::move(pending);
  pending.clear();
  working += chunk;
  return working;
}

// For a remainder in which `tag` was not found. A remainder that is itself shorter than the tag
// and a beginning of it is held back whole: answers false, `buffer` untouched. Otherwise the
// remainder goes to `buffer` except a trailing beginning of the tag, which is held back: true.
inline bool hold_partial_tag(std::string_view rest, std::string_view tag, std::string& buffer, std::string& pending) {
  if (rest.size() < tag.size() && tag.substr(0, rest.size()) == rest) {
    pending.assign(rest);
    return false;
  }
  const size_t k = partial_tag_suffix(rest, tag);
  buffer.append(rest.substr(0, rest.size() - k));
  pending.assign(rest.substr(rest.size() - k));
  return true;
}

// Appends a non-empty `buffer` to `result` (creating it) and empties the buffer.
inline void move_into(std::string& buffer, std::optional<std::string>& result) {
  if (buffer.empty()) return;
  if (result)
    *result += buffer;
  else
    result = std::move(buffer);
  buffer.clear();
}

// The buffer's content (the buffer emptied), or none when it is empty.
inline std::optional<std::string> take_buffer(std::string& buffer) {
  if (buffer.empty()) return std::nullopt;
  std::string out = std::move(buffer);
  buffer.clear();
  return out;
}

}  // namespace qel::model_engine::models::rig
