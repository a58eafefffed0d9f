// Shared by the streaming reply parsers: how much of the end of a text could be the beginning of
// a tag that the next chunk completes.
#pragma once

#include <cstddef>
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

// True when `text` is shorter than `tag` and equal to its first bytes.
inline bool is_tag_prefix(std::string_view text, std::string_view tag) {
  return text.size() < tag.size() && tag.substr(0, text.size()) == text;
}

}  // namespace qel::model_engine::models::rig
