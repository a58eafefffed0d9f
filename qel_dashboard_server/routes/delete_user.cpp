// Account deletion: the delete-user body, its clean-up of memberless workspaces, and DeleteUser.
#include <map>
#include <set>

#include "qel_dashboard_server/check_auth.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/pending_invite.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace {

using docdb::Value;

// Turns a store status into the internal error a route answers, with `what` as prefix. The helpers
// below return Status while the transaction body needs RpcStatus, so this joins the two.
Result<void, RpcStatus> write(std::string_view what, const Status& status) {
  if (!status.ok()) return Err(internal_error(std::string(what) + status.error().message));
  return {};
}

// Drops the value a removal returns and keeps its error, so that the result fits write().
Status done(const Result<Value>& r) {
  if (!r.ok()) return Err(r.error());
  return Ok();
}

// Reports the failure of a single statement too, not only that of the call as a whole.
Status run(docdb::Database& db, std::string_view text, const docdb::Params& params) {
  return statements_ok(db.query(text, params));
}

// Builds the right-hand side of an IN test. An empty list gives an empty array, which matches no
// record, so a DELETE with it removes nothing.
Value ids_value(const std::vector<docdb::RecordId>& ids) {
  docdb::Array out;
  for (const auto& id : ids) out.push_back(Value(id));
  return Value(std::move(out));
}

// The one field of a group the check reads: a group whose other fields no longer decode still
// lists what it lists.
struct WorkspaceIdRow {
  docdb::RecordId workspace_id;
  static constexpr std::string_view kTypeName = "Group";
  static constexpr bool kReadInPart = true;
  static auto fields() { return std::tuple{records::field("workspace_id", &WorkspaceIdRow::workspace_id)}; }
};

// Whether `id` stays listed elsewhere: by a workspace that still has members, or by a group of a
// workspace that is not being cleared. Read by the lists' element indexes, so the check follows
// what lists the entry, not the store.
Result<bool> listed_elsewhere(docdb::Database& tx, std::string_view field, const docdb::RecordId& id,
                              const std::set<std::string>& cleared) {
  // Workspaces without members do not count here, or an orphan would keep its own entries alive.
  auto live = listed_by_a_workspace(tx, field, Value(id), "", "array::len(members) > 0");
  if (!live.ok()) return Err(live.error().message);
  if (*live) return true;
  // The field name is joined into the query text while the id is bound as a parameter, so `field`
  // must be a fixed name; the calls below pass "models" and "agents".
  auto groups = tx.query("SELECT workspace_id FROM group WHERE $element IN " + std::string(field),
                         {{"element", Value(id)}});
  if (!groups.ok()) return Err(groups.error());
  QEL_TRY(auto group_rows, records::take_list<WorkspaceIdRow>(*groups, 0));
  for (const auto& g : group_rows) {
    // One group outside the cleared workspaces is enough to keep the entry. Groups of cleared
    // workspaces are skipped because they are deleted in the same pass.
    if (!cleared.contains(g.workspace_id.to_string())) return true;
  }
  return false;
}

// Clears every workspace without members: the store keeps the set of records whose list is empty,
// so this reads the orphans, not every workspace.
Status clean_orphans_in(docdb::Database& tx) {
  auto orphan_result = tx.query("SELECT * FROM workspace WHERE array::is_empty(members)");
  if (!orphan_result.ok()) return Err(orphan_result.error());
  QEL_TRY(auto orphans, records::take_list<records::Workspace>(*orphan_result, 0));
  const std::vector<docdb::RecordId> orphan_ids = workspace_ids_of(std::move(orphans));
  if (orphan_ids.empty()) return Ok();  // nothing to clear, nor anything only such a workspace lists
  const Value orphan_value = ids_value(orphan_ids);
  auto group_result = tx.query("SELECT * FROM group WHERE workspace_id IN $orphan_workspace_ids",
                               {{"orphan_workspace_ids", orphan_value}});
  if (!group_result.ok()) return Err(group_result.error());
  QEL_TRY(auto groups, records::take_list<records::Group>(*group_result, 0));

  // Kept as text so that listed_elsewhere can test a group's workspace id against it. It is
  // complete before the first lookup and does not change afterwards.
  std::set<std::string> cleared;
  for (const auto& o : orphan_ids) cleared.insert(o.to_string());
  // An entry many orphan groups list is looked up once.
  std::map<std::pair<std::string, std::string>, bool> kept_by;
  // Returns those of `ids` that nothing else lists, ready for a DELETE. If two orphan groups list
  // the same model, the first lookup's answer serves both; it stays right after the first group is
  // deleted, since groups of cleared workspaces never counted.
  auto unkept = [&](std::string_view field, const std::vector<docdb::RecordId>& ids) -> Result<Value> {
    std::vector<docdb::RecordId> out;
    for (const auto& id : ids) {
      // The key holds the field as well as the id, so answers for models and agents stay apart.
      // The false put in here is a placeholder that a fresh entry overwrites at once.
      auto [at, fresh] = kept_by.try_emplace({std::string(field), id.to_string()}, false);
      if (fresh) {
        QEL_TRY(at->second, listed_elsewhere(tx, field, id, cleared));
      }
      if (!at->second) out.push_back(id);
    }
    return ids_value(out);
  };

  // The models and agents go before the group that lists them, because the group's lists say what
  // to delete. A model shared by two orphan groups is in both deletions, and the second finds
  // nothing left.
  for (const auto& group : groups) {
    QEL_TRY(Value models, unkept("models", group.models));
    QEL_TRY(Value agents, unkept("agents", group.agents));
    QEL_TRY_VOID(run(tx, "DELETE model WHERE id IN $to_delete RETURN NONE", {{"to_delete", models}}));
    QEL_TRY_VOID(run(tx, "DELETE agent WHERE id IN $to_delete RETURN NONE", {{"to_delete", agents}}));
    if (group.id) {
      QEL_TRY_VOID(run(tx, "DELETE group WHERE id = $to_delete RETURN NONE", {{"to_delete", Value(*group.id)}}));
    }
  }
  // Roles are removed by workspace in one statement, as they need no check for use elsewhere.
  return run(tx, "DELETE role WHERE workspace_id IN $orphan_workspace_ids RETURN NONE",
             {{"orphan_workspace_ids", orphan_value}});
}

}  // namespace

// Opens a transaction of its own, so the emptied member lists must already be committed for it to
// find them; delete_user_body calls it after its own commit.
Status clean_orphans(const docdb::Database& db) {
  auto tx = db.begin();
  if (!tx.ok()) return Err(tx.error());
  // What it removes lists nobody: the listing figures stay upper bounds.
  ListingBudgetNote not_grown;
  resources_budget_unchecked(db, &not_grown);
  auto done = clean_orphans_in(*tx);
  if (!done.ok()) {
    // If the cancel fails too, its error is returned in place of the one that caused it.
    if (auto cancelled = tx->cancel(); !cancelled.ok()) return cancelled;
    return done;
  }
  Status committed = tx->commit();
  listing_budget_committed(db, not_grown);
  return committed;
}

// The routes here call this first and use the returned account's id for their permission checks. A
// configuration or database that cannot be had is returned as an error before any credentials are
// looked at.
Result<records::User, RpcStatus> authenticate(const Metadata& metadata, const Clock& clock) {
  QEL_TRY(auto config, objects::server_config::server_config());
  QEL_TRY(docdb::Database db, database::get_database());
  return check_auth::authenticate_request(metadata, *config, std::move(db), clock);
}

qel_dashboard::StandardReply standard_reply(std::string_view result, std::string_view status) {
  qel_dashboard::StandardReply reply;
  reply.set_result(std::string(result));
  reply.set_status(std::string(status));
  return reply;
}

// A query can be answered as a whole while one of its statements failed, so both levels are
// checked. With three statements of which the second and third failed, the second's error is
// returned.
Status statements_ok(const Result<docdb::Responses>& responses) {
  if (!responses.ok()) return Err(responses.error());
  for (const auto& r : *responses) {
    if (!r.ok()) return Err(r.error());
  }
  return Ok();
}

// Accepts a write's answer either as a bare object or as a list: [a, b] gives a, while an empty
// list or a value that is not an object gives nothing.
std::optional<docdb::Value> written_record(docdb::Value value) {
  if (value.is_array()) {
    if (value.as_array().empty()) return std::nullopt;
    // Moved out to a local first, because the element lives inside `value` and assigning it
    // directly would overwrite the list that holds it.
    Value first = std::move(value.as_array()[0]);
    value = std::move(first);
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Deletes the account and its traces in one transaction, then clears the workspaces left without
// members in another. Reads that depend on the account or its memberships come before the writes
// that remove them.
Result<qel_dashboard::StandardReply, RpcStatus> delete_user_body(const docdb::Database& db,
                                                                 const docdb::RecordId& user_id) {
  const docdb::Params by_user{{"user_id", Value(user_id)}};
  ListingBudgetNote not_grown;  // its figures go with it
  docdb::Database committed = db;
  auto deleted = run_transaction(db, "delete user", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    // The address is read now because the invitations are matched against it after the user record
    // is gone.
    QEL_TRY(auto account, select_one<records::IdEmailRow>(tx, "SELECT id, email FROM user WHERE id = $user_id", by_user,
                                                          "Failed to query user: ", "Failed to take user result: "));
    if (!account) return Err(not_found("user_not_found"));

    // Must come before the member lists are changed at the end, since it finds the workspaces
    // through them.
    QEL_TRY(auto workspaces,
            select_list<records::IdRow>(tx, "SELECT id FROM workspace WHERE $user_id IN members", by_user,
                                        "Failed to query workspaces: ", "Failed to take workspaces result: "));
    // The account leaves the roles of its workspaces; each workspace must keep an administrator
    // (checked as the transaction leaves its roles: a refusal cancels every write).
    for (const auto& workspace : workspaces) {
      if (!workspace.id) continue;
      // The account leaves the roles before the check that follows, so that it cannot count as the
      // remaining administrator.
      QEL_TRY_VOID(write("Failed to update role: ",
                         run(tx,
                             "UPDATE role SET members -= $user_id WHERE workspace_id = $workspace_id AND "
                             "$user_id IN members RETURN NONE",
                             {{"user_id", Value(user_id)}, {"workspace_id", Value(*workspace.id)}})));
      QEL_TRY_VOID(permissions::ensure_workspace_keeps_admin(tx, *workspace.id));
    }

    QEL_TRY_VOID(write("Failed to delete user: ", done(tx.remove(user_id))));
    QEL_TRY_VOID(write("Failed to update group: ",
                       run(tx, "UPDATE group SET members -= $user_id WHERE $user_id IN members RETURN NONE", by_user)));
    // Invitations addressed to the account, or to its address in any spelling that normalises
    // to the same form.
    QEL_TRY(auto invites, select_list<records::PendingInvite>(
                              tx, "SELECT * FROM pending_invite WHERE email != NONE OR user = $user_id", by_user,
                              "Failed to delete pending invites: ", "Failed to delete pending invites: "));
    // Spellings are compared here and not in the query, which is why every invitation with an
    // address is read, not only those with the same text.
    const std::string email = normalize_email(account->email);
    for (const auto& invite : invites) {
      // Either match suffices: an invitation naming the account goes even if its address differs,
      // and one holding only the address goes though it names no account.
      const bool addressed = (invite.user && *invite.user == user_id) ||
                             (invite.email && normalize_email(*invite.email) == email);
      if (addressed && invite.id) QEL_TRY_VOID(write("Failed to delete pending invites: ", done(tx.remove(*invite.id))));
    }
    QEL_TRY_VOID(write("Failed to delete activation tokens: ",
                       run(tx, "DELETE activation_token WHERE user_id = $user_id RETURN NONE", by_user)));
    // Grants hold their subject as key text, not as a record id, so the id is converted. The test
    // on the subject type spares a grant to another kind of subject with the same key.
    QEL_TRY_VOID(write("Failed to delete sandbox grants: ",
                       run(tx,
                           "DELETE workspace_filesystem_sandbox_grant WHERE subject_type.User != NONE AND "
                           "subject_id = $subject_id RETURN NONE",
                           {{"subject_id", Value(records::record_key_text(user_id))}})));
    // Once committed, a workspace whose last member this was has an empty list, and that is what
    // clean_orphans looks for.
    QEL_TRY_VOID(write("Failed to update workspace: ",
                       run(tx, "UPDATE workspace SET members -= $user_id WHERE $user_id IN members RETURN NONE",
                           by_user)));
    return resources_account_deleted(tx, committed, user_id, &not_grown);
  });
  if (!deleted.ok()) return Err(std::move(deleted).error());
  listing_budget_committed(db, not_grown);
  // The account is already gone at this point, so an error from here reports only the clean-up;
  // the deletion is not undone.
  if (auto cleaned = clean_orphans(db); !cleaned.ok()) {
    return Err(internal_error("Failed to clean orphans: " + cleaned.error().message));
  }
  return standard_reply("ok", "success");
}

// The account deleted is the authenticated caller's own; nothing in the request message is read to
// choose another.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::delete_user(Request<qel_dashboard::DeleteUserObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  QEL_TRY(auto answer, delete_user_body(db, *caller.id));
  return reply(std::move(answer));
}

}  // namespace qel::dashboard_server::routes
