// Strict Base64 (RFC 4648 section 4, "=" padding), base64url (section 5, no padding) and
// lower-case hexadecimal. Decoders accept only the canonical form: no white space, no stray
// padding, no non-zero bits left over in the last symbol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qel::encoding {

using Bytes = std::vector<uint8_t>;

std::string base64_encode(std::string_view bytes);
std::string base64_encode(const Bytes& bytes);
// Standard alphabet, padding to a multiple of four required.
Result<Bytes> base64_decode(std::string_view text);
// Standard alphabet with the trailing "=" left off (gRPC binary header values).
std::string base64_encode_unpadded(std::string_view bytes);

std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(const Bytes& bytes);
// URL-safe alphabet ("-", "_"), no padding: any "=" is refused.
Result<Bytes> base64url_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);
std::string hex_encode(const Bytes& bytes);
// Accepts both letter cases; an odd length or a non-hex character fails.
Result<Bytes> hex_decode(std::string_view text);

// Convenience for callers that hold bytes in a std::string.
inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace qel::encoding
