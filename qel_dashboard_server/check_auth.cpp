#include "qel_dashboard_server/check_auth.h"

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/utils/jwt.h"

namespace qel::dashboard_server::check_auth {

Result<records::User, RpcStatus> authenticate_request(const Metadata& metadata) {
  QEL_TRY(auto config, objects::server_config::server_config());
  QEL_TRY(docdb::Database db, database::get_database());
  return authenticate_request(metadata, *config, std::move(db), system_clock());
}

Result<records::User, RpcStatus> authenticate_request(const Metadata& metadata,
                                                      const objects::server_config::ServerConfig& config,
                                                      docdb::Database db, const Clock& clock) {
  const std::string* token = metadata_value(metadata, "authorization");
  if (!token) return Err(unauthenticated("No valid auth token"));
  for (unsigned char c : *token) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return Err(invalid_argument("authentication invalid"));
  }
  auto claims = jwt::verify_hs256(*token, config.signing_key, clock.unix_seconds());
  if (!claims.ok()) return Err(unauthenticated("Token invalid: " + claims.error().message));
  auto sub = claims->find("sub");
  if (sub == claims->end()) return Err(unauthenticated("Token missing subject"));
  const std::string subject = sub->get<std::string>();
  const size_t colon = subject.find(':');
  if (colon == std::string::npos) return Err(unauthenticated("Token subject invalid"));
  const docdb::RecordId user_id{subject.substr(0, colon), subject.substr(colon + 1)};

  auto result = db.query("SELECT * FROM user WHERE id = $user_id", {{"user_id", docdb::Value(user_id)}});
  if (!result.ok()) return Err(internal_error("Failed to query authenticated user: " + result.error().message));
  if (!result->empty() && !(*result)[0].ok()) {
    return Err(internal_error("Failed to query authenticated user: " + (*result)[0].error().message));
  }
  auto user = records::take_one<records::User>(*result, 0);
  if (!user.ok()) return Err(internal_error("Failed to decode authenticated user: " + user.error().message));
  if (!user->has_value()) return Err(unauthenticated("User not found"));
  if (!(*user)->id) return Err(internal_error("Authenticated user record is missing id"));
  return std::move(**user);
}

}  // namespace qel::dashboard_server::check_auth
