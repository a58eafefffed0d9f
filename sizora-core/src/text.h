// Small text helpers shared by the catalogue arithmetic, the hardware probe and the fit analysis.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qel::sizora {

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (contains(text, p)) return true;
  return false;
}

// An ordinary decimal number, the whole text: optional sign, digits with an optional point,
// optional exponent. Words such as "inf" or "nan" are not numbers here.
std::optional<double> parse_decimal(std::string_view text);

// An unsigned decimal integer, the whole text, with an optional leading "+"; none on overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text);

}  // namespace qel::sizora
