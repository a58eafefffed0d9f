/*
 * Appends the encoder's text to `out`, so whatever the string already holds stays.
 */
#include "src/utils/hex.h"

#include "common/encoding.h"

namespace qel::utils {

void append_lower_hex(std::span<const uint8_t> bytes, std::string& out) {
  out += encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qel::utils
