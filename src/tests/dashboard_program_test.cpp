// The dashboard user commands through the real qel-tarvel-headless program against the loopback
// stand-in dashboard: the connection (placeholder address, replace on success, keep on failure),
// then every command's answer to a reply, argument errors, the export file, no secret in the
// log, and the feedback listing's pages bounded against a dashboard that pages for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/tests/fake_dashboard_program_fixture.h"
#include "testing/endless_feedback_pages.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;

// The message expected from a command that is run before a successful `init_client`.
constexpr const char* kNoClient = "Dashboard Client needs to be initialized!";

// Only names the suite; the helpers come from the base. The first test goes through the commands
// one by one, the second follows which dashboard the program talks to, and the third feeds it a
// listing that never ends. Each test makes its own connection with `init_client` before it relies
// on one.
class DashboardProgram : public testing::FakeDashboardProgramFixture {};

// The order matters: a command without a client, then three `init_client` calls of which the last
// reaches `dashboard_`, then the table, the argument errors and finally the log, which by then
// holds traces of all the commands.
TEST_F(DashboardProgram, ConnectsThenEveryCommandAnswersItsValue) {
  // Has to come before the first `init_client`. The error code here is "client_not_defined", while
  // `delete_model` in the administration tests answers "get_client_not_defined" with the same
  // message.
  EXPECT_EQ(call("get_user_info", {{"token", "t"}}),
            (Json{{"rejected", {{"error", "client_not_defined"}, {"message", kNoClient}}}}));
  // The reserved address reaches the program's own dashboard.
  EXPECT_EQ(call("init_client", {{"dashboardUrl", "local-dashboard://default"}}), (Json{{"success", "all"}}));
  // An address without a scheme is refused as a `client_connect` error.
  EXPECT_EQ(call("init_client", {{"dashboardUrl", "localhost:50051"}}),
            (Json{{"rejected", {{"error", "client_connect"}, {"message", "host is required!"}}}}));
  ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));
  // Connecting makes exactly one call on the dashboard, and the two earlier `init_client` calls
  // did not reach it. That call carries no authorization, as no token exists yet.
  ASSERT_EQ(dashboard_.calls().size(), 1u);
  EXPECT_TRUE(dashboard_.calls()[0].authorization().empty());

  // The reply says "error" while the call itself succeeds. Some commands hand both fields on
  // unchanged (`standard_form`); others answer `ok_object`, where the reply's status moves to
  // `message` and `status` is "ok".
  qel_dashboard::StandardReply standard;
  standard.set_result("done");
  standard.set_status("error");
  const Json standard_form = {{"result", "done"}, {"status", "error"}};
  const Json ok_object = {{"message", "error"}, {"result", "done"}, {"status", "ok"}};
  // No status is set here, and the folder command's expected answer has no `message` member.
  qel_dashboard::ObjectAddedReply added;
  added.set_result("made");
  added.set_created_id("g7");
  qel_dashboard::LoginReply login;
  login.set_token("jwt.x.y");
  // Only the id and the name are set. The answer still lists the other members with their default
  // values, such as `isActivated` false.
  qel_dashboard::GetUserInfoReply user;
  user.mutable_user_info()->set_id("u1");
  user.mutable_user_info()->set_username("ann");
  qel_dashboard::CountWorkspaceFilesReply count;
  count.set_count(42);
  // One reply serves both download-link commands, which must answer the same form. The reply sets
  // no status, so the "ok" in `link_form` is added by the command, and the unset expiry shows as
  // 0.
  qel_dashboard::CreateArtifactDownloadLinkReply link;
  link.set_download_url("http://d.example/x");
  link.set_file_size(9);
  const Json link_form = {{"contentType", ""},  {"downloadUrl", "http://d.example/x"},
                          {"expiresAtUnix", 0}, {"fileSize", 9},
                          {"filename", ""},     {"result", ""},
                          {"status", "ok"}};
  // Only the id is set, so the expected answer shows how absent data is written: optional members
  // such as `parentId` become null, while plain numbers and flags become 0 and false.
  qel_dashboard::ListWorkspaceFilesReply files;
  files.add_files()->set_id("f1");
  // Used by the listing and by the export, which call the same method: the first answers the entry
  // itself, the second the number of entries written, 1.
  qel_dashboard::GetFeedbackEntriesReply feedback;
  feedback.add_entries()->set_id("e1");
  const std::string out = (root_ / "export.json").string();
  const Json entry = {
      {"rating", 5}, {"answerOk", "yes"}, {"timestamp", 1}, {"thread", Json::array()}, {"workspaceId", "w"}};

  // The answers differ in kind, so they are compared whole: `login` gives the bare token,
  // `test_dashboard_online` gives true, `count_workspace_files` gives the number 42, and
  // `delete_user` gives a fixed status even though the reply said "error". The permissions value
  // 4294967295 is the largest a u32 holds and must be accepted; the check after the table tries
  // the next number up.
  Case cases[] = {
      {"login",
       {{"loginObj", {{"username", "ann"}, {"password", "s3cret-pw"}}}},
       "Login",
       login.SerializeAsString(),
       "jwt.x.y"},
      {"register",
       {{"registerObj", {{"username", "a"}, {"password", "p"}, {"fullName", "A"}, {"email", "e"}}}},
       "RegisterUser",
       standard.SerializeAsString(),
       standard_form},
      {"get_user_info",
       {{"token", "tok-SECRET"}},
       "GetUserInfo",
       user.SerializeAsString(),
       {{"id", "u1"}, {"username", "ann"}, {"email", ""}, {"isActivated", false}}},
      {"delete_user", {{"token", "t"}}, "DeleteUser", standard.SerializeAsString(), {{"status", "user_deleted"}}},
      {"change_password",
       {{"token", "t"}, {"currentPassword", "a"}, {"newPassword", "b"}},
       "ChangePassword",
       standard.SerializeAsString(),
       standard_form},
      {"forgot_password", {{"email", "a@b.example"}}, "ForgotPassword", standard.SerializeAsString(), standard_form},
      {"resend_activation_email",
       {{"token", "t"}},
       "ResendActivationEmail",
       standard.SerializeAsString(),
       standard_form},
      {"test_dashboard_online", Json::object(), "Echo", standard.SerializeAsString(), true},
      {"accept_invite",
       {{"token", "t"}, {"inviteId", "i"}},
       "AcceptInvite",
       standard.SerializeAsString(),
       standard_form},
      {"reject_invite",
       {{"token", "t"}, {"inviteId", "i"}},
       "RejectInvite",
       standard.SerializeAsString(),
       standard_form},
      {"leave_workspace",
       {{"token", "t"}, {"workspaceId", "w"}},
       "LeaveWorkspace",
       standard.SerializeAsString(),
       standard_form},
      {"add_group",
       {{"token", "t"}, {"name", "G"}, {"workspaceId", "w"}},
       "AddGroup",
       added.SerializeAsString(),
       {{"status", "ok"}}},
      {"list_workspace_files",
       {{"token", "t"}, {"workspaceId", "w"}, {"parentId", nullptr}, {"recursive", false}},
       "ListWorkspaceFiles",
       files.SerializeAsString(),
       {{"files",
         {{{"artifactId", nullptr},
           {"canDelete", false},
           {"canRead", false},
           {"canWrite", false},
           {"contentType", nullptr},
           {"extensionId", nullptr},
           {"fileSize", 0},
           {"id", "f1"},
           {"kind", ""},
           {"linkedGroupIds", Json::array()},
           {"name", ""},
           {"ownerUserId", ""},
           {"parentId", nullptr},
           {"path", ""},
           {"permissions", 0},
           {"timestampCreated", 0},
           {"timestampUpdated", 0},
           {"workspaceId", ""}}}},
        {"status", "ok"}}},
      {"count_workspace_files",
       {{"token", "t"}, {"workspaceId", "w"}, {"recursive", true}},
       "CountWorkspaceFiles",
       count.SerializeAsString(),
       42},
      {"create_workspace_file_download_link",
       {{"token", "t"}, {"workspaceId", "w"}, {"fileId", "f"}},
       "CreateWorkspaceFileDownloadLink",
       link.SerializeAsString(),
       link_form},
      {"create_artifact_download_link",
       {{"token", "t"}, {"artifactId", "a"}},
       "CreateArtifactDownloadLink",
       link.SerializeAsString(),
       link_form},
      {"move_workspace_file",
       {{"token", "t"}, {"workspaceId", "w"}, {"fileId", "f"}},
       "MoveWorkspaceFile",
       standard.SerializeAsString(),
       ok_object},
      {"delete_workspace_file",
       {{"token", "t"}, {"workspaceId", "w"}, {"fileId", "f"}, {"recursive", true}},
       "DeleteWorkspaceFile",
       standard.SerializeAsString(),
       ok_object},
      {"rename_workspace_file",
       {{"token", "t"}, {"workspaceId", "w"}, {"fileId", "f"}, {"newName", "n"}},
       "RenameWorkspaceFile",
       standard.SerializeAsString(),
       ok_object},
      {"update_workspace_file_permissions",
       {{"token", "t"}, {"workspaceId", "w"}, {"fileId", "f"}, {"permissions", 4294967295u}},
       "UpdateWorkspaceFilePermissions",
       standard.SerializeAsString(),
       ok_object},
      {"create_workspace_folder",
       {{"token", "t"}, {"workspaceId", "w"}, {"name", "n"}},
       "CreateWorkspaceFolder",
       added.SerializeAsString(),
       {{"createdId", "g7"}, {"result", "made"}, {"status", "ok"}}},
      {"get_dashboard_feedback",
       {{"token", "t"}, {"workspaceId", "w"}},
       "GetFeedbackEntries",
       feedback.SerializeAsString(),
       Json::array({{{"id", "e1"}, {"userId", ""}, {"username", ""}, {"feedbackContent", ""}, {"timestamp", 0}}})},
      {"delete_dashboard_feedback",
       {{"token", "t"}, {"workspaceId", "w"}, {"feedbackId", "e1"}},
       "DeleteFeedbackEntry",
       standard.SerializeAsString(),
       standard_form},
      {"export_feedback_json",
       {{"token", "t"}, {"workspaceId", "w"}, {"outputPath", out}},
       "GetFeedbackEntries",
       feedback.SerializeAsString(),
       1},
      {"create_feedback_entry",
       {{"entry", entry}, {"token", "t"}, {"workspaceId", "w"}, {"groupId", nullptr}},
       "AddFeedbackEntry",
       standard.SerializeAsString(),
       "feedback_created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Set before the command runs. The last recorded call is then compared too, so a command that
    // answers correctly through the wrong method still fails.
    dashboard_.answer(path(c.method), FakeDashboardAnswer::Reply(c.reply));
    EXPECT_EQ(call(c.command, c.args), c.value);
    EXPECT_EQ(dashboard_.calls().back().method, path(c.method));
  }
  // Stands outside the table because no reply is set for it and only its answer is checked.
  EXPECT_EQ(call("search_user", {{"token", "t"}, {"username", "ann"}}), (Json{{"users", Json::array()}}));
  // Stops the test when the export left no file, since the next line parses it. The file holds an
  // object whose `entries` member is the list, not a bare list.
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(Json::parse(std::ifstream(out))["entries"][0]["id"], "e1");

  // Argument errors are the shell's, before anything is sent.
  size_t sent = dashboard_.calls().size();
  // One above the largest u32: 4294967296 is refused by name and value, neither wrapped round to 0
  // nor cut down to the maximum.
  EXPECT_EQ(call("update_workspace_file_permissions",
                 {{"token", "t"}, {"workspaceId", "w"}, {"fileId", "f"}, {"permissions", 4294967296u}}),
            (Json{{"rejected",
                   "invalid args `permissions` for command `update_workspace_file_permissions`: invalid value: "
                   "integer `4294967296`, expected u32"}}));
  // Both arguments are missing, but the error names only `token`.
  EXPECT_EQ(call("create_artifact_download_link", Json::object()),
            (Json{{"rejected",
                   "invalid args `token` for command `create_artifact_download_link`: command "
                   "create_artifact_download_link missing required key token"}}));
  // Neither of the two rejected commands reached the dashboard.
  EXPECT_EQ(dashboard_.calls().size(), sent);

  // Neither the password nor the token reaches the log, even at debug level.
  std::string text = program_->log();
  // Shows that the log was really captured. Without this line, an empty log would pass the two
  // searches that follow.
  EXPECT_NE(text.find("Connect to "), std::string::npos);
  // The two markers are the password of the `login` row and the token of the `get_user_info` row.
  // If those rows change, these searches must change with them, or they no longer check anything.
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos);
}

// A failed connection leaves the earlier client in place; a successful one replaces it.
TEST_F(DashboardProgram, ReplacesTheClientOnlyWhenTheNewOneConnects) {
  // The client that has to survive the failed attempt below.
  ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));
  FakeDashboard other;
  // `init_client` depends on the answer to `GetInfo`, so failing that one method is enough to make
  // the connection fail. Status 7 is gRPC's PERMISSION_DENIED.
  other.answer(path("GetInfo"), FakeDashboardAnswer::Status(7, "closed"));
  // The rejection joins the standard description of the code with the dashboard's own message,
  // "closed".
  EXPECT_EQ(call("init_client", {{"dashboardUrl", other.address()}}),
            (Json{{"rejected",
                   {{"error", "client_connect"},
                    {"message",
                     "code: 'The caller does not have permission to execute the specified operation', message: "
                     "\"closed\""}}}}));
  // The answer alone would not tell the two dashboards apart, so the next line checks which of
  // them recorded the call.
  EXPECT_EQ(call("delete_user", {{"token", "t"}}), (Json{{"status", "user_deleted"}}));
  EXPECT_EQ(dashboard_.calls().back().method, path("DeleteUser"));

  // The same address is tried again and now accepted, so the earlier failure is not held against
  // it.
  other.answer(path("GetInfo"), FakeDashboardAnswer::Reply(""));
  ASSERT_EQ(call("init_client", {{"dashboardUrl", other.address()}}), (Json{{"success", "all"}}));
  // Taken after the switch. An unchanged count on the old dashboard together with the call
  // recorded on the new one shows that the client was replaced, not added.
  size_t first = dashboard_.calls().size();
  EXPECT_EQ(call("delete_user", {{"token", "t"}}), (Json{{"status", "user_deleted"}}));
  EXPECT_EQ(dashboard_.calls().size(), first);
  EXPECT_EQ(other.calls().back().method, path("DeleteUser"));
}

// A hostile dashboard that answers every page of the feedback listing with entries newer than the
// time asked from: 20,000 tiny ones a page (some 140 KB each on the wire, far under the budget
// as bytes), or one a page for ever. Both commands that list the feedback fail with
// ResourceExhausted naming what was reached, by the budget of what the entries take in memory or
// by the call's time limit of 30 s, and write no file; the program then answers the next command.
TEST_F(DashboardProgram, EndlessFeedbackPagesEndWithWhatWasReached) {
  ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));
  // The common start of the message, up to the point where the two reasons part. The opening quote
  // is never closed here, because it is compared as a prefix.
  const std::string status = "code: 'Some resource has been exhausted', message: \"the workspace's feedback entries "
                             "do not fit in one answer: the ";
  // The process id keeps test runs that share a temporary directory apart. A leftover file is
  // removed first, since the test later takes the file's absence as proof that nothing was
  // written.
  const fs::path file = fs::path(::testing::TempDir()) / ("feedback_pages_" + std::to_string(::getpid()) + ".json");
  fs::remove(file);
  // Each row reaches a different limit: many entries a page use up the memory budget, while a
  // single entry a page grows so slowly that the time limit comes first. The slow row runs only
  // one command, as each such run has to wait for that limit.
  struct Case {
    const char* what;
    size_t per_page;
    std::string reason;  // in the message
    std::vector<std::string> commands;  // (the two share their reading of the pages)
  } cases[] = {
      {"20,000 tiny entries a page", 20'000, " bytes that the entries of one answer may take",
       {"get_dashboard_feedback", "export_feedback_json"}},
      {"one entry a page", 1, " ms ran out", {"export_feedback_json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reply is produced anew for each request, which a listing without end needs; the other
    // tests set one fixed reply.
    dashboard_.answer_each(path("GetFeedbackEntries"), qel::testing::endless_feedback_pages(c.per_page));
    for (const std::string& command : c.commands) {
      SCOPED_TRACE(command);
      Json args = {{"token", "t"}, {"workspaceId", "w"}};
      // Only the export takes a path. For the plain listing, the file check below holds without
      // further proof.
      if (command == "export_feedback_json") args["outputPath"] = file.string();
      const Json answer = call(command, args);
      // The answer is cut to 300 characters in the failure message, because a listing that was
      // wrongly accepted could be huge.
      ASSERT_TRUE(answer.contains("rejected")) << answer.dump().substr(0, 300);
      EXPECT_EQ(answer["rejected"]["error"], "grpc_error");
      const std::string text = answer["rejected"]["message"].get<std::string>();
      EXPECT_TRUE(text.starts_with(status)) << text;
      // Tells the two limits apart, which the shared prefix cannot do: the row must end for its
      // own reason.
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      // The figures in the message are not compared with anything, so this output is where a
      // passing run shows them.
      std::printf("%s: %s\n", command.c_str(), text.c_str());
      EXPECT_FALSE(fs::exists(file));
      // Run after each refusal, to show that the program and its client still work once a listing
      // has been given up.
      EXPECT_EQ(call("delete_user", {{"token", "t"}}), (Json{{"status", "user_deleted"}}));
    }
  }
}

}  // namespace
}  // namespace qel::app
