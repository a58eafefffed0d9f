// What the account, sign-in and invitation methods share: the reply form, statement checks, the
// delete-user body (also run by the removal of unactivated accounts) and the activation e-mail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/utils/clock.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// The caller's account (check_auth::authenticate_request on the published configuration and
// database), with token times judged by the service's clock.
Result<records::User, RpcStatus> authenticate(const Metadata& metadata, const Clock& clock);

qel_dashboard::StandardReply standard_reply(std::string_view result, std::string_view status);

// The first failing statement's text, or the request's own failure.
Status statements_ok(const Result<docdb::Responses>& responses);

// Runs `text` and takes at most one record of its first statement; `what` names the step in the
// Internal messages ("<what>: <error>").
template <records::RecordType T>
Result<std::optional<T>, RpcStatus> select_one(docdb::Database& db, std::string_view text, const docdb::Params& params,
                                               std::string_view query_failed, std::string_view take_failed) {
  auto result = db.query(text, params);
  if (!result.ok()) return Err(internal_error(std::string(query_failed) + result.error().message));
  auto one = records::take_one<T>(*result, 0);
  if (!one.ok()) return Err(internal_error(std::string(take_failed) + one.error().message));
  return std::move(one).value();
}
template <records::RecordType T>
Result<std::vector<T>, RpcStatus> select_list(docdb::Database& db, std::string_view text, const docdb::Params& params,
                                              std::string_view query_failed, std::string_view take_failed) {
  auto result = db.query(text, params);
  if (!result.ok()) return Err(internal_error(std::string(query_failed) + result.error().message));
  auto list = records::take_list<T>(*result, 0);
  if (!list.ok()) return Err(internal_error(std::string(take_failed) + list.error().message));
  return std::move(list).value();
}

// The record a create or update answers (the object itself, or the first of a list).
std::optional<docdb::Value> written_record(docdb::Value value);

// Deletes an account and what only it held. In one transaction, after every check: the account,
// its place in the members of its workspaces, groups and the roles of those workspaces, the
// invitations addressed to it (by account or by normalised e-mail), its activation tokens and its
// sandbox grants. Refused with PermissionDenied when a workspace would lose its last member holding
// every administrative permission, NotFound "user_not_found" when there is no such account. Then
// the clean-up of memberless workspaces runs in a transaction of its own.
Result<qel_dashboard::StandardReply, RpcStatus> delete_user_body(const docdb::Database& db,
                                                                 const docdb::RecordId& user_id);
// Deletes the groups and roles of every workspace without members, and the models and agents those
// groups list that no workspace with members and no group of a workspace not being cleared lists.
// It reads the workspaces without members and what lists their entries, not the whole store.
Status clean_orphans(const docdb::Database& db);

inline constexpr uint64_t kActivationResendWindow = 300;
inline constexpr uint64_t kInviteEmailWindow = 86400;
inline constexpr uint64_t kResetCodeValidity = 3600;

}  // namespace qel::dashboard_server::routes
