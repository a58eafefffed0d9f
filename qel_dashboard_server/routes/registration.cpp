// Registration with its activation e-mail, the activation e-mail again, password change and the
// password-reset request.
#include <limits>

#include "qel_dashboard_server/check_auth.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/account_tokens.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/passwords.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/utils/remove_old_unactivated_users.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace sc = objects::server_config;
using docdb::Value;

namespace {

// Reads through whichever handle it is given: change_password calls it once on the plain database
// and once on its transaction, so the handle decides whether the read belongs to the write step. A
// missing user is an empty optional, not an error, and callers answer it themselves.
Result<std::optional<records::User>, RpcStatus> read_user(docdb::Database& db, const docdb::RecordId& id) {
  return select_one<records::User>(db, "SELECT * FROM user WHERE id = $user_id", {{"user_id", Value(id)}},
                                   "database_error: ", "take_error: ");
}

}  // namespace

// Works in three stages: prepare the hash, token and time; check and write in one transaction that
// yields the finished mail text; then send. An error returned inside the transaction cancels the
// account and its token together, and no mail goes out.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::register_user(
    Request<qel_dashboard::RegisterUserObj> r) const {
  QEL_TRY(auto config, sc::server_config());
  QEL_TRY(docdb::Database db, database::get_database());
  // Runs on the plain handle, before and outside the transaction below, so what it does does not
  // depend on whether this registration succeeds.
  utils::remove_old_unactivated_users(db, clock());
  const auto& m = r.message;
  // The address becomes the activation mail's recipient header.
  if (breaks_line(m.email())) return Err(invalid_argument("email_line_break"));

  // The costly parts before the write transaction, which holds every other writer back.
  QEL_TRY(std::string hashed, hash_password(m.password()));
  const std::string token = generate_token();
  // Read once, so that the account's two timestamps and the token's last_sent hold the same
  // second.
  const uint64_t now = clock().unix_seconds();
  // This compared form decides whether an address is taken and is stored beside the address as
  // typed; forgot_password looks accounts up by it. Mail still goes to the typed form.
  const std::string email = normalize_email(m.email());

  // The checks and the writes are one transaction: two registrations of one name or address cannot
  // both pass. The mail is composed once the account is written, and sent once it is committed.
  ListingBudgetNote not_grown;  // what invitations by its address show the new account
  auto html = run_transaction(db, "register user", [&](docdb::Database& tx) -> Result<std::string, RpcStatus> {
    // The name is compared exactly as sent, with no normalised form as the address has. Because
    // the name is checked first, a request that clashes on both gets "username_exists".
    auto names = tx.query("SELECT id FROM user WHERE username = $username", {{"username", Value(m.username())}});
    if (!names.ok()) return Err(internal_error("check_username_error: " + names.error().message));
    auto name_rows = records::take_list<records::IdRow>(*names, 0);
    if (!name_rows.ok()) return Err(internal_error("decode_username_check_error: " + name_rows.error().message));
    if (!name_rows->empty()) return Err(invalid_argument("username_exists"));

    auto addresses = tx.query("SELECT id FROM user WHERE email_normalized = $email LIMIT 1", {{"email", Value(email)}});
    if (!addresses.ok()) return Err(internal_error("check_email_error: " + addresses.error().message));
    auto address_rows = records::take_list<records::IdRow>(*addresses, 0);
    if (!address_rows.ok()) return Err(internal_error("decode_email_check_error: " + address_rows.error().message));
    if (!address_rows->empty()) return Err(invalid_argument("email_exists"));

    records::User user;
    user.username = m.username();
    user.full_name = m.fullname();
    user.hashed_password = hashed;
    user.email = m.email();
    user.email_normalized = email;
    user.is_activated = true;
    user.timestamp_created = now;
    user.timestamp_updated = now;
    // The record is sent without an id, so the id has to be taken from what the create returns.
    // The token record and the listing figures below both need it, hence the checks for an empty
    // result, a decoding error and a missing id.
    auto created = tx.create("user", records::encode(user));
    if (!created.ok()) return Err(internal_error("create_user_error: " + created.error().message));
    auto record = written_record(std::move(created).value());
    if (!record) return Err(internal_error("Created user is none!"));
    auto stored = records::decode<records::User>(std::move(*record));
    if (!stored.ok()) return Err(internal_error("create_user_error: " + stored.error().message));
    if (!stored->id) return Err(internal_error("Created user is missing id"));
    // Takes both handles: the account is still uncommitted in tx, while the note it fills is
    // handed to listing_budget_committed with db once the transaction has succeeded.
    QEL_TRY_VOID(resources_account_registered(tx, db, *stored->id, &not_grown));

    // last_sent is the time resend_activation_email measures its waiting period from, so the mail
    // sent by registration counts as the first one.
    records::ActivationToken activation{.id = std::nullopt, .user_id = *stored->id, .token = token, .last_sent = now};
    if (auto t = tx.create("activation_token", records::encode(activation)); !t.ok()) {
      return Err(internal_error("failed_to_store_activation_token: " + t.error().message));
    }
    // Composed inside the transaction on purpose: if the text cannot be built, the error cancels
    // the account, and the name and address stay free for another try.
    auto composed = sc::compose_activation_email(*config, token);
    if (!composed.ok()) return Err(internal_error("failed_to_send_activation_email: " + composed.error().message));
    return std::move(composed).value();
  });
  if (!html.ok()) return Err(std::move(html).error());
  // Must stay behind the error check above: the note describes writes that exist only once the
  // transaction has committed.
  listing_budget_committed(db, not_grown);
  sc::send_email(*config, m.email(), sc::kActivationSubject, std::move(html).value());
  return reply(standard_reply("registered", "ok"));
}

// Sends the stored token again instead of making a new one, so a link from an earlier mail carries
// the same token. The transaction checks and stamps the sending time in one step, so two
// simultaneous requests cannot both pass the waiting period.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::resend_activation_email(
    Request<qel_dashboard::ResendActivationEmailObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(auto config, sc::server_config());
  QEL_TRY(docdb::Database db, database::get_database());
  // Carries the two texts the mail needs out of the transaction, so that composing and sending
  // happen after the commit.
  struct Send {
    std::string email;
    std::string token;
  };
  auto send = run_transaction(db, "resend activation email", [&](docdb::Database& tx) -> Result<Send, RpcStatus> {
    // The user is read again here because the caller's record was loaded before the transaction;
    // only its id is relied on.
    QEL_TRY(auto user, read_user(tx, *caller.id));
    if (!user) return Err(not_found("User not found"));
    if (user->is_activated) return Err(invalid_argument("user_already_activated"));
    QEL_TRY(auto token, select_one<records::ActivationToken>(tx, "SELECT * FROM activation_token WHERE user_id = $user_id",
                                                            {{"user_id", Value(*caller.id)}}, "database_error: ",
                                                            "take_error: "));
    if (!token) return Err(invalid_argument("activation_token_not_found"));
    const uint64_t now = clock().unix_seconds();
    const uint64_t since = now - token->last_sent;  // wraps for a clock set back: no hold then
    // The bound is strict: a request exactly kActivationResendWindow seconds after the last mail
    // is let through.
    if (since < kActivationResendWindow) {
      // The text after the first colon is the seconds left, then the full window. With a window of
      // 60, for instance, and a last mail 20 seconds ago, it ends in ":40:60". The seconds left
      // are at least 1, since this branch needs since < window.
      return Err(invalid_argument("activation_email_rate_limited:" +
                                  std::to_string(token->last_sent + kActivationResendWindow - now) + ":" +
                                  std::to_string(kActivationResendWindow)));
    }
    if (!token->id) return Err(internal_error("activation token record is missing id"));
    token->last_sent = now;
    // Writes the whole record back under its own id; last_sent is the one field changed, so the
    // token stays valid for mails already sent.
    if (auto u = tx.update(*token->id, records::encode(*token)); !u.ok()) {
      return Err(internal_error("update_token_error: " + u.error().message));
    }
    return Send{user->email, token->token};
  });
  if (!send.ok()) return Err(std::move(send).error());
  auto html = sc::compose_activation_email(*config, send->token);
  if (!html.ok()) return Err(internal_error("failed_to_send_activation_email: " + html.error().message));
  sc::send_email(*config, send->email, sc::kActivationSubject, std::move(html).value());
  return reply(standard_reply("activation_email_resent", "ok"));
}

// Checks the current password before hashing the new one, so a wrong password costs no second
// hash. The transaction then guards against a password changed between that check and the write.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::change_password(
    Request<qel_dashboard::ChangePasswordObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  QEL_TRY(auto config, sc::server_config());
  // An empty configured name switches this rule off; otherwise the one account with exactly that
  // name is refused before any password is checked.
  if (!config->fixed_password_username.empty() && caller.username == config->fixed_password_username) {
    return Err(rpc_status(StatusCode::kFailedPrecondition, "The local account's password cannot be changed"));
  }
  // Verify and hash before the write transaction; inside it, the record is read again and written
  // only when its hash is still the one the current password was checked against.
  QEL_TRY(auto before, read_user(db, *caller.id));
  if (!before) return Err(not_found("user_not_found"));
  // Two outcomes are kept apart: a failure of the check itself is returned as its own error, while
  // a clean mismatch becomes "invalid_current_password".
  QEL_TRY(bool matches, verify_password(m.current_password(), before->hashed_password));
  if (!matches) return Err(invalid_argument("invalid_current_password"));
  QEL_TRY(std::string hashed, hash_password(m.new_password()));

  ListingBudgetNote not_grown;  // lengthens no listing: the stored figures stay upper bounds
  auto changed = run_transaction(db, "change password", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    resources_budget_unchecked(db, &not_grown);
    QEL_TRY(auto user, read_user(tx, *caller.id));
    if (!user) return Err(not_found("user_not_found"));
    // A different hash means another change was committed since the first check, so the current
    // password is tested against the new hash. Example: two requests both give "A" as current; the
    // first stores "B", and the second then fails here instead of overwriting it. When the hash is
    // unchanged, the slow check is not repeated.
    if (user->hashed_password != before->hashed_password) {
      QEL_TRY(bool still, verify_password(m.current_password(), user->hashed_password));
      if (!still) return Err(invalid_argument("invalid_current_password"));
    }
    user->hashed_password = hashed;
    user->timestamp_updated = clock().unix_seconds();
    // The update writes the full record as read in this transaction, not the earlier copy, so
    // other fields changed in between are kept.
    auto updated = tx.update(*caller.id, records::encode(*user));
    if (!updated.ok()) return Err(internal_error("update_user_error: " + updated.error().message));
    if (!written_record(std::move(updated).value())) return Err(internal_error("Updated user is none!"));
    return {};
  });
  if (!changed.ok()) return Err(std::move(changed).error());
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("password_changed", "ok"));
}

// Stores a hash of a fresh code with an expiry and mails the code itself. It needs no login, and
// whoever asks learns from the reply only that the request was taken.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::forgot_password(
    Request<qel_dashboard::ForgotPasswordObj> r) const {
  QEL_TRY(auto config, sc::server_config());
  QEL_TRY(docdb::Database db, database::get_database());
  const std::string code = generate_token();
  // The account is looked up in the transaction that stores its code, so that an account deleted
  // meanwhile leaves no code behind.
  QEL_TRY(std::optional<records::User> user,
          run_transaction(db, "forgot password", [&](docdb::Database& tx) -> Result<std::optional<records::User>, RpcStatus> {
            // Found by the address's compared form, as registration compares addresses.
            QEL_TRY(auto found, select_one<records::User>(tx, "SELECT * FROM user WHERE email_normalized = $email LIMIT 1",
                                                          {{"email", Value(normalize_email(r.message.email()))}},
                                                          "database_error: ", "take_error: "));
            // An unknown address ends the transaction successfully with nothing written; the empty
            // optional later selects the reply without a mail.
            if (!found) return found;
            if (!found->id) return Err(internal_error("password reset user record is missing id"));
            const uint64_t now = clock().unix_seconds();
            // Keeps the expiry within the signed 64-bit range. At now = max - kResetCodeValidity
            // the sum is exactly the maximum and passes; one second later is refused.
            if (now > std::numeric_limits<int64_t>::max() - kResetCodeValidity) {
              return Err(internal_error("failed_to_store_token: failed_to_calculate_token_expiration"));
            }
            // Only the SHA-256 of the code is stored, so the database record alone does not reveal
            // the code. Whoever compares a code with it must hash that code the same way.
            records::PasswordReset reset{.id = std::nullopt,
                                         .user_id = *found->id,
                                         .token = sha256_hex(code),
                                         .expiration = now + kResetCodeValidity};
            if (auto created = tx.create("password_reset", records::encode(reset)); !created.ok()) {
              return Err(internal_error("failed_to_store_token: failed_to_store_token: " + created.error().message));
            }
            return found;
          }));
  // The same answer with or without an account: it does not tell whether the address is in use.
  if (!user) return reply(standard_reply("reset_email_sent", "ok"));
  // Composed after the commit, so an error here leaves the stored code in place. The mail gets the
  // plain code, which exists nowhere else.
  auto html = sc::compose_password_reset_email(*config, code);
  if (!html.ok()) return Err(internal_error("failed_to_send_email: " + html.error().message));
  // The recipient is the address stored with the account, not the text of the request, which may
  // be spelled differently and still match in normalised form.
  sc::send_email(*config, user->email, sc::kPasswordResetSubject, std::move(html).value());
  return reply(standard_reply("reset_email_sent", "ok"));
}

}  // namespace qel::dashboard_server::routes
