// Bytes as lowercase hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qel::utils {

// Appends two lowercase hexadecimal digits per byte, high four bits first, to `out`.
void append_lower_hex(std::span<const uint8_t> bytes, std::string& out);

}  // namespace qel::utils
