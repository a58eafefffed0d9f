// Invitations: sending (by user name or e-mail address), answering (accept, reject) and
// withdrawing. Each call reads, checks and writes inside one transaction; invitation e-mails are
// composed inside it and sent after the commit.
#include "qel_dashboard_server/check_auth.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/pending_invite.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace sc = objects::server_config;
using docdb::Value;

namespace {

// What the transaction of invite_user hands to the code after it: `result` becomes the reply's
// result text, and `email` is set on the e-mail path alone. Carrying the mail out as a value means
// that a transaction which fails sends nothing.
struct Invited {
  std::string result;
  std::optional<sc::OutgoingEmail> email;
};

// The invitation of the workspace addressed to this address (normalised) or to this account.
Result<std::optional<records::PendingInvite>, RpcStatus> find_pending_invite(docdb::Database& tx,
                                                                             std::string_view email,
                                                                             const docdb::RecordId& workspace_id,
                                                                             const std::optional<docdb::RecordId>& invitee,
                                                                             std::string_view failed) {
  // Reads every invitation of the workspace and compares in code, because the stored address has
  // to be normalised before it can be compared.
  QEL_TRY(auto invites, select_list<records::PendingInvite>(
                            tx, "SELECT * FROM pending_invite WHERE workspace_id = $workspace_id",
                            {{"workspace_id", Value(workspace_id)}}, failed, failed));
  for (auto& invite : invites) {
    // Only the stored side is normalised here: `email` must come in already normalised, as both
    // callers pass it, or a differing spelling would be missed.
    const bool by_email = invite.email && normalize_email(*invite.email) == email;
    // An invitation stored for an account holds no address when invite_user makes it, so this test
    // is the one that finds it, whatever the account's address has become. The first row to pass
    // either test is returned.
    const bool by_account = invitee && invite.user && *invite.user == *invitee;
    if (by_email || by_account) return std::optional<records::PendingInvite>(std::move(invite));
  }
  return std::optional<records::PendingInvite>();
}

// Composes and sends nothing. `to` is the recipient as the caller wants it written, `normalized`
// goes into the body, and `reminder` changes the subject only. A failure to compose is an internal
// error, which ends the calling transaction.
Result<sc::OutgoingEmail, RpcStatus> invite_email(const sc::ServerConfig& config, const records::WorkspaceHead& workspace,
                                                  std::string_view to, std::string_view normalized, bool reminder) {
  auto html = sc::compose_invite_email(config, workspace.name, normalized);
  if (!html.ok()) return Err(internal_error("Failed to compose invite email: " + html.error().message));
  sc::OutgoingEmail email;
  email.to = std::string(to);
  email.subject = sc::invite_subject(workspace.name, reminder);
  email.html = std::move(html).value();
  return email;
}

// The addressee's account and the invitation, read inside the answering transaction.
struct Answering {
  records::User user;
  records::PendingInvite invite;
};
// Shared by accept_invite and reject_invite. The account is read again inside the transaction, so
// the invitation is matched against the address the user has now, not the one seen at
// authentication.
Result<Answering, RpcStatus> addressed_invite(docdb::Database& tx, const docdb::RecordId& caller,
                                              const std::string& invite_key) {
  QEL_TRY(auto user, select_one<records::User>(tx, "SELECT * FROM user WHERE id = $user_id", {{"user_id", Value(caller)}},
                                               "Failed to query user: ", "Failed to take user result: "));
  if (!user) return Err(not_found("user_not_found"));
  QEL_TRY(auto invite, select_one<records::PendingInvite>(
                           tx, "SELECT * FROM pending_invite WHERE id = $invite_id",
                           {{"invite_id", Value(docdb::RecordId{"pending_invite", invite_key})}},
                           "Failed to query invite: ", "Failed to take invite result: "));
  // An invitation addressed to somebody else gets the same answer as one that does not exist, so
  // the reply does not tell the caller that the id is in use.
  if (!invite || !invite_matches_user(*invite, *user, normalize_email(user->email))) {
    return Err(not_found("invite_not_found"));
  }
  return Answering{std::move(*user), std::move(*invite)};
}

// Stores the new invitation; answers what it adds to the listings of those who see it (the
// workspace's managers): its entry and the invited account's.
Result<size_t, RpcStatus> create_invite(docdb::Database& tx, records::PendingInvite& invite) {
  // The record is written from `invite` as it stands, so its workspace, addressee and times must
  // be set before the call. Afterwards `invite.id` is filled in for the caller's own measuring.
  auto created = tx.create("pending_invite", records::encode(invite));
  if (!created.ok()) return Err(internal_error("create_pending_invite_error: " + created.error().message));
  if (auto record = written_record(std::move(created).value())) {
    if (auto id = records::read_record_id(*record); id.ok()) invite.id = std::move(id).value();
  }
  // An id not answered counted at a length no key the store gives reaches.
  if (!invite.id) invite.id = docdb::RecordId{"pending_invite", std::string(64, 'x')};
  // A reply holding nothing but this entry is built just to be measured; it is never sent.
  qel_dashboard::GetAvailableResourcesReply listed;
  *listed.add_pending_invites() = invite_to_message(invite, true);
  size_t growth = resources_growth_of(listed);
  if (invite.user) {
    // An invitation by address alone has no account to show, so only one with `user` set adds this
    // second part.
    QEL_TRY(size_t member, member_growth(tx, *invite.user, {.workspace = false}));
    growth += member;
  }
  return growth;
}

}  // namespace

// Exactly one of user name and address must be given. By address, a mail is composed and a
// repeated call can send a reminder; by user name, no mail goes out and a repeated call changes
// nothing. Both paths store at most one new invitation and check the listing budget after writing
// it.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::invite_user(Request<qel_dashboard::InviteUserObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  const auto& m = r.message;
  if (!m.has_username() && !m.has_email()) return Err(invalid_argument("You need to choice either username or email"));
  if (m.has_username() && m.has_email()) return Err(invalid_argument("You can't select both"));
  // The address becomes the invitation mail's recipient header.
  if (m.has_email() && breaks_line(m.email())) return Err(invalid_argument("Email addresses cannot contain line breaks"));
  // Loaded before the transaction because it is needed on both sides of it: for composing the mail
  // inside and for dispatching it after.
  QEL_TRY(auto config, sc::server_config());
  QEL_TRY(docdb::Database db, database::get_database());
  const docdb::RecordId workspace_id{"workspace", m.workspace_id()};
  std::optional<docdb::RecordId> group_id;
  if (m.has_group_id()) group_id = docdb::RecordId{"group", m.group_id()};

  // Filled inside the transaction by check_resources_budget and handed on by
  // listing_budget_committed only once the commit has succeeded; a failed call returns before
  // that.
  ListingBudgetNote note;
  auto invited = run_transaction(db, "invite user", [&](docdb::Database& tx) -> Result<Invited, RpcStatus> {
    if (group_id) {
      QEL_TRY_VOID(permissions::require_group_permission(tx, *caller.id, workspace_id, *group_id,
                                                         permissions::kInviteUsers, permissions::kInviteUsers));
    } else {
      QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, workspace_id, permissions::kInviteUsers));
    }
    QEL_TRY(auto workspace, select_head<records::WorkspaceHead>(tx, workspace_id, "Failed to query workspace: ",
                                                                "Failed to take workspace result: "));
    if (!workspace) return Err(not_found("Workspace not found"));
    // Taken once, so that the creation time, the update time and the start of the mail window of
    // one invitation agree.
    const uint64_t now = clock().unix_seconds();

    if (m.has_email()) {
      const std::string email = normalize_email(m.email());
      // Looked up by the normalised address, so an account is found even when the inviter spells
      // its address differently.
      QEL_TRY(auto accounts, select_list<records::IdEmailRow>(tx, "SELECT id, email FROM user WHERE email_normalized = $email",
                                                             {{"email", Value(email)}}, "Failed to query users: ",
                                                             "Failed to take users result: "));
      std::optional<docdb::RecordId> invitee;
      // The loop does not stop at the first hit: should several accounts share the address, the
      // last row with an id is taken. With no row, `invitee` stays empty and the invitation is
      // kept by address.
      for (const auto& a : accounts) {
        if (a.id) invitee = a.id;
      }
      if (invitee) {
        // Only a known account can be in the member list, so an address without one skips this
        // test.
        QEL_TRY(bool member, list_holds(tx, workspace_id, "members", Value(*invitee), "Failed to query workspace: "));
        if (member) return Err(rpc_status(StatusCode::kAlreadyExists, "User is already part of this workspace"));
      }
      QEL_TRY(auto existing,
              find_pending_invite(tx, email, workspace_id, invitee, "get_existing_invite (by email) error: "));
      if (existing) {
        // The window includes its last second, and since the timeout is not below `now` the
        // unsigned subtraction cannot wrap. The division drops the remainder: 9000 seconds left
        // reads as 2 hours, 1800 seconds as 0.
        if (existing->send_email_timeout >= now) {
          return Err(rpc_status(StatusCode::kAlreadyExists,
                                "A pending invite for this email and workspace was recently sent. Please wait " +
                                    std::to_string((existing->send_email_timeout - now) / 3600) +
                                    " hours before requesting another invitation."));
        }
        // The reminder is addressed to the spelling typed in this request, while the body gets the
        // normalised form. Composing comes before the update, so a failure here does not start a
        // new waiting window.
        QEL_TRY(auto mail, invite_email(*config, *workspace, m.email(), email, true));
        existing->timestamp_updated = now;
        existing->send_email_timeout = now + kInviteEmailWindow;
        // Only the two times differ from what was stored: the invitation keeps its id, its
        // creation time and its group, even when this request names another group.
        if (auto u = tx.update(*existing->id, records::encode(*existing)); !u.ok()) {
          return Err(internal_error("update_pending_invite_error: " + u.error().message));
        }
        return Invited{"invite_sent", std::move(mail)};
      }
      records::PendingInvite invite;
      invite.workspace_id = workspace_id;
      invite.group_id = group_id;
      // Account or address, never both. find_pending_invite relies on this: an invitation tied to
      // an account is found by the account's id, one without by its address.
      if (invitee) invite.user = invitee;
      else invite.email = email;
      invite.timestamp_created = now;
      invite.timestamp_updated = now;
      invite.send_email_timeout = now + kInviteEmailWindow;
      QEL_TRY(auto mail, invite_email(*config, *workspace, email, email, false));
      // The record is created before the budget is checked; when the check refuses, the error
      // returned from the transaction takes the new record back with it.
      QEL_TRY(size_t growth, create_invite(tx, invite));
      // `growth` is what the managers' listings gain. `invite_growth` is what the invited
      // account's own listing gains, so it is worked out only when there is an account.
      ResourcesChange change{.workspace = workspace_id, .growth = growth, .invited = invitee};
      if (invitee) {
        QEL_TRY(change.invite_growth, invitation_growth(tx, invite, *invitee));
      }
      QEL_TRY_VOID(check_resources_budget(tx, db, change, &note));
      return Invited{"invite_sent", std::move(mail)};
    }

    QEL_TRY(auto account, select_one<records::IdEmailRow>(tx, "SELECT id, email FROM user WHERE username = $username",
                                                          {{"username", Value(m.username())}},
                                                          "Failed to query user: ", "Failed to take user result: "));
    if (!account || !account->id) return Err(not_found("Member by username not found"));
    // The account's address is passed along with its id, so an invitation sent to that address
    // before the account existed is found too and no second one is made.
    QEL_TRY(auto existing, find_pending_invite(tx, normalize_email(account->email), workspace_id, account->id,
                                               "get_existing_invite (by username) error: "));
    // Inviting the same user twice succeeds without writing or mailing anything; there is no
    // waiting time on this path.
    if (existing) return Invited{"ok", std::nullopt};
    // `send_email_timeout` is left alone here, since no mail goes out that would open a waiting
    // window.
    records::PendingInvite invite;
    invite.workspace_id = workspace_id;
    invite.group_id = group_id;
    invite.user = account->id;
    invite.timestamp_created = now;
    invite.timestamp_updated = now;
    QEL_TRY(size_t growth, create_invite(tx, invite));
    // Must follow create_invite, which has filled in `invite.id`, so that the invitation measured
    // here carries an id.
    QEL_TRY(size_t shown, invitation_growth(tx, invite, *account->id));
    QEL_TRY_VOID(check_resources_budget(
        tx, db, {.workspace = workspace_id, .growth = growth, .invited = account->id, .invite_growth = shown}, &note));
    return Invited{"ok", std::nullopt};
  });
  if (!invited.ok()) return Err(std::move(invited).error());
  listing_budget_committed(db, note);
  // The last step, and its outcome does not enter the reply: "invite_sent" means that the
  // invitation is stored and its mail handed over, not that it arrived.
  if (invited->email) sc::dispatch_email(*invited->email, *config);
  return reply(standard_reply(invited->result, "ok"));
}

// Joining the workspace, joining the group and removing the invitation happen together or not at
// all. The transaction's bool keeps apart two outcomes that both commit, while an error undoes
// everything.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::accept_invite(Request<qel_dashboard::AcceptInviteObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote note;
  // true: joined; false: the workspace is gone and the invitation was removed.
  auto joined = run_transaction(db, "accept invite", [&](docdb::Database& tx) -> Result<bool, RpcStatus> {
    QEL_TRY(auto answering, addressed_invite(tx, *caller.id, r.message.invite_id()));
    // These names refer into `answering`, and remove_invite below uses `invite` by reference, so
    // `answering` has to stay in place until the lambda returns.
    const auto& [user, invite] = answering;
    if (!user.id) return Err(internal_error("user_missing_id"));
    if (!invite.id) return Err(internal_error("invite_missing_id"));
    auto remove_invite = [&]() -> Result<void, RpcStatus> {
      if (auto d = tx.remove(*invite.id); !d.ok()) return Err(internal_error("database_error: " + d.error().message));
      return {};
    };
    QEL_TRY(auto workspace, select_head<records::WorkspaceHead>(tx, invite.workspace_id, "database_error: ",
                                                                "database_error: "));
    if (!workspace) {
      resources_budget_unchecked(db, &note);  // an invitation into nothing shows nobody anything
      QEL_TRY_VOID(remove_invite());
      // Returned as a value and not as an error on purpose: an error would roll back the removal
      // and leave the dead invitation in place. The caller's "not found" is produced after the
      // commit.
      return false;
    }
    // A member already listed is not listed twice.
    const Value joining_user(*user.id);
    QEL_TRY(bool member, list_holds(tx, invite.workspace_id, "members", joining_user, "database_error: "));
    if (!member) QEL_TRY_VOID(list_append(tx, invite.workspace_id, "members", joining_user, "database_error: "));
    if (invite.group_id) {
      // A group deleted since the invitation was sent is passed over: the user still joins the
      // workspace and the invitation is still used up.
      QEL_TRY(auto group, select_head<records::GroupHead>(tx, *invite.group_id, "database_error: ", "database_error: "));
      if (group) {
        QEL_TRY(bool joined, list_holds(tx, *invite.group_id, "members", joining_user, "database_error: "));
        if (!joined) QEL_TRY_VOID(list_append(tx, *invite.group_id, "members", joining_user, "database_error: "));
      }
    }
    // Removed in the transaction that adds the member, so a second accept of the same invitation
    // finds nothing and answers invite_not_found.
    QEL_TRY_VOID(remove_invite());
    // The others see the account among the members (and the group's); the account sees the
    // workspace as a member without keys there does, which its administrator's listing holds.
    QEL_TRY(size_t growth,
            member_growth(tx, *user.id, {.workspace = true, .groups = invite.group_id ? size_t{1} : 0}));
    ResourcesChange change{.workspace = invite.workspace_id, .growth = growth, .readers = {*user.id}};
    if (invite.group_id) change.groups.push_back(*invite.group_id);
    // Checked last, over the finished change. A refusal undoes the memberships and the removal
    // alike, so the invitation stays open and can be accepted later.
    QEL_TRY_VOID(check_resources_budget(tx, db, change, &note));
    return true;
  });
  if (!joined.ok()) return Err(std::move(joined).error());
  // Runs for both values of `joined`, since the removal of a dead invitation has been committed as
  // well and has its own entry in the note.
  listing_budget_committed(db, note);
  if (!*joined) return Err(not_found("Workspace does not exist"));
  return reply(standard_reply("invite_accepted", "ok"));
}

// The workspace is not looked up, so an invitation whose workspace is gone can still be rejected.
// addressed_invite makes sure that only its addressee can do so.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::reject_invite(Request<qel_dashboard::RejectInviteObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote not_grown;  // lengthens no listing: the stored figures stay upper bounds
  auto rejected = run_transaction(db, "reject invite", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    resources_budget_unchecked(db, &not_grown);
    QEL_TRY(auto answering, addressed_invite(tx, *caller.id, r.message.invite_id()));
    if (!answering.invite.id) return Err(internal_error("invite_missing_id"));
    if (auto d = tx.remove(*answering.invite.id); !d.ok()) {
      return Err(internal_error("database_error: " + d.error().message));
    }
    return {};
  });
  if (!rejected.ok()) return Err(std::move(rejected).error());
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("invite_rejected", "ok"));
}

// For the inviting side: the right to invite decides, and whether the caller is the addressee
// plays no part.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::delete_invite(Request<qel_dashboard::DeleteInviteObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote not_grown;  // lengthens no listing: the stored figures stay upper bounds
  auto withdrawn = run_transaction(db, "delete invite", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    resources_budget_unchecked(db, &not_grown);
    // Has to come before the permission check, because the request gives only the invitation's id;
    // the workspace and group to check against are in the record.
    QEL_TRY(auto invite, select_one<records::PendingInvite>(
                             tx, "SELECT * FROM pending_invite WHERE id = $invite_id",
                             {{"invite_id", Value(docdb::RecordId{"pending_invite", r.message.invite_id()})}},
                             "Failed to query invite: ", "Failed to take invite result: "));
    if (!invite || !invite->id) return Err(not_found("invite_not_found"));
    // invite_users in the workspace, or, for an invitation into a group, the group's own grant.
    QEL_TRY(bool held, permissions::has_workspace_permission(tx, *caller.id, invite->workspace_id,
                                                             permissions::kInviteUsers));
    // The group's grant is consulted only when the workspace's is missing and the invitation names
    // a group; an invitation into the workspace alone is refused at once.
    if (!held && invite->group_id) {
      auto granted = permissions::require_group_permission(tx, *caller.id, invite->workspace_id, *invite->group_id,
                                                           permissions::kInviteUsers, permissions::kInviteUsers);
      // An internal error means that the check itself could not be made, so it is passed on as it
      // is. Any other refusal just leaves `held` false and ends in the same "Missing permission"
      // answer as a missing workspace grant.
      if (!granted.ok() && granted.error().code == StatusCode::kInternal) return Err(std::move(granted).error());
      held = granted.ok();
    }
    if (!held) return Err(permission_denied("Missing permission: " + std::string(permissions::kInviteUsers)));
    if (auto d = tx.remove(*invite->id); !d.ok()) return Err(internal_error("database_error: " + d.error().message));
    return {};
  });
  if (!withdrawn.ok()) return Err(std::move(withdrawn).error());
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("invite_deleted", "ok"));
}

}  // namespace qel::dashboard_server::routes
