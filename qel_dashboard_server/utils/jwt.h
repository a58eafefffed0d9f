// HS256 JSON Web Tokens (RFC 7515 compact form, RFC 7519 claims): signing and the checks every
// authenticated call makes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qel::dashboard_server::jwt {

inline constexpr size_t kMinKeyBytes = 12;
inline constexpr size_t kMaxTokenBytes = 1'000'000;
inline constexpr size_t kMaxHeaderBytes = 8192;
// Clock tolerance of the time claims.
inline constexpr uint64_t kLeewaySeconds = 900;

// base64url of HMAC-SHA-256(signing input) under the key.
std::string hs256_signature(std::string_view signing_input, const std::vector<uint8_t>& key);
// HMAC-SHA-256 of `data` under `key`, raw bytes.
std::vector<uint8_t> hmac_sha256(const std::vector<uint8_t>& key, std::string_view data);

// header.claims.signature from the two JSON texts as given. Fails for a key shorter than 12 bytes.
Result<std::string> sign_hs256(std::string_view header_json, std::string_view claims_json,
                               const std::vector<uint8_t>& key);

// The token a sign-in issues: header {"alg":"HS256","typ":"JWT"}, claims sub, iat and nbf (now)
// and exp (now + validity).
Result<std::string> issue_token(std::string_view subject, uint64_t now, uint64_t validity_seconds,
                                const std::vector<uint8_t>& key);

// Checks a token and answers its claims. Refused (the error's message is the reason): a key
// shorter than 12 bytes; a token over 1,000,000 bytes or a header part over 8,192; anything but
// three base64url parts of JSON objects; "alg" other than "HS256"; a "typ" that is neither "JWT"
// nor ends in "+JWT" (in upper case); a non-empty "crit"; a wrong signature; time claims that are
// not whole non-negative numbers; "exp" more than 900 s past, "nbf" or "iat" more than 900 s ahead.
// Absent time claims pass.
Result<nlohmann::json> verify_hs256(std::string_view token, const std::vector<uint8_t>& key, uint64_t now);

}  // namespace qel::dashboard_server::jwt
