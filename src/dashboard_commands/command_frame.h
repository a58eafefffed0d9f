// The frame of the dashboard commands: the steps that every command on the connected dashboard
// shares, run by one engine from the command's row (src/dashboard_commands/rows.h), so that a
// command is its row, its request and the value it makes of the reply.
//
//   CommandResult handle_leave_workspace(DashboardClientHolderState& holder, std::string token,
//                                        std::string workspace_id) {
//     qel_dashboard::LeaveWorkspaceObj message;
//     message.set_workspace_id(std::move(workspace_id));
//     return run_row<rpc::LeaveWorkspace>(row_of("leave_workspace"), holder, token, std::move(message),
//                                         [](qel_dashboard::StandardReply reply) { return reply_form(reply); });
//   }
//
// The steps, in order (the command table's row has already read the arguments):
// 1. The request is built with empty metadata. With `TokenOrder::TokenFirst` the token is
//    attached now, before the holder's lock is asked for.
// 2. The holder's lock is taken (the write side, or the read side where the row says so); waiters
//    are served in the order they asked. A command that waits longer than one call may take (and
//    a quarter) gives up with the row's failure value for UNAVAILABLE and a message naming the
//    dashboard that does not answer.
// 3. An empty holder answers the row's no-client error; nothing is sent.
// 4. With `TokenOrder::LockFirst` the token is attached now. The row says which token: the
//    `token` argument, a fixed text, or none at all.
// 5. The one call is made on the held client in place (bounded by the row's own limit, if any).
// 6. The lock is released once the reply is in hand (`LockRelease::AfterReply`) or once the
//    value is built (`LockRelease::AfterValue`, the rule).
// 7. A reply becomes the command's value through its success function (which may still answer an
//    error of its own); a failed call becomes the row's failure value.
// A token that cannot travel as a header value is never sent: it answers the row's failure value
// for the status INVALID_ARGUMENT "token is not a valid header value", at the step the row's order
// names. The frame never fills, replaces or empties the holder, and never retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

// ---------------------------------------------------------------------------------------------
// A command's row: everything in which one dashboard command differs from another, besides its
// arguments (the command table's row) and its request and reply.

// The no-client error: {"error": code, "message": text}, or the text alone (Bare).
enum class NoClientForm : uint8_t { Object, Bare };
// The token that goes into the "authorization" entry: the `token` argument, the row's fixed text,
// or no entry at all.
enum class TokenMode : uint8_t { Argument, Fixed, None };
// Whether the token is attached before the lock is asked for or once a client is found.
enum class TokenOrder : uint8_t { TokenFirst, LockFirst };
// The failure value of a failed call:
//   Text           the text alone, a JSON string
//   ErrorObject    {"error": code, "message": text}
//   StatusObject   {"message": text, "status": code}
//   MessageObject  {"message": text, "status": text}
//   Own            made by the command itself
// where the text is the prefix followed by the status text or by the status's bare message.
enum class FailureShape : uint8_t { Text, ErrorObject, StatusObject, MessageObject, Own };
enum class FailureDetail : uint8_t { StatusText, Message };
enum class LockSide : uint8_t { Exclusive, Shared };
enum class LockRelease : uint8_t { AfterValue, AfterReply };

struct DashboardRow {
  std::string_view command;
  NoClientForm no_client = NoClientForm::Object;
  std::string_view no_client_code{};  // Object
  std::string_view no_client_message = kNoClientMessage;
  TokenMode token = TokenMode::Argument;
  std::string_view fixed_token{};  // Fixed
  TokenOrder order = TokenOrder::LockFirst;
  FailureShape failure = FailureShape::StatusObject;
  FailureDetail detail = FailureDetail::StatusText;
  std::string_view failure_code{};
  std::string_view failure_prefix{};
  LockSide lock = LockSide::Exclusive;
  LockRelease release = LockRelease::AfterValue;
  std::optional<std::chrono::milliseconds> call_limit{};  // the row's own bound on its call
};

// The status a refused token is answered as.
CallStatus refused_token_status();
// The status of a command that gave up waiting for the holder's lock (UNAVAILABLE, the lock's
// message naming the dashboard).
CallStatus gave_up_waiting_status(std::string message);
// The row's no-client error value.
Json no_client_value(const DashboardRow& row);
// The row's failure value for a failed call (not for FailureShape::Own).
Json failure_value(const DashboardRow& row, const CallStatus& status);

// ---------------------------------------------------------------------------------------------
// The methods of the Dashboard service as types: rpc::Login::Request is LoginObj, ::Reply is
// LoginReply, ::index its place in the client's method table.
namespace rpc {
#define QEL_DASHBOARD_METHOD(Rpc, op, Req, Rep)                                           \
  struct Rpc {                                                                            \
    using Request = qel_dashboard::Req;                                                   \
    using Reply = qel_dashboard::Rep;                                                     \
    static constexpr auto index = static_cast<size_t>(DashboardClient::MethodIndex::Rpc); \
  };
#include "qel_dashboard/methods.def"
#undef QEL_DASHBOARD_METHOD
}  // namespace rpc

// ---------------------------------------------------------------------------------------------
// The holder's lock, held on the side the row names.
class HeldHolder {
 public:
  static Result<HeldHolder> take(app::DashboardClientHolderState& holder, LockSide side);
  const app::DashboardClientHolder& holder() const;
  void unlock();

 private:
  using Write = rt::LockGuard<app::DashboardClientHolder>;
  using Read = rt::LockGuard<const app::DashboardClientHolder>;
  std::variant<Write, Read> guard_;
  explicit HeldHolder(std::variant<Write, Read> g) : guard_(std::move(g)) {}
};

// Attaches the row's token to `metadata`; the refused-token status when it cannot travel.
std::optional<CallStatus> attach_token(const DashboardRow& row, qel_dashboard::Metadata& metadata,
                                       std::string_view token);

// Runs one dashboard command from its row, its call made by `call` (the client, with the row's
// bound on calls, and the request; answering Result<Rpc::Reply, CallStatus>), which may call the
// method several times. `success` takes the reply message (by value) and answers a
// CommandResult; `failure` takes the failed call's status and answers a CommandResult.
template <class Rpc, class Call, class Success, class Failure>
CommandResult run_row_calling(const DashboardRow& row, app::DashboardClientHolderState& holder, std::string_view token,
                              typename Rpc::Request message, Call&& call, Success&& success, Failure&& failure) {
  qel_dashboard::Request<typename Rpc::Request> request{std::move(message), {}};
  if (row.order == TokenOrder::TokenFirst) {
    if (auto refused = attach_token(row, request.metadata, token)) return failure(*refused);
  }
  auto held = HeldHolder::take(holder, row.lock);
  if (!held.ok()) return failure(gave_up_waiting_status(held.error().message));
  const std::optional<DashboardClient>& client = held->holder().client;
  if (!client) return reject(no_client_value(row));
  if (row.order == TokenOrder::LockFirst) {
    if (auto refused = attach_token(row, request.metadata, token)) return failure(*refused);
  }
  auto response = row.call_limit ? call(client->with_call_timeout(*row.call_limit), request) : call(*client, request);
  if (row.release == LockRelease::AfterReply) held->unlock();
  if (!response.ok()) return failure(response.error());
  return success(std::move(response).value());
}

// The same, a failed call answered as the row's failure value.
template <class Rpc, class Call, class Success>
CommandResult run_row_calling(const DashboardRow& row, app::DashboardClientHolderState& holder, std::string_view token,
                              typename Rpc::Request message, Call&& call, Success&& success) {
  return run_row_calling<Rpc>(row, holder, token, std::move(message), std::forward<Call>(call),
                              std::forward<Success>(success),
                              [&row](const CallStatus& status) { return reject(failure_value(row, status)); });
}

// Runs one dashboard command from its row: one call of the row's method.
template <class Rpc, class Success, class Failure>
CommandResult run_row(const DashboardRow& row, app::DashboardClientHolderState& holder, std::string_view token,
                      typename Rpc::Request message, Success&& success, Failure&& failure) {
  auto once = [](const DashboardClient& client, const qel_dashboard::Request<typename Rpc::Request>& request)
      -> Result<typename Rpc::Reply, CallStatus> {
    auto response = client.call_method<typename Rpc::Reply>(Rpc::index, request);
    if (!response.ok()) return Err(std::move(response).error());
    return std::move(response->message);
  };
  return run_row_calling<Rpc>(row, holder, token, std::move(message), once, std::forward<Success>(success),
                              std::forward<Failure>(failure));
}

template <class Rpc, class Success>
CommandResult run_row(const DashboardRow& row, app::DashboardClientHolderState& holder, std::string_view token,
                      typename Rpc::Request message, Success&& success) {
  return run_row<Rpc>(row, holder, token, std::move(message), std::forward<Success>(success),
                      [&row](const CallStatus& status) { return reject(failure_value(row, status)); });
}

// ---------------------------------------------------------------------------------------------
// Success values that several commands share.

// A reply message in its interface form, fields in order ({"result": ..., "status": ...}).
shell::WrittenJson reply_form(const google::protobuf::Message& reply);
// {"message": reply status, "result": reply result, "status": "ok"}
template <class Reply>
Json ok_object(const Reply& reply) {
  return Json{{"message", reply.status()}, {"result", reply.result()}, {"status", "ok"}};
}

}  // namespace qel::dashboard_commands
