// A dashboard server on a real database folder in a temporary directory, served over loopback gRPC
// with a clock the test sets, a grpc++ client, and helpers that sign accounts in and write records
// directly. One test per process: the configuration and the database handle are published once.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_dashboard/client.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/server.h"

namespace qel::dashboard_server::testing {

// Brings up a whole dashboard stack for a test: it publishes a configuration, opens and publishes
// a database, starts the server on that and connects a client. `account` goes through the client
// like a real caller, while the other helpers read and write `db_` directly and so skip the checks
// of the service. Tests can therefore seed a state, call the service and inspect the stored
// records.
class DashboardFixture : public ::testing::Test {
 protected:
  // Changes to the configuration before it is published.
  virtual void configure(objects::server_config::ServerConfig&) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / ("qel-dash-" + std::to_string(::getpid()));
    // The process id keeps test processes running side by side apart. Ids get reused, so a folder
    // left by an earlier run is removed first.
    fs::remove_all(root_);
    clock_.set(get_unix_time());
    auto config = objects::server_config::default_server_config();
    config.signing_key = std::vector<uint8_t>(32, 5);
    // Runs after the defaults and the signing key are set, so an override can replace either, and
    // before the configuration is moved away below.
    configure(config);
    ASSERT_TRUE(objects::server_config::register_email_templates(config).ok());
    // A failed assertion ends SetUp and skips the test body, but TearDown still runs.
    ASSERT_TRUE(objects::server_config::set_server_config(std::move(config)).ok());
    auto db = database::open_dashboard_database(root_ / "db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    // Published before the server starts, so no request can arrive ahead of it.
    ASSERT_TRUE(database::set_database(*db).ok());
    db_ = *db;
    auto server = DashboardGrpcServer::start({.service = std::make_shared<routes::DashboardServiceImpl>(clock_)});
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
    // No port is given at the start above, so the one in use is read back from the server.
    auto client = qel_dashboard::DashboardClient::connect("http://127.0.0.1:" + std::to_string(server_->port()));
    ASSERT_TRUE(client.ok());
    client_ = std::move(client).value();
  }
  void TearDown() override {
    // The server goes before its folder is deleted. After a SetUp that failed early the pointer is
    // empty and this does nothing.
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  template <class M>
  static qel_dashboard::Request<M> with_token(M message, const std::string& token) {
    qel_dashboard::Request<M> r{std::move(message), {}};
    // An empty token leaves the request without authorization, which lets a test make a call that
    // is not signed in.
    if (!token.empty()) EXPECT_TRUE(qel_dashboard::authorize_request(r, token).ok());
    return r;
  }

  // Registers and signs in; answers the token and the account's id.
  std::pair<std::string, docdb::RecordId> account(const std::string& name, const std::string& email) {
    qel_dashboard::RegisterUserObj reg;
    reg.set_username(name);
    reg.set_email(email);
    reg.set_password("pw");
    reg.set_fullname("Full " + name);
    auto r = client_->register_user(reg);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    qel_dashboard::LoginObj login;
    login.set_username(name);
    login.set_password("pw");
    auto token = client_->login(login);
    EXPECT_TRUE(token.ok()) << (token.ok() ? "" : token.error().message);
    // The login answer is used only for its token, so the id is looked up in the store by
    // username.
    auto user = db_->query("SELECT * FROM user WHERE username = $n", {{"n", docdb::Value(name)}});
    auto found = records::take_one<records::User>(*user, 0);
    EXPECT_TRUE(found.ok() && found->has_value()) << name;
    return {token.ok() ? token->message.token() : "", *(*found)->id};
  }

  template <class T>
  std::vector<T> all(const std::string& table) {
    // The table name becomes part of the query text, not a parameter, so pass a plain table name.
    auto r = db_->query("SELECT * FROM " + table);
    EXPECT_TRUE(r.ok());
    auto list = records::take_list<T>(*r, 0);
    EXPECT_TRUE(list.ok()) << list.error().message;
    return list.ok() ? *list : std::vector<T>{};
  }
  template <class T>
  std::optional<T> get(const docdb::RecordId& id) {
    auto v = db_->select(id);
    // A failed read and an absent record both give nullopt without failing the test; a record that
    // does not decode fails it as well.
    if (!v.ok() || v->is_none()) return std::nullopt;
    auto r = records::decode<T>(*v);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::optional<T>(*r) : std::nullopt;
  }
  docdb::RecordId create(const std::string& table, const docdb::Value& content) {
    auto v = db_->create(table, content);
    EXPECT_TRUE(v.ok());
    return *records::read_record_id(*v);
  }
  template <class T>
  void put(const T& record) {
    // The record must already carry its id. A failure here ends only this helper, and the calling
    // test goes on.
    ASSERT_TRUE(db_->update(*record.id, records::encode(record)).ok());
  }

  // A workspace with these members, an "Admin" role with every key for `admins`, and a group.
  struct Seeded {
    docdb::RecordId workspace, group, admin_role;
  };
  // `admins` are not added to `members`: with members {ann, bob} and admins {ann}, both belong to
  // the workspace and only ann holds the role. Someone listed only in `admins` gets the role
  // without being a member.
  Seeded workspace(const std::string& name, std::vector<docdb::RecordId> members,
                   std::vector<docdb::RecordId> admins) {
    records::Workspace w;
    w.name = name;
    w.members = std::move(members);
    Seeded s;
    s.workspace = create("workspace", records::encode(w));
    // The role and the group store the workspace's id, so the workspace has to be created first.
    s.admin_role = role(s.workspace, "Admin", routes::permissions::all_permission_keys(), std::move(admins));
    s.group = group(s.workspace, "Default");
    return s;
  }
  docdb::RecordId role(const docdb::RecordId& workspace, const std::string& name, std::vector<std::string> keys,
                       std::vector<docdb::RecordId> members) {
    records::Role r{.workspace_id = workspace, .name = name};
    r.permissions = std::move(keys);
    r.members = std::move(members);
    return create("role", records::encode(r));
  }
  // The two lists are stored as given, so permissions can be seeded for a user who is not in
  // `members`.
  docdb::RecordId group(const docdb::RecordId& workspace, const std::string& name,
                        std::vector<docdb::RecordId> members = {},
                        std::vector<records::GroupMemberPermissions> member_permissions = {}) {
    records::Group g{.workspace_id = workspace, .name = name};
    g.members = std::move(members);
    g.member_permissions = std::move(member_permissions);
    return create("group", records::encode(g));
  }

  std::filesystem::path root_;
  // Declared ahead of `server_`, so it is destroyed after it.
  ManualClock clock_;
  std::optional<docdb::Database> db_;
  std::unique_ptr<DashboardGrpcServer> server_;
  std::optional<qel_dashboard::DashboardClient> client_;
};

// The message must match exactly, not just contain the text. Both checks run even when the code
// differs.
inline void expect_status(const qel_dashboard::CallStatus& s, int code, const std::string& message) {
  EXPECT_EQ(s.code, code) << s.message;
  EXPECT_EQ(s.message, message);
}

}  // namespace qel::dashboard_server::testing
