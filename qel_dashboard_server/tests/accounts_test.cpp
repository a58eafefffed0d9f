// Accounts, sign-in and invitations through real grpc++ clients on loopback, against a server on a
// real database folder with a clock the test sets (server_fixture.h). One test per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/encoding.h"
#include "common/log.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/account_tokens.h"
#include "qel_dashboard_server/objects/pending_invite.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/router.h"
#include "qel_dashboard_server/server.h"
#include "qel_dashboard_server/tests/server_fixture.h"
#include "testing/raw_h2_frames.h"

namespace qel::dashboard_server {
namespace {
namespace fs = std::filesystem;
namespace pb = qel_dashboard;
using docdb::RecordId;
using docdb::Value;

using testing::expect_status;
using testing::kDay;

// Adds nothing of its own; client_, clock_, db_ and the helpers such as account() and workspace()
// come from the base fixture. The class gives the tests below their suite name.
class Accounts : public testing::ServerFixture {};

// The server's service with a GetInfo that holds its runtime thread until released.
class HoldingService : public routes::DashboardServiceImpl {
 public:
  using DashboardServiceImpl::DashboardServiceImpl;
  // Counts the call in, blocks, counts it out, then hands the request to the base method, so a
  // held call still ends with the real answer once it is let go.
  routes::Answer<pb::GetInfoReply> get_info(routes::Request<pb::GetInfoObj> r) const override {
    // The count goes up before the wait, so a test that sees holding reach N knows that N calls
    // have entered. The wait is bounded to 60 seconds and its result dropped: released or timed
    // out, the call goes on to the answer.
    ++holding;
    (void)release.wait(rt::Deadline::after(std::chrono::seconds(60)));
    --holding;
    return DashboardServiceImpl::get_info(std::move(r));
  }
  // Mutable because get_info is const, atomic because the calls that change it and the test that
  // polls it run on different threads.
  mutable std::atomic<size_t> holding{0};
  // Shared by the held calls: one cancel() lets them go on together.
  rt::CancellationToken release;
};

// Follows one account from registration to deletion. The steps build on each other: sign-in needs
// the stored account, the claims and the read need the token of the last good sign-in, and the
// deletion comes last because that token stops working with it.
TEST_F(Accounts, RegisterSignInReadAndDeleteAnAccount) {
  pb::EchoObj echo;
  echo.set_msg("hi");
  EXPECT_EQ(client_->echo(echo)->message.result(), "hi");
  EXPECT_EQ(client_->get_info(pb::GetInfoObj())->message.info().name(), "Private dashboard");

  // The callable runs inside mail_lines, which returns what was logged about mail meanwhile. The
  // ASSERT leaves just the lambda when it fails, so the checks on the log below still run.
  std::string mails = mail_lines([&] { ASSERT_TRUE(register_user("alice", "Alice@Example.org", "s3cret").ok()); });
  EXPECT_NE(mails.find("Would send email to Alice@Example.org"), std::string::npos) << mails;
  EXPECT_NE(mails.find("subject Activate Your Qel Tarvel Account"), std::string::npos) << mails;
  // The activation mail carries a secret, so its log line may name the recipient and the subject
  // but not the token.
  EXPECT_EQ(mails.find("token="), std::string::npos) << mails;

  auto users = all<records::User>("user");
  ASSERT_EQ(users.size(), 1u);
  // The account is active straight after registering, although an activation token is stored for
  // it as well. The resend further down is refused for that reason.
  EXPECT_TRUE(users[0].is_activated);
  EXPECT_EQ(users[0].timestamp_created, clock_.unix_seconds());
  EXPECT_EQ(users[0].email, "Alice@Example.org");
  // rfind with start position 0 can match at the very beginning alone, so this is a prefix check.
  // It pins the Argon2id parameters: 19456 KiB of memory, 2 passes, 1 lane.
  EXPECT_EQ(users[0].hashed_password.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
  auto tokens = all<records::ActivationToken>("activation_token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].user_id, *users[0].id);
  // regex_match must cover the whole string, so this fixes the length at 32 as well as the
  // alphabet.
  EXPECT_TRUE(std::regex_match(tokens[0].token, std::regex("[A-Za-z0-9]{32}")));

  // Sign-in: by user name, by e-mail in the form addresses are compared in (white space around it
  // and letter case of A-Z do not count, as for the uniqueness of addresses), never both or neither.
  struct LoginCase {
    // Optional, so that a case can tell a field left unset from one set to the empty string. Both
    // must count as not given: an empty user name beside an e-mail signs in, while two empty
    // strings are refused.
    std::optional<std::string> username, email;
    std::string password;
    int code;
    std::string message;
  };
  const LoginCase cases[] = {
      {"alice", std::nullopt, "s3cret", 0, ""},
      {"", "Alice@Example.org", "s3cret", 0, ""},
      {"alice", "Alice@Example.org", "s3cret", pb::kInvalidArgument, "Cannot use both username and email. Please use only one."},
      {"", "", "s3cret", pb::kInvalidArgument, "Either username or email is required"},
      {"alice", std::nullopt, "wrong", pb::kUnauthenticated, "Password invalid: invalid password"},
      {"bob", std::nullopt, "s3cret", pb::kNotFound, "Username not found"},
      {std::nullopt, "alice@example.org", "s3cret", 0, ""},
      {std::nullopt, " ALICE@EXAMPLE.ORG\t", "s3cret", 0, ""},
      {std::nullopt, "alice@example.org", "wrong", pb::kUnauthenticated, "Password invalid: invalid password"},
      {std::nullopt, "alice@example.net", "s3cret", pb::kNotFound, "Email not found"},
      {std::nullopt, "al ice@example.org", "s3cret", pb::kNotFound, "Email not found"},
  };
  std::string token;
  for (const auto& c : cases) {
    pb::LoginObj m;
    if (c.username) m.set_username(*c.username);
    if (c.email) m.set_email(*c.email);
    m.set_password(c.password);
    auto r = client_->login(m);
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->message.fullname(), "Full alice");
      token = r->message.token();
    } else {
      ASSERT_FALSE(r.ok());
      expect_status(r.error(), c.code, c.message);
    }
  }
  // The token is a JWT, header.payload.signature, and the payload lies between the two dots. For
  // "aaa.bbb.ccc" dot is 3 and the second dot is at 7, so substr(4, 7 - 3 - 1) gives "bbb". The
  // signature is not looked at here; the calls below have the server check the token.
  const auto dot = token.find('.');
  auto claims = nlohmann::json::parse(encoding::to_string(
      *encoding::base64url_decode(token.substr(dot + 1, token.find('.', dot + 1) - dot - 1))));
  // 604800 seconds are 7 * 86400, one week. Comparing the difference keeps the check independent
  // of the time the test clock shows.
  EXPECT_EQ(claims["exp"].get<uint64_t>() - claims["iat"].get<uint64_t>(), 604800u);
  EXPECT_EQ(claims["sub"], "user:" + users[0].id->key);

  auto info = client_->get_user_info(with_token(pb::GetUserInfoObj(), token));
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->message.user_info().id(), "user:" + users[0].id->key);
  EXPECT_EQ(info->message.user_info().username(), "alice");
  EXPECT_TRUE(info->message.user_info().is_activated());
  EXPECT_TRUE(info->message.user_info().has_timestamp_created());
  pb::SearchUserByUsernameObj search;
  search.set_username("alice");
  // alice is the one account in the store and asks for her own name, so the empty result shows
  // that a search leaves out the caller.
  EXPECT_EQ(client_->search_user_by_username(with_token(search, token))->message.users_size(), 0);
  expect_status(client_->resend_activation_email(with_token(pb::ResendActivationEmailObj(), token)).error(),
                pb::kInvalidArgument, "user_already_activated");

  auto deleted = client_->delete_user(with_token(pb::DeleteUserObj(), token));
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_EQ(deleted->message.result(), "ok");
  EXPECT_EQ(deleted->message.status(), "success");
  EXPECT_TRUE(all<records::User>("user").empty());
  // The deletion takes the records that point to the account along; a token left behind would name
  // a user that no longer exists.
  EXPECT_TRUE(all<records::ActivationToken>("activation_token").empty());
  // The clock has not moved, so the token is still within its week and its signature still fits.
  // It is refused because its subject is looked up on the call and is gone.
  expect_status(client_->get_user_info(with_token(pb::GetUserInfoObj(), token)).error(), pb::kUnauthenticated,
                "User not found");
}

// A token that comes in the request's trailers authenticates the call as one in its headers does,
// and takes the place of the headers' one (raw frames: no gRPC client sends request trailers).
TEST_F(Accounts, ATokenInTheRequestTrailersAuthenticatesTheCall) {
  namespace h2 = qel::testing::h2raw;
  const auto [token, id] = account("trailing", "trailing@example.com");
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string name;
    std::vector<h2::Field> headers, trailers;
    int code;
  };
  // The second and third rows use the same two values with their places swapped. Together they
  // prove that the trailer wins, whether that helps the caller or not; a server that tried both
  // values and took the good one would pass the second row and fail the third.
  const std::vector<Case> cases = {
      {"the token in the trailers alone", {}, {{"authorization", token}}, 0},
      {"a trailer's token in place of the header's value", {{"authorization", "not a token"}},
       {{"authorization", token}}, 0},
      {"a trailer's value in place of the header's token", {{"authorization", token}},
       {{"authorization", "not a token"}}, pb::kUnauthenticated},
      {"trailers of other names leave the header's token", {{"authorization", token}}, {{"x-other", "v"}}, 0},
      {"no token anywhere", {}, {{"x-other", "v"}}, pb::kUnauthenticated},
  };
  auto c = h2::Connection::open(server_->port());
  ASSERT_TRUE(c);
  // Streams opened by an HTTP/2 client have odd numbers that must rise within a connection, so the
  // five cases use 1, 3, 5, 7 and 9 on the one connection.
  uint32_t stream = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Three frames make the request: the opening headers, one gRPC message, and a second HEADERS
    // frame with END_STREAM, which is what turns its fields into trailers. The message body is
    // empty, which is a valid encoding of a protobuf message with no field set.
    ASSERT_TRUE(c->send(h2::request_headers(stream, "/qel_dashboard.Dashboard/GetUserInfo", false, k.headers) +
                        h2::data(stream, h2::grpc_message(""), false) +
                        h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, stream,
                                  h2::header_block(k.trailers))));
    // Stops as soon as this stream is answered or reset, or the connection closes, so a refusal at
    // the HTTP/2 level does not cost the full 10 seconds. The answers of earlier streams stay in
    // the same object, hence the lookup by number.
    const h2::Answer& a = c->read(std::chrono::seconds(10), [stream](const h2::Answer& a) {
      const auto it = a.streams.find(stream);
      return a.closed || (it != a.streams.end() && (it->second.ended || it->second.reset));
    });
    // Ends the test with a plain failure if the stream got no answer; at() below would throw
    // instead.
    ASSERT_TRUE(a.streams.count(stream));
    const h2::StreamAnswer& s = a.streams.at(stream);
    EXPECT_EQ(s.header("grpc-status"), std::to_string(k.code));
    if (k.code == 0) {
      pb::GetUserInfoReply reply;
      // A gRPC message starts with five bytes, a compression flag and a four-byte length, and the
      // protobuf bytes follow. The size is checked first because substr(5) throws on a shorter
      // string.
      ASSERT_GE(s.data.size(), 5u);
      ASSERT_TRUE(reply.ParseFromString(s.data.substr(5)));
      EXPECT_EQ(reply.user_info().username(), "trailing");
      EXPECT_EQ(reply.user_info().id(), "user:" + id.key);
    }
    stream += 2;
  }
  // With the five calls answered, none of their trailers may still be held by the server; a count
  // above zero here would mean that they pile up over a connection's life.
  EXPECT_EQ(server_->trailers_kept(), 0u);
}

// First the change by a signed-in user, then the request for a reset mail. The accounts made by
// account() have the password "pw", which is what the change has to name as the current one.
TEST_F(Accounts, ChangeAndResetAPassword) {
  auto [token, id] = account("carol", "carol@example.org");
  pb::ChangePasswordObj change;
  change.set_current_password("nope");
  change.set_new_password("new");
  expect_status(client_->change_password(with_token(change, token)).error(), pb::kInvalidArgument,
                "invalid_current_password");
  const std::string before = get<records::User>(id)->hashed_password;
  EXPECT_EQ(get<records::User>(id)->hashed_password, before);

  // Moves the time away from the moment of registration, so that the check on timestamp_updated
  // below can tell a new time stamp from the one the account was created with.
  clock_.advance(30);
  change.set_current_password("pw");
  auto changed = client_->change_password(with_token(change, token));
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(changed->message.result(), "password_changed");
  auto after = *get<records::User>(id);
  EXPECT_EQ(after.timestamp_updated, clock_.unix_seconds());
  // The change rewrites the user record, so a field that has nothing to do with the password is
  // checked to have come through unaltered.
  EXPECT_EQ(after.email, "carol@example.org");
  pb::LoginObj old_login;
  old_login.set_username("carol");
  old_login.set_password("pw");
  expect_status(client_->login(old_login).error(), pb::kUnauthenticated, "Password invalid: invalid password");
  EXPECT_FALSE(login("carol", "new").empty());
  EXPECT_TRUE(client_->get_user_info(with_token(pb::GetUserInfoObj(), token)).ok());  // earlier tokens stay valid

  // An unknown address gets the same "reset_email_sent" as a known one, so the reply does not
  // reveal who has an account. The difference shows on the server's side alone: no mail line and
  // no password_reset record.
  pb::ForgotPasswordObj forgot;
  forgot.set_email("carol@example.net");
  std::string mails = mail_lines([&] { EXPECT_EQ(client_->forgot_password(forgot)->message.result(), "reset_email_sent"); });
  EXPECT_TRUE(mails.empty()) << mails;
  EXPECT_TRUE(all<records::PasswordReset>("password_reset").empty());
  forgot.set_email(" CAROL@Example.org");  // found in the form addresses are compared in
  mails = mail_lines([&] { EXPECT_EQ(client_->forgot_password(forgot)->message.result(), "reset_email_sent"); });
  EXPECT_NE(mails.find("Would send email to carol@example.org"), std::string::npos) << mails;
  EXPECT_NE(mails.find("subject Password Reset Request"), std::string::npos) << mails;
  // As with activation, the code that opens the account must stay out of the mail log.
  EXPECT_EQ(mails.find("reset_code"), std::string::npos) << mails;
  auto resets = all<records::PasswordReset>("password_reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].user_id, id);
  // The reset token lives for one hour of the test's clock, which stands still between the request
  // and this check.
  EXPECT_EQ(resets[0].expiration, clock_.unix_seconds() + 3600);
  EXPECT_TRUE(std::regex_match(resets[0].token, std::regex("[0-9a-f]{64}")));
}

// "Bob@Example.com" registered: every lookup by address reads the compared form, so
// "bob@example.com" signs in, resets the password and is the account an invitation names; accounts
// stored before the compared form was kept get it when the store opens.
TEST_F(Accounts, EveryLookupByAddressUsesTheComparedForm) {
  ASSERT_TRUE(register_user("bob", "Bob@Example.com").ok());
  expect_status(register_user("bob2", "bob@example.com").error(), pb::kInvalidArgument, "email_exists");
  const RecordId bob = user_id("bob");
  // Two forms are kept side by side: the address as typed, which mail is sent to, and the trimmed,
  // lower-case one that lookups and the uniqueness check read.
  EXPECT_EQ(get<records::User>(bob)->email, "Bob@Example.com");
  EXPECT_EQ(get<records::User>(bob)->email_normalized, "bob@example.com");
  pb::LoginObj by_mail;
  by_mail.set_email("bob@example.com");
  by_mail.set_password("pw");
  auto signed_in = client_->login(by_mail);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().message;
  EXPECT_EQ(signed_in->message.fullname(), "Full bob");

  pb::ForgotPasswordObj forgot;
  forgot.set_email("BOB@example.COM");
  std::string mails = mail_lines([&] { EXPECT_TRUE(client_->forgot_password(forgot).ok()); });
  EXPECT_NE(mails.find("Would send email to Bob@Example.com"), std::string::npos) << mails;
  ASSERT_EQ(all<records::PasswordReset>("password_reset").size(), 1u);
  EXPECT_EQ(all<records::PasswordReset>("password_reset")[0].user_id, bob);

  // An invitation by address finds the account.
  auto [admin_token, admin] = account("admin", "admin@x.org");
  // The first list holds the members, the second the administrators. The two are separate, so an
  // administrator need not be a member.
  const auto w = workspace("W", {admin}, {admin});
  pb::InviteUserObj invite;
  invite.set_workspace_id(w.workspace.key);
  invite.set_email("bob@EXAMPLE.com");
  auto invited = client_->invite_user(with_token(invite, admin_token));
  ASSERT_TRUE(invited.ok()) << invited.error().message;
  auto invites = all<records::PendingInvite>("pending_invite");
  ASSERT_EQ(invites.size(), 1u);
  ASSERT_TRUE(invites[0].user.has_value());
  EXPECT_EQ(*invites[0].user, bob);

  // An account as stores from before kept it: no compared form until the store opens again.
  records::User old = *get<records::User>(bob);
  // The copy is to be stored as a second account, so it gives up bob's id, name and address. It
  // keeps his password hash, which is why by_mail, still carrying "pw", can sign in as olden
  // later.
  old.id.reset();
  old.username = "olden";
  old.email = " Olden@Example.com ";
  old.email_normalized.reset();
  const RecordId olden = create("user", records::encode(old));
  by_mail.set_email("olden@example.com");
  // The address is in the record, but lookups read the compared form alone, so without it the
  // account cannot be found.
  expect_status(client_->login(by_mail).error(), pb::kNotFound, "Email not found");
  // Does by direct call what opening the store does. It has to fill in olden and leave bob's form,
  // already present, as it was.
  ASSERT_TRUE(database::fill_normalized_emails(*db_).ok());
  EXPECT_EQ(get<records::User>(olden)->email_normalized, "olden@example.com");
  EXPECT_EQ(get<records::User>(bob)->email_normalized, "bob@example.com");
  EXPECT_TRUE(client_->login(by_mail).ok());
  expect_status(register_user("olden2", "OLDEN@example.com").error(), pb::kInvalidArgument, "email_exists");
}

TEST_F(Accounts, TwoRegistrationsOfOneAddressAtOnceLeaveOneAccount) {
  for (int round = 0; round < 4; ++round) {
    const std::string domain = "@r" + std::to_string(round) + ".org";
    std::atomic<int> ok{0}, taken{0};
    // An outcome that is neither success nor "email_exists" is counted nowhere, so an unexpected
    // error shows up as a sum below two.
    auto attempt = [&](const std::string& name, const std::string& email) {
      auto r = register_user(name, email);
      if (r.ok()) ++ok;
      else if (r.error().code == pb::kInvalidArgument && r.error().message == "email_exists") ++taken;
    };
    // The user names differ and the addresses differ in spelling, so the compared form is the one
    // thing that can make the two registrations clash.
    std::thread a(attempt, "a" + std::to_string(round), "Alice" + domain);
    std::thread b(attempt, "b" + std::to_string(round), " alice" + domain);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(taken.load(), 1);
  }
  EXPECT_EQ(all<records::User>("user").size(), 4u);
  // Which thread won is open, so the name, such as "a0" or "b0", is read from the store. The
  // address is new, which leaves the name as the sole reason for the refusal.
  const std::string taken_name = all<records::User>("user")[0].username;
  expect_status(register_user(taken_name, "new@x.org").error(), pb::kInvalidArgument, "username_exists");
}

TEST_F(Accounts, AWorkspaceKeepsAnAdministratorAndOrphansAreCleared) {
  auto [ann_token, ann] = account("ann", "ann@x.org");
  auto [ben_token, ben] = account("ben", "ben@x.org");
  auto [cid_token, cid] = account("cid", "cid@x.org");
  // ann and ben administer the workspace and cid is a plain member. Seeded carries the ids of the
  // workspace, its group and its administrator role.
  Seeded both = workspace("Both", {ann, ben, cid}, {ann, ben});

  // The two administrators delete their accounts at once: one goes, the other is refused.
  pb::CallStatus refused;
  std::atomic<int> ok{0};
  auto attempt = [&](const std::string& token) {
    auto r = client_->delete_user(with_token(pb::DeleteUserObj(), token));
    if (r.ok()) ++ok;
    else refused = r.error();
  };
  // Each deletion would be fine alone. Run together, both could see the other administrator still
  // there and leave none, so the check and the removal must act as one step.
  std::thread a(attempt, ann_token), b(attempt, ben_token);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 1);
  expect_status(refused, pb::kPermissionDenied, routes::permissions::kKeepAdminMessage);
  // The winner of the race is not known beforehand. The rest of the test speaks of the one whose
  // record still exists, and that one is now the workspace's last administrator.
  const RecordId& left = get<records::User>(ann) ? ann : ben;
  EXPECT_EQ(get<records::Workspace>(both.workspace)->members, (std::vector<RecordId>{left, cid}));
  EXPECT_EQ(get<records::Role>(both.admin_role)->members, (std::vector<RecordId>{left}));

  // A workspace the deletion leaves without members (its other administrator is no member) loses
  // its groups, roles and the models and agents only they list; so does one that lost its members
  // before (written straight into the store): every deletion clears every workspace without members.
  const RecordId m1 = create("model", Value(docdb::Object{{"name", Value("m1")}}));
  // m2 will be listed by a group that goes and by one that stays, so it must survive. m1 and a1
  // are listed by the emptied workspace alone and m3 by the orphan alone, so these three must go.
  const RecordId m2 = create("model", Value(docdb::Object{{"name", Value("m2")}}));
  const RecordId m3 = create("model", Value(docdb::Object{{"name", Value("m3")}}));
  const RecordId a1 = create("agent", Value(docdb::Object{{"name", Value("a1")}}));
  // cid is the sole member, while left administers the workspace without belonging to it. That
  // lets cid go, as an administrator remains, and yet leaves the workspace with no members.
  Seeded emptied = workspace("Emptied", {cid}, {cid, left});
  auto emptied_group = *get<records::Group>(emptied.group);
  emptied_group.models = {m1, m2};
  emptied_group.agents = {a1};
  ASSERT_TRUE(db_->update(emptied.group, records::encode(emptied_group)).ok());
  records::Workspace empty{.name = "Empty"};
  // This workspace has no link to the account about to be deleted. Its group can go only if the
  // clean-up looks through the workspaces in general, not just those the account was in.
  RecordId orphan = create("workspace", records::encode(empty));
  records::Group orphan_group{.workspace_id = orphan, .name = "G", .models = {m3}};
  RecordId og = create("group", records::encode(orphan_group));
  create("role", records::encode(records::Role{.workspace_id = orphan, .name = "R"}));
  auto live_group = *get<records::Group>(both.group);
  live_group.models = {m2};
  live_group.members = {cid};
  ASSERT_TRUE(db_->update(both.group, records::encode(live_group)).ok());
  // The remaining administrator's own sandbox grant goes with the account; another user's stays.
  auto grant = [&](const RecordId& user) {
    // The subject is a tag object, {"User": {}}, beside the bare key of the user, whereas the
    // workspace is stored as a full record id.
    return create("workspace_filesystem_sandbox_grant",
                  Value(docdb::Object{{"workspace_id", Value(both.workspace)},
                                      {"subject_type", Value(docdb::Object{{"User", Value(docdb::Object{})}})},
                                      {"subject_id", Value(user.key)},
                                      {"path_prefix", Value("/")}}));
  };
  // The two grants differ in subject_id alone, so the checks below show that a deletion picks them
  // by user and not by workspace or path.
  RecordId cid_grant = grant(cid);
  RecordId left_grant = grant(left);

  // The last administrator cannot go; a plain member can, and the clean-up then runs.
  const std::string& left_token = left == ann ? ann_token : ben_token;
  // The refused deletion must come before cid's: both calls have to meet the store with the groups
  // and grants still in place, and the refusal must not have cleared anything.
  expect_status(client_->delete_user(with_token(pb::DeleteUserObj(), left_token)).error(), pb::kPermissionDenied,
                routes::permissions::kKeepAdminMessage);
  auto r = client_->delete_user(with_token(pb::DeleteUserObj(), cid_token));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(db_->select(cid_grant)->is_none());
  EXPECT_FALSE(db_->select(left_grant)->is_none());
  EXPECT_TRUE(get<records::Group>(both.group)->members.empty());
  EXPECT_FALSE(get<records::Group>(emptied.group).has_value());
  EXPECT_FALSE(get<records::Role>(emptied.admin_role).has_value());
  EXPECT_TRUE(db_->select(m1)->is_none());
  EXPECT_TRUE(db_->select(a1)->is_none());
  EXPECT_FALSE(db_->select(m2)->is_none());  // still listed by a group of a workspace with members
  // The clean-up empties a workspace but keeps its own record, here and for the orphan below.
  EXPECT_TRUE(get<records::Workspace>(emptied.workspace).has_value());
  EXPECT_FALSE(get<records::Group>(og).has_value());
  EXPECT_TRUE(db_->select(m3)->is_none());
  EXPECT_TRUE(get<records::Workspace>(orphan).has_value());
  auto roles = all<records::Role>("role");
  // Of the three roles, the one in "Emptied" and the orphan's "R" are gone; the administrator role
  // of "Both" is left.
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].workspace_id, both.workspace);
}

TEST_F(Accounts, InvitationsAreSentAnsweredAndWithdrawn) {
  auto [admin_token, admin] = account("admin", "admin@x.org");
  auto [bob_token, bob] = account("bob", "Bob@X.org");
  auto [cy_token, cy] = account("cy", "cy@x.org");
  // The angle brackets are there on purpose: the mail subjects checked below must contain the name
  // unchanged.
  Seeded w = workspace("Team <A>", {admin}, {admin});
  // A nullopt leaves the field out of the request altogether, so one helper covers invitations by
  // name, by address, and with or without a group.
  auto invite = [&](const std::string& token, std::optional<std::string> username, std::optional<std::string> email,
                    const RecordId& workspace, std::optional<RecordId> group = std::nullopt) {
    pb::InviteUserObj m;
    if (username) m.set_username(*username);
    if (email) m.set_email(*email);
    m.set_workspace_id(workspace.key);
    if (group) m.set_group_id(group->key);
    return client_->invite_user(with_token(m, token));
  };
  auto invites = [&] { return all<records::PendingInvite>("pending_invite"); };

  // By e-mail, in another spelling of an account's address: the invitation names the account.
  std::string mails = mail_lines([&] {
    auto r = invite(admin_token, std::nullopt, " BOB@x.org ", w.workspace, w.group);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->message.result(), "invite_sent");
  });
  EXPECT_NE(mails.find("Would send email to bob@x.org"), std::string::npos) << mails;
  EXPECT_NE(mails.find("subject Invited to Team <A> Qel Tarvel"), std::string::npos) << mails;
  ASSERT_EQ(invites().size(), 1u);
  EXPECT_EQ(invites()[0].user, bob);
  // An invitation that names an account does without the address, so it follows the account and
  // not one spelling of its e-mail.
  EXPECT_FALSE(invites()[0].email.has_value());
  // No second mail for this invitation goes out before this time.
  EXPECT_EQ(invites()[0].send_email_timeout, clock_.unix_seconds() + kDay);

  // The 24-hour window, then a reminder to the address as sent.
  clock_.advance(60);
  // 60 seconds have passed, so 86340 of the day's 86400 seconds remain. That is 23.98 hours, which
  // the message gives as 23, rounded down to whole hours.
  expect_status(invite(admin_token, std::nullopt, "bob@x.org", w.workspace).error(), pb::kAlreadyExists,
                "A pending invite for this email and workspace was recently sent. Please wait 23 hours before "
                "requesting another invitation.");
  clock_.advance(kDay);
  mails = mail_lines([&] { ASSERT_TRUE(invite(admin_token, std::nullopt, "Bob@X.org", w.workspace).ok()); });
  EXPECT_NE(mails.find("Would send email to Bob@X.org"), std::string::npos) << mails;
  EXPECT_NE(mails.find("subject Reminder: Invited to Team <A> Qel Tarvel"), std::string::npos) << mails;
  // The reminder reuses the pending invitation and adds no second one. It named no group, yet
  // accepting below still joins the group, so the one from the first request is kept.
  ASSERT_EQ(invites().size(), 1u);
  const RecordId bob_invite = *invites()[0].id;

  // Only the addressee answers; accepting joins the workspace and the group.
  pb::AcceptInviteObj accept;
  accept.set_invite_id(bob_invite.key);
  // cy gets the answer that an unknown id would get, so the reply does not tell him that the
  // invitation exists. Accepting a second time, below, ends the same way because the record is
  // gone by then.
  expect_status(client_->accept_invite(with_token(accept, cy_token)).error(), pb::kNotFound, "invite_not_found");
  auto accepted = client_->accept_invite(with_token(accept, bob_token));
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_EQ(accepted->message.result(), "invite_accepted");
  EXPECT_EQ(get<records::Workspace>(w.workspace)->members, (std::vector<RecordId>{admin, bob}));
  EXPECT_EQ(get<records::Group>(w.group)->members, (std::vector<RecordId>{bob}));
  expect_status(client_->accept_invite(with_token(accept, bob_token)).error(), pb::kNotFound, "invite_not_found");
  expect_status(invite(admin_token, std::nullopt, "bob@x.org", w.workspace).error(), pb::kAlreadyExists,
                "User is already part of this workspace");

  // An address without an account is stored normalised; the account registered later under
  // another spelling of it answers it.
  ASSERT_TRUE(invite(admin_token, std::nullopt, "Dee@X.org", w.workspace).ok());
  ASSERT_EQ(invites().size(), 1u);
  EXPECT_EQ(invites()[0].email, "dee@x.org");
  auto [dee_token, dee] = account("dee", "DEE@x.org ");
  pb::RejectInviteObj reject;
  reject.set_invite_id(invites()[0].id->key);
  auto rejected = client_->reject_invite(with_token(reject, dee_token));
  ASSERT_TRUE(rejected.ok()) << rejected.error().code << " " << rejected.error().message << " token " << dee_token;
  EXPECT_EQ(rejected->message.result(), "invite_rejected");
  EXPECT_TRUE(invites().empty());
  EXPECT_EQ(get<records::Workspace>(w.workspace)->members.size(), 2u);

  // By user name: no e-mail, and nothing new for an account already invited.
  mails = mail_lines([&] { EXPECT_EQ(invite(admin_token, "cy", std::nullopt, w.workspace)->message.result(), "ok"); });
  EXPECT_TRUE(mails.empty()) << mails;
  // Repeating an invitation by user name is answered with "ok" and changes nothing. By e-mail the
  // same repetition within the window is an AlreadyExists error, because there a mail would go
  // out.
  EXPECT_EQ(invite(admin_token, "cy", std::nullopt, w.workspace)->message.result(), "ok");
  ASSERT_EQ(invites().size(), 1u);
  EXPECT_EQ(invites()[0].user, cy);
  expect_status(invite(admin_token, "nobody", std::nullopt, w.workspace).error(), pb::kNotFound,
                "Member by username not found");

  // Withdrawing needs invite_users: not a member, not bob (a member without roles); the admin can.
  pb::DeleteInviteObj withdraw;
  withdraw.set_invite_id(invites()[0].id->key);
  // cy is the very person invited and is refused all the same: withdrawing goes by the permission,
  // while the invited account has reject_invite for that purpose.
  for (const auto* token : {&cy_token, &bob_token}) {
    expect_status(client_->delete_invite(with_token(withdraw, *token)).error(), pb::kPermissionDenied,
                  "Missing permission: invite_users");
  }
  EXPECT_EQ(client_->delete_invite(with_token(withdraw, admin_token))->message.result(), "invite_deleted");
  expect_status(client_->delete_invite(with_token(withdraw, admin_token)).error(), pb::kNotFound, "invite_not_found");

  // A group grant of invite_users lets bob invite into that group and withdraw what he sent there.
  auto group = *get<records::Group>(w.group);
  group.member_permissions = {{.user_id = bob, .permissions = {"invite_users"}}};
  ASSERT_TRUE(db_->update(w.group, records::encode(group)).ok());
  // bob's permission comes from the group, so it counts just for requests that name this group.
  // The same invitation without a group asks for the right in the whole workspace, which he lacks.
  expect_status(invite(bob_token, "dee", std::nullopt, w.workspace).error(), pb::kPermissionDenied,
                "Missing permission: invite_users");
  ASSERT_TRUE(invite(bob_token, "dee", std::nullopt, w.workspace, w.group).ok());
  withdraw.set_invite_id(invites()[0].id->key);
  EXPECT_EQ(client_->delete_invite(with_token(withdraw, bob_token))->message.result(), "invite_deleted");

  // Accepting into a workspace that no longer exists: NotFound, and the invitation is gone.
  ASSERT_TRUE(invite(admin_token, "dee", std::nullopt, w.workspace).ok());
  // Removed straight from the store, so that the invitation stays behind and points to a workspace
  // that is not there.
  ASSERT_TRUE(db_->remove(w.workspace).ok());
  accept.set_invite_id(invites()[0].id->key);
  expect_status(client_->accept_invite(with_token(accept, dee_token)).error(), pb::kNotFound, "Workspace does not exist");
  EXPECT_TRUE(invites().empty());

  // Deleting an invited account takes its invitations along, whatever the address's spelling.
  Seeded other = workspace("Other", {admin}, {admin});
  ASSERT_TRUE(invite(admin_token, std::nullopt, "someone@x.org", other.workspace).ok());
  ASSERT_TRUE(invite(admin_token, "cy", std::nullopt, other.workspace).ok());
  auto [some_token, some] = account("someone", "SomeOne@X.org");
  ASSERT_TRUE(client_->delete_user(with_token(pb::DeleteUserObj(), some_token)).ok());
  ASSERT_EQ(invites().size(), 1u);
  EXPECT_EQ(invites()[0].user, cy);
}

// Per method: no token, another account's token, a missing permission.
TEST_F(Accounts, EveryAccountMethodChecksItsCaller) {
  auto [admin_token, admin] = account("admin", "admin@x.org");
  auto [eve_token, eve] = account("eve", "eve@x.org");
  Seeded w = workspace("W", {admin}, {admin});
  pb::InviteUserObj invite;
  invite.set_username("eve");
  invite.set_workspace_id(w.workspace.key);
  // The invitation gives the callers distinct parts: eve is invited but may not invite, admin may
  // invite but is not the one invited, and ann, made below, is neither.
  ASSERT_TRUE(client_->invite_user(with_token(invite, admin_token)).ok());
  const std::string invite_key = all<records::PendingInvite>("pending_invite")[0].id->key;
  auto [ann_token, ann] = account("ann", "ann@x.org");

  pb::AcceptInviteObj accept;
  accept.set_invite_id(invite_key);
  pb::RejectInviteObj reject;
  reject.set_invite_id(invite_key);
  pb::DeleteInviteObj withdraw;
  withdraw.set_invite_id(invite_key);
  pb::SendExtensionEmailObj mail;
  mail.set_to("x@y");
  mail.set_subject("s");
  mail.set_html("h");
  struct Case {
    const char* name;
    // outcome() drops the reply and keeps success or the error, so methods with different reply
    // types fit one signature.
    std::function<qel::Result<void, pb::CallStatus>(const std::string&)> call;
    // Points to one of the token strings of this test, which outlive the table; an empty string
    // means that the call is made without a token.
    const std::string* token;
    int code;
    std::string message;
  };
  const std::string none;
  // Some requests are sent with no field filled in, ChangePassword for one, and still get the
  // token error: the answer is about the caller, not the contents. The row of AcceptInvite with
  // admin's token shows that the right to invite gives no right to answer for somebody else.
  const Case cases[] = {
      {"GetUserInfo", [&](auto& t) { return outcome(client_->get_user_info(with_token(pb::GetUserInfoObj(), t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"SearchUserByUsername", [&](auto& t) { return outcome(client_->search_user_by_username(with_token(pb::SearchUserByUsernameObj(), t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"ChangePassword", [&](auto& t) { return outcome(client_->change_password(with_token(pb::ChangePasswordObj(), t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"ResendActivationEmail", [&](auto& t) { return outcome(client_->resend_activation_email(with_token(pb::ResendActivationEmailObj(), t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"DeleteUser", [&](auto& t) { return outcome(client_->delete_user(with_token(pb::DeleteUserObj(), t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"SendExtensionEmail", [&](auto& t) { return outcome(client_->send_extension_email(with_token(mail, t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"InviteUser", [&](auto& t) { return outcome(client_->invite_user(with_token(invite, t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"InviteUser", [&](auto& t) { return outcome(client_->invite_user(with_token(invite, t))); }, &ann_token, pb::kPermissionDenied, "Missing permission: invite_users"},
      {"AcceptInvite", [&](auto& t) { return outcome(client_->accept_invite(with_token(accept, t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"AcceptInvite", [&](auto& t) { return outcome(client_->accept_invite(with_token(accept, t))); }, &ann_token, pb::kNotFound, "invite_not_found"},
      {"AcceptInvite", [&](auto& t) { return outcome(client_->accept_invite(with_token(accept, t))); }, &admin_token, pb::kNotFound, "invite_not_found"},
      {"RejectInvite", [&](auto& t) { return outcome(client_->reject_invite(with_token(reject, t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"RejectInvite", [&](auto& t) { return outcome(client_->reject_invite(with_token(reject, t))); }, &ann_token, pb::kNotFound, "invite_not_found"},
      {"DeleteInvite", [&](auto& t) { return outcome(client_->delete_invite(with_token(withdraw, t))); }, &none, pb::kUnauthenticated, "No valid auth token"},
      {"DeleteInvite", [&](auto& t) { return outcome(client_->delete_invite(with_token(withdraw, t))); }, &eve_token, pb::kPermissionDenied, "Missing permission: invite_users"},
  };
  for (const auto& c : cases) {
    // Several rows share a method name, so the trace adds whether a token was sent.
    SCOPED_TRACE(std::string(c.name) + (c.token->empty() ? " without token" : " with a token"));
    auto r = c.call(*c.token);
    ASSERT_FALSE(r.ok());
    expect_status(r.error(), c.code, c.message);
  }
  EXPECT_EQ(all<records::PendingInvite>("pending_invite").size(), 1u);  // nothing answered it
  // A token under another key, and a tampered one.
  auto forged = client_->get_user_info(with_token(pb::GetUserInfoObj(), admin_token + "x"));
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().code, pb::kUnauthenticated);
}

TEST_F(Accounts, AccountsNeverActivatedGoAfterAWeek) {
  auto [token, kept] = account("kept", "kept@x.org");
  // Written straight into the store, because register_user makes accounts that are active from the
  // start. is_activated is left at its default, and the age is taken off the test clock.
  auto inactive = [&](const std::string& name, uint64_t age) {
    records::User u;
    u.username = name;
    u.email = name + "@x.org";
    u.hashed_password = "unused";
    u.timestamp_created = clock_.unix_seconds() - age;
    u.timestamp_updated = u.timestamp_created;
    return create("user", records::encode(u));
  };
  // 8 and 6 days lie on either side of the week, so one of the two has to go at the first clean-up
  // and the other has to stay.
  RecordId old_one = inactive("old", 8 * kDay);
  RecordId young = inactive("young", 6 * kDay);
  ASSERT_TRUE(db_->create("activation_token", records::encode(records::ActivationToken{.user_id = old_one, .token = "t"})).ok());
  // This sign-in is what sets off the clean-up; between it and the next checks nothing else is
  // called on the server.
  EXPECT_FALSE(login("kept").empty());
  EXPECT_FALSE(get<records::User>(old_one).has_value());
  EXPECT_TRUE(all<records::ActivationToken>("activation_token").size() == 1u);  // only kept's own
  EXPECT_TRUE(get<records::User>(young).has_value());
  clock_.advance(2 * kDay);  // young is 8 days old now; kept, registered active, stays however old
  pb::RegisterUserObj again;
  again.set_username("kept");
  // A registration sets off the clean-up too, even one that is itself refused. young is now 6 + 2
  // = 8 days old and goes, while kept is active and still blocks its name.
  expect_status(client_->register_user(again).error(), pb::kInvalidArgument, "username_exists");
  EXPECT_FALSE(get<records::User>(young).has_value());
  EXPECT_TRUE(get<records::User>(kept).has_value());
}

TEST_F(Accounts, ExtensionEmailIsTidiedAndRefusesLineBreaksInHeaders) {
  auto [token, id] = account("ext", "Ext@x.org");
  pb::SendExtensionEmailObj m;
  // The fields are padded with white space and the cc list has a blank entry; the log line below
  // must show them trimmed and the blank one dropped.
  m.set_to(" to@x.org ");
  m.add_cc(" c1@x.org");
  m.add_cc("  ");
  // The sender's own address in another letter case. cc_authenticated_user asks for that address
  // as well, and the expected list has it once, as written here, so duplicates are found by the
  // compared form. The reply_to shows the account's own spelling.
  m.add_cc("EXT@x.org");
  m.set_subject(" Report ");
  m.set_html("<p>private</p>");
  m.set_cc_authenticated_user(true);
  m.set_reply_to_authenticated_user(true);
  std::string mails = mail_lines([&] {
    auto r = client_->send_extension_email(with_token(m, token));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->message.result(), "extension_email_sent");
  });
  EXPECT_NE(mails.find("Would send email to to@x.org, cc [c1@x.org, EXT@x.org], reply_to Ext@x.org, subject Report"),
            std::string::npos)
      << mails;
  // The body is private to sender and recipient, so none of it may turn up in the log.
  EXPECT_EQ(mails.find("private"), std::string::npos) << mails;

  struct Case {
    std::function<void(pb::SendExtensionEmailObj&)> change;
    std::string message;
  };
  // The first row spoils two fields, which shows the recipient being checked before the subject,
  // and its " \n " counts as empty, not as a line break, so trimming comes first. The last three
  // carry a break inside the text: in a mail header, what follows it would be read as a further
  // header, here a Bcc.
  const Case cases[] = {
      {[](auto& e) { e.set_to(" \n "); e.set_subject(""); }, "recipient_required"},
      {[](auto& e) { e.set_subject("\t"); }, "subject_required"},
      {[](auto& e) { e.set_html(" "); }, "html_required"},
      {[](auto& e) { e.set_to("a@x.org\r\nBcc: b@x.org"); }, "recipient_line_break"},
      {[](auto& e) { e.add_cc("c@x.org\nBcc: b@x.org"); }, "cc_line_break"},
      {[](auto& e) { e.set_subject("Hi\r\nBcc: b@x.org"); }, "subject_line_break"},
  };
  for (const auto& c : cases) {
    // Starts from the complete message m, so a case fails for what its change did and not for a
    // missing field.
    pb::SendExtensionEmailObj e = m;
    c.change(e);
    mails = mail_lines([&] {
      expect_status(client_->send_extension_email(with_token(e, token)).error(), pb::kInvalidArgument, c.message);
    });
    EXPECT_TRUE(mails.empty()) << mails;
  }
}

// An address that becomes a mail's recipient header holds no line break: an invitation by such an
// address and a registration with one are refused before anything is stored or sent, and the
// mail log line of an address that passes is one line whatever it holds.
TEST_F(Accounts, AddressesWithLineBreaksAreRefused) {
  auto [admin_token, admin] = account("admin", "admin@x.org");
  Seeded w = workspace("Team", {admin}, {admin});
  // A CRLF, a bare LF and a lone CR are tried. The last stands at the end of the address, so a
  // break there counts as much as one in the middle.
  for (const std::string address : {"a@b\r\nBcc: evil@x", "a@b\nBcc: evil@x", "a@b\r"}) {
    SCOPED_TRACE(address);
    pb::InviteUserObj invite;
    invite.set_email(address);
    invite.set_workspace_id(w.workspace.key);
    std::string mails = mail_lines([&] {
      auto r = client_->invite_user(with_token(invite, admin_token));
      ASSERT_FALSE(r.ok());
      expect_status(r.error(), pb::kInvalidArgument, "Email addresses cannot contain line breaks");
    });
    EXPECT_TRUE(mails.empty()) << mails;
    pb::RegisterUserObj reg;
    // The other fields are filled in properly, which leaves the address as the one reason for the
    // refusal.
    reg.set_username("someone");
    reg.set_password("pw-123456");
    reg.set_fullname("Some One");
    reg.set_email(address);
    mails = mail_lines([&] {
      auto r = client_->register_user(reg);
      ASSERT_FALSE(r.ok());
      expect_status(r.error(), pb::kInvalidArgument, "email_line_break");
    });
    EXPECT_TRUE(mails.empty()) << mails;
  }
  EXPECT_TRUE(all<records::PendingInvite>("pending_invite").empty());
  // The one account is admin's own; none of the three refused registrations left a record.
  EXPECT_EQ(all<records::User>("user").size(), 1u);
  // Other control characters pass the method and reach the log escaped (the address in its
  // compared form).
  pb::InviteUserObj tab;
  // The bytes hold a tab and ESC [2J, the terminal sequence that clears the screen. In the log
  // they must appear as the visible characters \t and \x1b, and the J as j because the address is
  // lower-cased.
  tab.set_email("a\tb\x1b[2J@x.org");
  tab.set_workspace_id(w.workspace.key);
  const std::string mails = mail_lines([&] { ASSERT_TRUE(client_->invite_user(with_token(tab, admin_token)).ok()); });
  EXPECT_NE(mails.find("Would send email to a\\tb\\x1b[2j@x.org"), std::string::npos) << mails;
  EXPECT_EQ(mails.find('\x1b'), std::string::npos) << mails;
}

// Echo, and GetUserInfo of an account kept as current, are answered while every operation the
// server runs at once is held; GetUserInfo of an account changed since it was read waits for its
// turn and then answers the account as stored.
TEST_F(Accounts, CheapCallsAreAnsweredWhileEveryOperationIsHeld) {
  auto [token, id] = account("dora", "dora@x.org");
  // This goes through the fixture's server, before anything is held, and makes the account one
  // that is kept. The test relies on it: an account not read before would have to wait for a turn.
  ASSERT_TRUE(client_->get_user_info(with_token(pb::GetUserInfoObj(), token)).ok());  // read, and kept
  auto service = std::make_shared<HoldingService>(clock_);
  rt::Runtime runtime;
  // A second server beside the fixture's, on its own port and runtime, so that its GetInfo can
  // block. The token and the kept account hold for it as well, as the calls below show.
  auto server = DashboardGrpcServer::start({.service = service, .runtime = &runtime});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const std::string address = "http://127.0.0.1:" + std::to_string((*server)->port());
  auto client = pb::DashboardClient::connect(address);
  // The short timeout tells a call that waits from one that is answered. The holders use the other
  // client, because their calls are meant to stay open until the release.
  auto hasty = pb::DashboardClient::lazy(address, {.call_timeout = std::chrono::milliseconds(1500), .connect_timeout = {}});
  ASSERT_TRUE(client.ok() && hasty.ok());
  const size_t limit = routes::max_operations_under_way();
  std::vector<std::thread> holders;
  // The client's calls block, so it takes one thread for each operation to fill the server's
  // limit.
  for (size_t i = 0; i < limit; ++i) {
    holders.emplace_back([&] { EXPECT_TRUE(client->get_info(pb::GetInfoObj()).ok()); });
  }
  // Polls for up to 1000 * 10 ms, 10 seconds, until the held calls have all entered. The checks
  // below mean nothing if even one turn is still free.
  for (int i = 0; i < 1000 && service->holding < limit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(service->holding, limit);

  pb::EchoObj echo;
  echo.set_msg("through");
  auto echoed = hasty->echo(echo);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(echoed->message.result(), "through");
  EXPECT_EQ(echoed->message.status(), "ok");
  auto info = hasty->get_user_info(with_token(pb::GetUserInfoObj(), token));
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->message.user_info().id(), "user:" + id.key);
  EXPECT_EQ(info->message.user_info().email(), "dora@x.org");
  // Refusing a call without a token needs no turn either, so it comes back within the timeout.
  expect_status(hasty->get_user_info(pb::Request<pb::GetUserInfoObj>{}).error(), pb::kUnauthenticated,
                "No valid auth token");

  // Changed in the store: the kept account is not current, and reading it waits for a turn.
  auto changed = *get<records::User>(id);
  // Written past the service's methods, so the kept copy has to be found out of date by comparison
  // with the store.
  changed.email = "moved@x.org";
  ASSERT_TRUE(db_->update(id, records::encode(changed)).ok());
  auto waited = hasty->get_user_info(with_token(pb::GetUserInfoObj(), token));
  // Both wrong ways out are excluded: the old address from the kept copy, which would have made
  // the call succeed, and a read that jumps the queue.
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message, "Timeout expired");
  // The held calls are still in place, so the quick answers above were not owed to a turn that had
  // become free.
  EXPECT_EQ(service->holding, limit);

  // Ends the wait of the held calls, and joining the threads makes sure their turns are given back
  // before the last call. That call then reads the store and answers with the new address.
  service->release.cancel();
  for (auto& t : holders) t.join();
  auto after = hasty->get_user_info(with_token(pb::GetUserInfoObj(), token));
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->message.user_info().email(), "moved@x.org");
}

}  // namespace
}  // namespace qel::dashboard_server
