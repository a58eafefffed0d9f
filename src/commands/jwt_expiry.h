// Whether a dashboard token should be renewed: only its payload's expiry claim is read, without
// checking the signature. Anything unreadable counts as a need to renew.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace qel::commands {

// True when the token expires within the hour (3600 s or less left) or cannot be read.
bool jwt_needs_refresh(std::string_view token);
// The same against a given clock reading (an error: the clock reads before the Unix epoch).
bool jwt_needs_refresh_at(std::string_view token, const Result<uint64_t>& now_unix_seconds);

}  // namespace qel::commands
