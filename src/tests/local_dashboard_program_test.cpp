// The account commands through the real qel-tarvel-headless program against the real dashboard
// server started on a temporary folder: connect, sign up, sign in, read the account, change and
// reset the password, delete the account.
#include <gtest/gtest.h>

#include <filesystem>

#include "qel_dashboard_server/server.h"
#include "src/tests/model_program_fixture.h"

namespace qel::app {
namespace {

class LocalDashboardProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    auto server = dashboard_server::start_local_dashboard(
        {.database_dir = root_ / "dashboard", .signing_key = std::vector<uint8_t>(32, 7)});
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
    start();
    ASSERT_EQ(call("init_client", {{"dashboardUrl", "http://127.0.0.1:" + std::to_string(server_->port())}}),
              (Json{{"success", "all"}}))
        << log();
  }
  void TearDown() override {
    ModelProgramFixture::TearDown();
    server_.reset();
  }
  Json login(const std::string& name, const std::string& password) {
    return call("login", {{"loginObj", {{"username", name}, {"password", password}}}});
  }
  Json sign_up(const std::string& name, const std::string& email) {
    return call("register", {{"registerObj",
                              {{"username", name}, {"password", "first-pw"}, {"fullName", name}, {"email", email}}}});
  }

  std::unique_ptr<dashboard_server::DashboardGrpcServer> server_;
};

TEST_F(LocalDashboardProgram, AnAccountFromSignUpToDeletion) {
  EXPECT_EQ(call("test_dashboard_online"), true);
  Json signed_up = sign_up("ann", "Ann@Example.org");
  ASSERT_FALSE(signed_up.contains("rejected")) << signed_up;
  // The same name or e-mail (on its normalised form) a second time is refused.
  EXPECT_TRUE(sign_up("ann", "other@example.org").contains("rejected"));
  EXPECT_TRUE(sign_up("anna", "ann@example.org").contains("rejected"));

  Json token = login("ann", "first-pw");
  ASSERT_TRUE(token.is_string()) << token;
  EXPECT_TRUE(login("ann", "wrong-pw").contains("rejected"));
  Json user = call("get_user_info", {{"token", token}});
  EXPECT_EQ(user.value("username", ""), "ann") << user;
  EXPECT_EQ(call("get_user_info", {{"token", "not-a-token"}}).contains("rejected"), true);

  Json changed = call("change_password", {{"token", token}, {"currentPassword", "first-pw"}, {"newPassword", "second-pw"}});
  ASSERT_FALSE(changed.contains("rejected")) << changed;
  EXPECT_TRUE(login("ann", "first-pw").contains("rejected"));
  Json renewed = login("ann", "second-pw");
  ASSERT_TRUE(renewed.is_string()) << renewed;

  Json reset = call("forgot_password", {{"email", "ann@example.org"}});
  EXPECT_FALSE(reset.contains("rejected")) << reset;

  // No invitation by that id: the answer is the server's refusal, not a success.
  EXPECT_TRUE(call("reject_invite", {{"token", renewed}, {"inviteId", "none"}}).contains("rejected"));

  EXPECT_EQ(call("delete_user", {{"token", renewed}}), (Json{{"status", "user_deleted"}}));
  EXPECT_TRUE(login("ann", "second-pw").contains("rejected"));
  // The password never reaches the log.
  EXPECT_EQ(log().find("second-pw"), std::string::npos);
}

}  // namespace
}  // namespace qel::app
