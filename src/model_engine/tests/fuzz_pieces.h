// Cuts a fuzz input into uneven pieces, their lengths (1 to 19) drawn from an 8-bit pattern, so
// that a streaming parser can be fed the same text cut in different places.
#pragma once

#include <string_view>
#include <vector>

namespace qel::model_engine::testing {

inline std::vector<std::string_view> cut_into_pieces(std::string_view text, unsigned pattern) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  for (unsigned i = 0; pos < text.size(); ++i) {
    const size_t len = 1 + ((pattern >> (i % 8)) * 7 + i) % 19;
    pieces.push_back(text.substr(pos, len));
    pos += len;
  }
  return pieces;
}

// One piece per byte.
inline std::vector<std::string_view> cut_into_bytes(std::string_view text) {
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  return bytes;
}

}  // namespace qel::model_engine::testing
