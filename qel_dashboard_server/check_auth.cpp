#include "qel_dashboard_server/check_auth.h"

#include <string>
#include <unordered_map>
#include <mutex>
#include <utility>

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/utils/jwt.h"

namespace qel::dashboard_server::check_auth {
namespace {

// The accounts that calls were authenticated as lately, each as read after `stamp` was taken: one
// is used while the store answers that no commit has changed the user table since, so a call sees
// every committed change of its account at once, and most calls read no row to know their caller.
class AccountCache {
 public:
  static constexpr size_t kMaxAccounts = 1024;

  std::optional<records::User> find(const docdb::Database& db, const docdb::RecordId& id) {
    std::optional<records::User> user;
    docdb::Database::ChangeStamp stamp;
    {
      std::lock_guard lk(mu_);
      auto it = accounts_.find(key_of(id));
      if (it == accounts_.end()) return std::nullopt;
      stamp = it->second.first;
      user = it->second.second;
    }
    if (!db.unchanged_since(stamp, tables())) return std::nullopt;
    return user;
  }

  void keep(const docdb::RecordId& id, const docdb::Database::ChangeStamp& stamp, const records::User& user) {
    std::lock_guard lk(mu_);
    auto it = accounts_.find(key_of(id));
    if (it != accounts_.end()) {
      // An account read later than the one kept replaces it.
      if (it->second.first.store == stamp.store && it->second.first.generation > stamp.generation) return;
      it->second = {stamp, user};
      return;
    }
    if (accounts_.size() >= kMaxAccounts) accounts_.clear();
    accounts_.emplace(key_of(id), std::pair(stamp, user));
  }

 private:
  static const std::vector<std::string>& tables() {
    static const std::vector<std::string> t{"user"};
    return t;
  }
  // The table's length first, so that no two ids share a key.
  static std::string key_of(const docdb::RecordId& id) {
    return std::to_string(id.table.size()) + ":" + id.table + id.key;
  }
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<docdb::Database::ChangeStamp, records::User>> accounts_;
};

AccountCache& account_cache() {
  static AccountCache* cache = new AccountCache();  // never destroyed: calls may run until the process ends
  return *cache;
}

// The account the token names, after every check of the token itself.
Result<docdb::RecordId, RpcStatus> token_subject(const Metadata& metadata,
                                                 const objects::server_config::ServerConfig& config,
                                                 const Clock& clock) {
  const std::string* token = metadata_value(metadata, "authorization");
  if (!token) return Err(unauthenticated("No valid auth token"));
  for (unsigned char c : *token) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return Err(invalid_argument("authentication invalid"));
  }
  auto claims = jwt::verify_hs256(*token, config.signing_key, clock.unix_seconds());
  if (!claims.ok()) return Err(unauthenticated("Token invalid: " + claims.error().message));
  auto sub = claims->find("sub");
  if (sub == claims->end()) return Err(unauthenticated("Token missing subject"));
  const std::string& subject = sub->get_ref<const std::string&>();
  const size_t colon = subject.find(':');
  if (colon == std::string::npos) return Err(unauthenticated("Token subject invalid"));
  return docdb::RecordId{subject.substr(0, colon), subject.substr(colon + 1)};
}

}  // namespace

std::optional<Result<records::User, RpcStatus>> authenticate_without_reading(
    const Metadata& metadata, const objects::server_config::ServerConfig& config, const docdb::Database& db,
    const Clock& clock) {
  auto user_id = token_subject(metadata, config, clock);
  if (!user_id.ok()) return Result<records::User, RpcStatus>(Err(std::move(user_id).error()));
  if (auto kept = account_cache().find(db, *user_id)) return Result<records::User, RpcStatus>(std::move(*kept));
  return std::nullopt;
}

Result<records::User, RpcStatus> authenticate_request(const Metadata& metadata,
                                                      const objects::server_config::ServerConfig& config,
                                                      docdb::Database db, const Clock& clock) {
  QEL_TRY(const docdb::RecordId user_id, token_subject(metadata, config, clock));

  if (auto kept = account_cache().find(db, user_id)) return std::move(*kept);
  // Taken before the read: a commit after it, even one racing the read, makes the next call read.
  const auto stamp = db.change_stamp();
  auto result = db.query("SELECT * FROM user WHERE id = $user_id", {{"user_id", docdb::Value(user_id)}});
  if (!result.ok()) return Err(internal_error("Failed to query authenticated user: " + result.error().message));
  if (!result->empty() && !(*result)[0].ok()) {
    return Err(internal_error("Failed to query authenticated user: " + (*result)[0].error().message));
  }
  auto user = records::take_one<records::User>(*result, 0);
  if (!user.ok()) return Err(internal_error("Failed to decode authenticated user: " + user.error().message));
  if (!user->has_value()) return Err(unauthenticated("User not found"));
  if (!(*user)->id) return Err(internal_error("Authenticated user record is missing id"));
  if (stamp) account_cache().keep(user_id, *stamp, **user);
  return std::move(**user);
}

Result<records::User, RpcStatus> authenticate_request(const Metadata& metadata) {
  QEL_TRY(auto config, objects::server_config::server_config());
  QEL_TRY(docdb::Database db, database::get_database());
  return authenticate_request(metadata, *config, std::move(db), system_clock());
}

}  // namespace qel::dashboard_server::check_auth
