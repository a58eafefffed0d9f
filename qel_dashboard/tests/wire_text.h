// Bytes as spaced upper-case hex ("0A 02 6F 6B") and back, for wire examples in tests and for
// fuzz reports.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qel_dashboard::testing {

inline std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

inline std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size() + 1; i += 3) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace qel_dashboard::testing
