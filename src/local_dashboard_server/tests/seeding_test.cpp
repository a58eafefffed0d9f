// The seeding of the local dashboard against a dashboard server on a real database folder in a
// temporary folder, with a clock the test sets. The artifact endpoint methods are answered by a
// small table of this test (their storage is another part's); every other call reaches the real
// server. One test per process: the server publishes its configuration and handle once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/server.h"
#include "src/local_dashboard_server/local_dashboard_server.h"
#include "src/local_dashboard_server/seeding.h"
#include "src/db/main_database.h"
#include "src/secrets_manager/database.h"
#include "src/secrets_manager/secrets.h"

namespace qel::app::local_dashboard_server {
namespace {
namespace fs = std::filesystem;
namespace pb = ::qel_dashboard;
namespace ds = ::qel::dashboard_server;
using ds::routes::Answer;
using ds::routes::Request;

// The real service, counting sign-ins and registrations, with a table of endpoints.
class Service : public ds::routes::DashboardServiceImpl {
 public:
  using DashboardServiceImpl::DashboardServiceImpl;
  // The call is noted before it is passed on, so a refused sign-in appears in calls() as well.
  Answer<pb::LoginReply> login(Request<pb::LoginObj> r) const override {
    note("Login");
    return DashboardServiceImpl::login(std::move(r));
  }
  Answer<pb::StandardReply> register_user(Request<pb::RegisterUserObj> r) const override {
    note("RegisterUser");
    return DashboardServiceImpl::register_user(std::move(r));
  }
  Answer<pb::ObjectAddedReply> add_workspace(Request<pb::AddWorkspaceObj> r) const override {
    note("AddWorkspace");
    return DashboardServiceImpl::add_workspace(std::move(r));
  }
  // Not noted, and neither is any method that is not overridden here, so the lists the tests
  // expect name the calls that sign in or change something, not the lookups between them.
  Answer<pb::ListArtifactEndpointsReply> list_artifact_endpoints(Request<pb::ListArtifactEndpointsObj>) const override {
    std::lock_guard lock(mu_);
    pb::ListArtifactEndpointsReply out;
    for (const auto& e : endpoints_) *out.add_endpoints() = e;
    return ds::routes::reply(std::move(out));
  }
  Answer<pb::ObjectAddedReply> create_artifact_endpoint(Request<pb::CreateArtifactEndpointObj> r) const override {
    // note() locks mu_ itself and std::mutex is not recursive, so it has to finish before the lock
    // below is taken.
    note("CreateArtifactEndpoint");
    std::lock_guard lock(mu_);
    pb::ArtifactEndpointObject e;
    // Ids follow the position in the table, e0 and then e1. They stay unique because entries are
    // never removed.
    e.set_id("e" + std::to_string(endpoints_.size()));
    e.set_name(r.message.name());
    e.set_provider(r.message.provider());
    e.set_key_prefix(r.message.key_prefix());
    // set_active() reads the request's field of that name and sets nothing. The other entries are
    // cleared first so that at most one endpoint is active.
    if (r.message.set_active()) {
      for (auto& other : endpoints_) other.set_is_active(false);
      e.set_is_active(true);
    }
    endpoints_.push_back(e);
    pb::ObjectAddedReply out;
    out.set_created_id(e.id());
    return ds::routes::reply(std::move(out));
  }
  Answer<pb::StandardReply> set_active_artifact_endpoint(Request<pb::SetActiveArtifactEndpointObj> r) const override {
    note("SetActiveArtifactEndpoint");
    std::lock_guard lock(mu_);
    // One pass activates the match and clears the rest. An unknown id leaves no endpoint active
    // and still gets a normal reply.
    for (auto& e : endpoints_) e.set_is_active(e.id() == r.message.endpoint_id());
    return ds::routes::reply(pb::StandardReply{});
  }

  // Hands out the names gathered since the last call and empties the list in the same locked step,
  // so each check sees only what happened after the one before. Tests also call it just to discard
  // earlier names.
  std::string calls() const {
    std::lock_guard lock(mu_);
    std::string out;
    out.swap(calls_);
    return out;
  }
  // Returns a copy, which the test can read without the lock while the server's threads use the
  // table.
  std::vector<pb::ArtifactEndpointObject> endpoints() const {
    std::lock_guard lock(mu_);
    return endpoints_;
  }
  // Changes the table without a noted call. An id that matches nothing, such as "none", leaves
  // every endpoint inactive.
  void make_active(const std::string& id) const {
    std::lock_guard lock(mu_);
    for (auto& e : endpoints_) e.set_is_active(e.id() == id);
  }
  // The new entry is inactive, since a protobuf bool starts as false; make_active has to follow if
  // it should be in use.
  void add_endpoint(const std::string& provider) const {
    std::lock_guard lock(mu_);
    pb::ArtifactEndpointObject e;
    e.set_id("e" + std::to_string(endpoints_.size()));
    e.set_provider(provider);
    endpoints_.push_back(e);
  }

 private:
  void note(const char* call) const {
    std::lock_guard lock(mu_);
    calls_ += std::string(calls_.empty() ? "" : " ") + call;
  }
  // Guards both fields below, which the server's threads and the test's thread share. They are
  // mutable because the overridden service methods are const.
  mutable std::mutex mu_;
  mutable std::string calls_;
  mutable std::vector<pb::ArtifactEndpointObject> endpoints_;
};

// Runs a real server for each test. The test seeds it through its address, then looks at the
// result from behind: the noted calls, the endpoint table and the database rows.
class Seeding : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qel-seeding-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The password is derived from this file, so it has to exist before local_account_password is
    // called.
    ASSERT_TRUE(secrets_manager::create_key_file_if_missing(root_ / kKeyFileName).ok());
    auto password = local_account_password(root_ / kKeyFileName);
    ASSERT_TRUE(password.ok()) << password.error().message;
    password_ = *password;
    clock_.set(ds::get_unix_time());
    auto config = ds::objects::server_config::default_server_config();
    config.signing_key = std::vector<uint8_t>(32, 9);
    // Names the account whose password the server refuses to change. It is the same "user" that
    // the seeding signs in as.
    config.fixed_password_username = "user";
    // The templates go into config while it is still owned here; the next statement moves it away.
    ASSERT_TRUE(ds::objects::server_config::register_email_templates(config).ok());
    ASSERT_TRUE(ds::objects::server_config::set_server_config(std::move(config)).ok());
    auto db = ds::database::open_dashboard_database(root_ / "db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(ds::database::set_database(*db).ok());
    // A handle is kept beside the published one so that workspaces() can query the database
    // directly.
    db_ = *db;
    // The configuration and the database are published before this point, so the server has both
    // when its first request comes in.
    service_ = std::make_shared<Service>(clock_);
    auto server = ds::DashboardGrpcServer::start({.service = service_});
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
    address_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    // The server goes before its folder is deleted, so it is not serving from files that are
    // disappearing. If SetUp stopped early the pointer is empty and reset does nothing.
    server_.reset();
    fs::remove_all(root_);
  }
  // A failed ASSERT leaves only this helper. The failure is recorded, but the calling test carries
  // on with its next line.
  void seed() {
    auto r = wait_and_seed_local_dashboard(address_, password_, {.probe_bound = std::chrono::seconds(5)});
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  // Reads the rows past the service, so the count does not rest on the listing the seeding itself
  // uses.
  std::vector<ds::records::Workspace> workspaces() {
    auto r = db_->query("SELECT * FROM workspace");
    return *ds::records::take_list<ds::records::Workspace>(*r, 0);
  }

  fs::path root_;
  std::string password_, address_;
  ds::ManualClock clock_;
  std::optional<docdb::Database> db_;
  std::shared_ptr<Service> service_;
  // Declared last and so destroyed first, before the service, the database handle and the clock.
  std::unique_ptr<ds::DashboardGrpcServer> server_;
};

TEST_F(Seeding, FirstStartSecondStartAndEightDaysLater) {
  seed();
  // On the empty database the first Login finds no account, RegisterUser creates it and the second
  // Login signs in. The workspace and its endpoint are then added with that sign-in.
  EXPECT_EQ(service_->calls(), "Login RegisterUser Login AddWorkspace CreateArtifactEndpoint");
  ASSERT_EQ(workspaces().size(), 1u);
  EXPECT_EQ(workspaces()[0].name, "Workspace");
  ASSERT_EQ(service_->endpoints().size(), 1u);
  EXPECT_EQ(service_->endpoints()[0].provider(), "local");
  EXPECT_EQ(service_->endpoints()[0].name(), "Local storage");
  EXPECT_EQ(service_->endpoints()[0].key_prefix(), "artifacts");
  EXPECT_TRUE(service_->endpoints()[0].is_active());

  seed();
  // Account, workspace and active endpoint are all found, so signing in is the only noted call.
  EXPECT_EQ(service_->calls(), "Login");
  // 8 * 86400 is 691,200 seconds. Each seeding signs in afresh instead of keeping an earlier
  // token, so the expected calls stay the same.
  clock_.advance(8 * 86400);
  seed();
  EXPECT_EQ(service_->calls(), "Login");
  EXPECT_EQ(workspaces().size(), 1u);
  EXPECT_EQ(service_->endpoints().size(), 1u);
}

TEST_F(Seeding, AnActiveEndpointChosenByAnAdministratorStaysActive) {
  seed();
  (void)service_->calls();
  // Becomes e1, because the seeding has already made e0. Activating it clears e0, as if an
  // administrator had switched storage.
  service_->add_endpoint("s3");
  service_->make_active("e1");
  seed();
  EXPECT_EQ(service_->calls(), "Login");
  EXPECT_FALSE(service_->endpoints()[0].is_active());
  EXPECT_TRUE(service_->endpoints()[1].is_active());
  // With no endpoint active the local one is made active again; none is made twice.
  service_->make_active("none");
  // The local endpoint is still in the table, so it is activated by its id; a
  // CreateArtifactEndpoint here would mean a duplicate.
  seed();
  EXPECT_EQ(service_->calls(), "Login SetActiveArtifactEndpoint");
  EXPECT_TRUE(service_->endpoints()[0].is_active());
}

// The administrator's listing may take what its budget allows, far past a client's default
// receive limit: with five tools of 1 MiB the seeding still finds the workspace and checks its
// endpoint (none active: the local one is made active again), and adds nothing.
TEST_F(Seeding, AListingPastFourMebibytesIsReadWhole) {
  seed();
  (void)service_->calls();
  auto client = pb::DashboardClient::connect(address_);
  ASSERT_TRUE(client.ok());
  // The account exists after seed(), so this signs in and yields a token for adding the tools.
  // That Login is noted too, one reason the calls are discarded again before the last seeding.
  auto token = ensure_local_account(*client, password_);
  ASSERT_TRUE(token.ok());
  ASSERT_EQ(workspaces().size(), 1u);
  for (int i = 0; i < 5; ++i) {
    pb::AddToolObj add;
    add.set_workspace_id(workspaces()[0].id->key);
    add.mutable_tool()->set_name("tool " + std::to_string(i));
    add.mutable_tool()->set_tool_type("builtin");
    // The two quotes make the text a valid JSON string. With them it is 1,048,562 bytes long, 14
    // short of 1 MiB.
    add.mutable_tool()->set_config_json("\"" + std::string(1024 * 1024 - 16, 'c') + "\"");
    pb::Request<pb::AddToolObj> r{add, {}};
    ASSERT_TRUE(pb::authorize_request(r, *token).ok());
    auto added = client->add_tool(r);
    ASSERT_TRUE(added.ok()) << added.error().message;
  }
  pb::Request<pb::GetAvailableResourcesObj> list{{}, {}};
  ASSERT_TRUE(pb::authorize_request(list, *token).ok());
  // Reads the listing with a raised limit of 64 MiB to prove that it really is large; otherwise
  // the seeding below could pass without meeting the case.
  auto whole = client->with_receive_limit(64 << 20).get_available_resources(list);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  // The five configurations come to 5,242,810 bytes, 70 short of 5 MiB. Names, ids and the other
  // fields carry the message over the mark.
  EXPECT_GT(whole->message.ByteSizeLong(), 5u << 20);
  (void)service_->calls();

  // With an endpoint still active the seeding would note only Login, which says little about the
  // listing. Clearing it makes the repair call visible, and that call needs the workspace the
  // listing names.
  service_->make_active("none");
  seed();
  EXPECT_EQ(service_->calls(), "Login SetActiveArtifactEndpoint");
  EXPECT_TRUE(service_->endpoints()[0].is_active());
  EXPECT_EQ(workspaces().size(), 1u);
}

TEST_F(Seeding, TheLocalAccountsPasswordIsDerivedAndCannotBeChanged) {
  auto again = local_account_password(root_ / kKeyFileName);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, password_);
  EXPECT_EQ(password_.size(), 64u);
  ASSERT_TRUE(secrets_manager::create_key_file_if_missing(root_ / "other.key").ok());
  // The same file gives the same password, as checked above, and another file gives another one,
  // so the password depends on the key in the file.
  EXPECT_NE(*local_account_password(root_ / "other.key"), password_);

  seed();
  auto client = pb::DashboardClient::connect(address_);
  ASSERT_TRUE(client.ok());
  auto token = ensure_local_account(*client, password_);
  ASSERT_TRUE(token.ok());
  pb::ChangePasswordObj change;
  // The current password is correct, so the refusal below cannot be blamed on a wrong one.
  change.set_current_password(password_);
  change.set_new_password("chosen");
  pb::Request<pb::ChangePasswordObj> r{change, {}};
  ASSERT_TRUE(pb::authorize_request(r, *token).ok());
  auto refused = client->change_password(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, pb::StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.error().message, "The local account's password cannot be changed");
  // The old password still signs in, so the refused change left the account as it was.
  EXPECT_TRUE(ensure_local_account(*client, password_).ok());

  // A key file that is not the store's: the start ends naming it.
  auto other = wait_and_seed_local_dashboard(address_, *local_account_password(root_ / "other.key"),
                                             {.key_file = root_ / "other.key"});
  // The account from seed() keeps its password, so signing in with the one from other.key fails.
  // The error names the key_file given in the options.
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "The local dashboard's account \"user\" does not accept the password derived from " +
                                       (root_ / "other.key").string() +
                                       "; that key file does not belong to this local dashboard");
}

TEST_F(Seeding, AServerThatNeverAnswersFailsWithinTheBound) {
  // A port that was just free and is closed again: every probe is refused.
  const std::string closed = "http://127.0.0.1:1";
  // The steady clock is not moved by changes to the system time, so the measured span holds.
  const auto began = std::chrono::steady_clock::now();
  auto r = wait_and_seed_local_dashboard(closed, password_,
                                         {.probe_bound = std::chrono::milliseconds(500), .pause = std::chrono::milliseconds(50)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Local dashboard server did not become available within timeout");
  // Far looser than the 500 ms bound, so a slow machine does not fail the test while a wait
  // without end still would.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

TEST_F(Seeding, TheLoginIsStoredOnceForTheReservedAddress) {
  // The stored secrets are encrypted under a key file of their own, apart from the one the
  // account's password comes from.
  ASSERT_TRUE(secrets_manager::create_key_file_if_missing(root_ / "secrets.key").ok());
  const secrets_manager::StoreOptions options{.key_file = root_ / "secrets.key"};
  DatabaseState state;
  auto db = open_main_database(root_ / "main_db");
  ASSERT_TRUE(db.ok()) << db.error().message;
  **state.write() = std::move(db).value();
  const auto reserved = *url::Url::parse("local-dashboard://default");

  // The login is stored under the reserved name and not the http address, so it still applies when
  // the server's port differs at the next start.
  ASSERT_TRUE(remember_local_login(state, password_, options).ok());
  auto stored = secrets_manager::load_secrets(state, options);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->dashboard_logins.at(reserved), (secrets_manager::DashboardLogin{"user", password_}));
  // A login the user stored for the address stays.
  stored->dashboard_logins[reserved] = {"user", "kept"};
  ASSERT_TRUE(secrets_manager::save_secrets(state, *stored, options).ok());
  // Called again with the derived password while a different one is stored. Overwriting it would
  // bring password_ back and fail the check below.
  ASSERT_TRUE(remember_local_login(state, password_, options).ok());
  EXPECT_EQ(secrets_manager::load_secrets(state, options)->dashboard_logins.at(reserved).password, "kept");
}

}  // namespace
}  // namespace qel::app::local_dashboard_server
