#include "src/commands/jwt_expiry.h"

#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/result.h"
#include "common/utc_time.h"

namespace qel::commands {

namespace {

constexpr std::string_view kTarget = "ponterra_lib::commands::jwt_check";
constexpr uint64_t kRefreshWindow = 3600;

Result<uint64_t> expiry(std::string_view token) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    segments.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (segments.size() == 1) return Err("JWT is missing a payload segment");
  if (segments.size() == 2) return Err("JWT is missing a signature segment");
  if (segments.size() > 3) return Err("JWT has too many segments");
  auto bytes = encoding::base64url_decode(segments[1]);
  if (!bytes.ok()) return Err("Failed to decode JWT payload");
  auto payload = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!payload.ok()) return Err("Failed to parse JWT payload JSON");
  if (!payload->is_object()) return Err("JWT payload is missing exp claim");
  auto exp = payload->find("exp");
  // Only a non-negative integer written without fraction or exponent is read as unsigned.
  if (exp == payload->end() || !exp->is_number_unsigned()) return Err("JWT payload is missing exp claim");
  return exp->get<uint64_t>();
}

}  // namespace

bool jwt_needs_refresh_at(std::string_view token, const Result<uint64_t>& now) {
  auto exp = expiry(token);
  if (!exp.ok()) {
    QEL_DEBUG(kTarget, "JWT expiry inspection failed, forcing refresh: {}", exp.error().message);
    return true;
  }
  if (!now.ok()) {
    QEL_DEBUG(kTarget, "System clock is before the Unix epoch, forcing refresh: {}", now.error().message);
    return true;
  }
  uint64_t remaining = *exp > *now ? *exp - *now : 0;
  return remaining <= kRefreshWindow;
}

bool jwt_needs_refresh(std::string_view token) {
  return jwt_needs_refresh_at(token, utc::unix_seconds_now());
}

}  // namespace qel::commands
