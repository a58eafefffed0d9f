// The frame of the dashboard commands: the steps that every command on a connected dashboard
// shares, so that a command is its row and its request and reply.
//
//   CommandResult handle_delete_role(DashboardClientHolderState& holder, std::string token,
//                                    std::string workspace_id, std::string role_id) {
//     qel_dashboard::DeleteRoleObj message;
//     message.set_workspace_id(std::move(workspace_id));
//     message.set_role_id(std::move(role_id));
//     auto request = authorized(std::move(message), token);  // request first
//     if (!request.ok()) return reject(std::move(request).error());
//     return with_dashboard_client(holder, no_client_error("client_not_defined"), [&](const DashboardClient& client) {
//       auto reply = client.delete_role(*request);
//       if (!reply.ok()) return reject(status_object("error", "Delete role error: " + status_text(reply.error())));
//       return CommandResult(Json{{"status", "ok"}});
//     });
//   }
//
// Rules:
// - with_dashboard_client takes the write side of the holder's lock, waiting as long as it takes,
//   and keeps it until the body's answer is built: at most one dashboard call is in flight, and
//   waiting commands are served in the order they asked. An empty holder answers the command's
//   no-client error; the body does not run.
// - A token enters a request only through `authorized` (qel_dashboard::authorize_request); a token
//   that cannot travel as a header value answers `refused_token_error()` and nothing is sent. Build
//   and authorise the request before with_dashboard_client (request first) or inside its body
//   (lock first), as the command's row says.
// - A failed call's status becomes the command's error value in its row's form: the whole status
//   text (qel_dashboard::status_text) or its bare message, under one of the error shapes.
// - The frame never fills, replaces or empties the holder, and never retries.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "src/commands/command.h"
#include "src/dashboard_commands/client_holder.h"

namespace qel::dashboard_commands {

using commands::CommandResult;
using commands::Json;
using commands::reject;
using qel_dashboard::CallStatus;
using qel_dashboard::DashboardClient;
using qel_dashboard::status_text;

inline constexpr std::string_view kNoClientMessage = "Dashboard Client needs to be initialized!";

// {"error": code, "message": "Dashboard Client needs to be initialized!"}
Json no_client_error(std::string_view code);

// The answer to a token that cannot travel as a header value: a plain message.
Json refused_token_error();

// The request of `message` with the token as its one "authorization" entry, or the refused-token
// error.
template <class M>
Result<qel_dashboard::Request<M>, Json> authorized(M message, std::string_view token) {
  qel_dashboard::Request<M> request{std::move(message), {}};
  if (!qel_dashboard::authorize_request(request, token).ok()) return Err(refused_token_error());
  return request;
}

// Runs `body(client)` on the connected client under the write side of the holder's lock;
// `no_client` answers when the holder is empty: no_client_error(code), or the no-client message
// alone (Json(kNoClientMessage)) where the command's row says so. The body answers a
// CommandResult.
template <class Body>
CommandResult with_dashboard_client(app::DashboardClientHolderState& holder, Json no_client, Body body) {
  auto guard = holder.write();
  if (!guard.ok()) return commands::reject_message(guard.error().message);
  const std::optional<DashboardClient>& client = (*guard)->client;
  if (!client) return reject(std::move(no_client));
  return body(*client);
}

// The failure forms of a failed call:
// {"message": status text, "status": code}
Json status_failure(std::string_view code, const CallStatus& status);
// {"error": code, "message": the status's bare message}
Json error_failure(std::string_view code, const CallStatus& status);

}  // namespace qel::dashboard_commands
