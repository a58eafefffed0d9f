// Sign-in, the reachability echo, the dashboard's name, the caller's account and the user search.
#include "qel_dashboard_server/check_auth.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/passwords.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/utils/jwt.h"
#include "qel_dashboard_server/utils/remove_old_unactivated_users.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::LoginReply> DashboardServiceImpl::login(Request<qel_dashboard::LoginObj> r) const {
  QEL_TRY(auto config, objects::server_config::server_config());
  QEL_TRY(docdb::Database db, database::get_database());
  utils::remove_old_unactivated_users(db, clock());

  const auto& m = r.message;
  const bool by_username = m.has_username() && !m.username().empty();
  const bool by_email = m.has_email() && !m.email().empty();
  if (by_username && by_email) return Err(invalid_argument("Cannot use both username and email. Please use only one."));
  if (!by_username && !by_email) return Err(invalid_argument("Either username or email is required"));
  const char* not_found_text = by_email ? "Email not found" : "Username not found";
  auto result =
      by_email ? db.query("SELECT id, full_name, hashed_password, email FROM user WHERE email_normalized = $email",
                          {{"email", docdb::Value(normalize_email(m.email()))}})
               : db.query("SELECT id, full_name, hashed_password, email FROM user WHERE username = $username",
                          {{"username", docdb::Value(m.username())}});
  if (!result.ok()) {
    if (database::is_missing_user_table_error(result.error().message)) return Err(not_found(not_found_text));
    return Err(internal_error("login_query_error: " + result.error().message));
  }
  auto rows = records::take_list<records::LoginUserRow>(*result, 0);
  if (!rows.ok()) {
    if (database::is_missing_user_table_error(rows.error().message)) return Err(not_found(not_found_text));
    return Err(internal_error("login_decode_error: " + rows.error().message));
  }
  if (rows->empty()) return Err(not_found(not_found_text));
  const records::LoginUserRow& row = rows->front();

  auto phc = parse_phc(row.hashed_password);
  if (!phc.ok()) return Err(internal_error("Stored password hash invalid: " + phc.error().message));
  {
    QEL_TRY(HashTurn turn, take_hash_turn());
    if (auto checked = check_password(m.password(), *phc); !checked.ok()) {
      return Err(unauthenticated("Password invalid: " + checked.error().message));
    }
  }
  if (!row.id) return Err(internal_error("Login user record is missing id"));
  const std::string subject = row.id->table + ":" + row.id->key;
  auto token = jwt::issue_token(subject, clock().unix_seconds(), config->token_validity_seconds, config->signing_key);
  if (!token.ok()) return Err(internal_error("Failed to sign login token: " + token.error().message));
  qel_dashboard::LoginReply out;
  out.set_token(*token);
  out.set_fullname(row.full_name);
  return reply(std::move(out));
}

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::echo(Request<qel_dashboard::EchoObj> r) const {
  return *echo_at_once(r);
}

std::optional<Answer<qel_dashboard::StandardReply>> DashboardServiceImpl::echo_at_once(
    const Request<qel_dashboard::EchoObj>& r) const {
  return reply(standard_reply(r.message.msg(), "ok"));
}

Answer<qel_dashboard::GetInfoReply> DashboardServiceImpl::get_info(Request<qel_dashboard::GetInfoObj>) const {
  QEL_TRY(auto config, objects::server_config::server_config());
  qel_dashboard::GetInfoReply out;
  out.mutable_info()->set_name(config->dashboard_name);
  return reply(std::move(out));
}

namespace {

qel_dashboard::GetUserInfoReply user_info_reply(const records::User& user) {
  qel_dashboard::GetUserInfoReply out;
  auto* info = out.mutable_user_info();
  info->set_id(user.id->table + ":" + records::record_key_notation(user.id->key));
  info->set_username(user.username);
  info->set_email(user.email);
  info->set_is_activated(user.is_activated);
  info->set_timestamp_created(user.timestamp_created);
  return out;
}

}  // namespace

Answer<qel_dashboard::GetUserInfoReply> DashboardServiceImpl::get_user_info(
    Request<qel_dashboard::GetUserInfoObj> r) const {
  // The account authentication has just read (or holds as current) is the one answered.
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  return reply(user_info_reply(user));
}

std::optional<Answer<qel_dashboard::GetUserInfoReply>> DashboardServiceImpl::get_user_info_at_once(
    const Request<qel_dashboard::GetUserInfoObj>& r) const {
  auto config = objects::server_config::server_config();
  auto db = database::get_database();
  if (!config.ok() || !db.ok()) return std::nullopt;  // the operation gives the reason
  auto user = check_auth::authenticate_without_reading(r.metadata, **config, *db, clock());
  if (!user) return std::nullopt;
  if (!user->ok()) return Answer<qel_dashboard::GetUserInfoReply>(Err(std::move(*user).error()));
  return reply(user_info_reply(**user));
}

Answer<qel_dashboard::UsersList> DashboardServiceImpl::search_user_by_username(
    Request<qel_dashboard::SearchUserByUsernameObj> r) const {
  QEL_TRY_VOID(authenticate(r.metadata, clock()));
  return reply(qel_dashboard::UsersList());
}

}  // namespace qel::dashboard_server::routes
