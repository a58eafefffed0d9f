#include "src/commands/jwt_expiry.h"
#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/init_client.h"
#include "src/dashboard_commands/rows.h"
#include "src/services/registry.h"
#include "src/startup/services.h"

namespace qel::dashboard_commands {

namespace {

// {"status": "login_error", "message": text}, "status" written first: the key that tells this
// failure from the connection failure {"error": "client_connect", ...}.
CommandResult login_error(std::string_view message) {
  json::TextWriter w;
  w.begin_object();
  w.key("status");
  w.string("login_error");
  w.key("message");
  w.string(message);
  w.end_object();
  return Err(shell::Reply(shell::WrittenJson::by_writer(w.take())));
}

}  // namespace

// The token to use from now on: `token` itself while it has more than an hour left; otherwise a
// new one from a sign-in with the user name and password on a connection of this call's own (the
// holder's client is not touched). "local-dashboard://default", the address the local dashboard's
// login is stored under, stands for the local dashboard's address, as in init_client.
CommandResult check_jwt(const std::optional<std::string>& local_dashboard, std::string username, std::string password,
                        url::Url dashboard_url, std::string token) {
  if (!commands::jwt_needs_refresh(token)) return Json(std::move(token));
  auto address = init_client::resolve_dashboard_url(dashboard_url, local_dashboard);
  if (!address.ok()) return commands::reject_error("client_connect", address.error().message);
  auto client = init_client::connect_dashboard_client(*address);
  if (!client.ok()) return commands::reject_error("client_connect", client.error().message);
  qel_dashboard::LoginObj message;
  message.set_username(std::move(username));
  message.set_password(std::move(password));
  qel_dashboard::Request<qel_dashboard::LoginObj> request{std::move(message), {}};
  // The sign-in of `login`: its fixed "authorization" entry; the failure's bare status message.
  constexpr const DashboardRow& login = row_of("login");
  if (auto refused = attach_token(login, request.metadata, {})) return login_error(refused->message);
  auto reply = client->login(request);
  if (!reply.ok()) return login_error(reply.error().message);
  return Json(std::move(*reply->message.mutable_token()));
}

CommandResult handle_jwt_check(const Call& call, std::string username, std::string password, url::Url dashboard_url,
                               std::string token) {
  return check_jwt(services::registry_of(call.app())->startup->local_dashboard_address(), std::move(username),
                   std::move(password), std::move(dashboard_url), std::move(token));
}

}  // namespace qel::dashboard_commands
