// Every dashboard command that runs on the engine, against the loopback stand-in dashboard: one
// table of the commands with what each answers without a client, for a refused token, for a
// scripted failure status and for a reply (byte for byte), and the "authorization" entry it sends;
// then the lock: one call in flight at a time, and a silent dashboard that runs into the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/json.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/init_client.h"
#include "src/dashboard_commands/tests/answers.h"
#include "testing/fake_dashboard.h"

namespace qel::dashboard_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;
using Holder = app::DashboardClientHolderState;
using testing::outcome;
using testing::ok;
using testing::error;
using testing::kMessage;
using testing::kStatusText;

// Most no-client errors carry this text as the "message" beside a code. count_workspace_files
// answers it as a bare JSON string, and create_feedback_entry has a text of its own, so both of
// those rows spell out their no_client value.
const std::string kNoClient = "Dashboard Client needs to be initialized!";

// The failure value of a command, from the status text and the bare message of the status.
using FailureForm = std::function<Json(const std::string& status_text, const std::string& message)>;
// The failure is the whole status text as one JSON string, so a status 9 carrying kMessage must
// come back as kStatusText. The bare message is ignored.
FailureForm as_text() {
  return [](const std::string& text, const std::string&) { return Json(text); };
}
// The whole status text goes under "message" and the command's own code under "status". The code
// is captured by value because the returned function outlives this parameter.
FailureForm as_status_object(std::string code) {
  return [code](const std::string& text, const std::string&) { return Json{{"message", text}, {"status", code}}; };
}
// The code stands under "error" here, not under "status". With bare_message true only the status's
// message is given, as get_user_info does; with false the full text with its "code: …" part is
// given, as delete_dashboard_feedback does.
FailureForm as_error_object(std::string code, bool bare_message) {
  return [code, bare_message](const std::string& text, const std::string& message) {
    return Json{{"error", code}, {"message", bare_message ? message : text}};
  };
}
// The codes differ between commands, for instance "get_client_not_defined" for accept_invite and
// "client_not_defined" for add_group, so the caller passes the code and only the message is
// common.
Json no_client_object(const std::string& code) { return Json{{"error", code}, {"message", kNoClient}}; }

// One row drives both table tests. The rows are filled by position, so a field added or moved here
// shifts the initialisers in cases(); token_first stands last so that rows may leave it out.
struct RowCase {
  std::string command;
  std::string method;  // without "/qel_dashboard.Dashboard/"
  // Binds the command's other arguments, so that the tests vary only the holder and the token.
  // Rows whose command takes no token ignore the second parameter.
  std::function<CommandResult(Holder&, const std::string& token)> run;
  std::string reply;                       // the reply the stand-in answers with
  std::string success;                     // the answer to it, byte for byte
  Json no_client;                          // the error without a client
  FailureForm failure;                     // the error for a failed call (none: a failed call answers `false`)
  std::vector<std::string> authorization;  // sent for the token "tok"
  // It matters only when there is no client: for the token "a\nb" add_group (true) answers the
  // refused-token failure, while accept_invite (false) answers its no-client error. With a client
  // connected both answer the refusal.
  bool token_first = false;                // the token is checked before the lock
};

// GoogleTest builds a new fixture for each test, so the recorded calls, the scripted answers and
// the holder start afresh. The holder has no client until connect() is called.
class DashboardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory. A
    // directory left behind under a reused id is removed before the new one is made.
    dir_ = fs::temp_directory_path() / ("dashboard_commands_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void connect(const qel_dashboard::ChannelSettings& limits = init_client::kChannelLimits) {
    auto client = init_client::connect_dashboard_client(url::Url::parse(dashboard_.address()).value(), limits);
    // A failed assertion returns from connect() only; the calling test goes on with a holder that
    // has no client.
    ASSERT_TRUE(client.ok()) << client.error().message;
    (*holder_.write())->client = std::move(client).value();
  }

  std::vector<RowCase> cases();

  fs::path dir_;
  FakeDashboard dashboard_;
  Holder holder_;
};

// Builds the replies first and then the rows in order of command name. It is a member because the
// export row writes into dir_, which SetUp must have created by then. Several rows share one
// reply, so changing a field of it means checking the expected text of all rows that use it.
std::vector<RowCase> DashboardCommands::cases() {
  qel_dashboard::StandardReply standard;
  standard.set_result("done");
  standard.set_status("error");  // the reply's own status never turns a reply into a failure
  const std::string standard_form = R"({"result":"done","status":"error"})";
  // In this form the reply's status moves to "message" and "status" is fixed: result "done" with
  // status "error" becomes message "error", result "done", status "ok".
  const std::string ok_object = R"({"message":"error","result":"done","status":"ok"})";
  qel_dashboard::ObjectAddedReply added;
  added.set_result("made");
  added.set_status("error");
  // Only create_workspace_folder passes the id on, as "createdId"; add_group gets the same reply
  // and answers just its status.
  added.set_created_id("g7");
  qel_dashboard::LoginReply login;
  login.set_token("jwt.x.y");
  // The name is set to show that it is left out: login answers the token alone, as a JSON string.
  login.set_fullname("Full Name");
  qel_dashboard::GetUserInfoReply user;
  user.mutable_user_info()->set_id("u1");
  user.mutable_user_info()->set_username("ann");
  user.mutable_user_info()->set_is_activated(true);
  // The creation time is set but does not appear in the expected answer, while the email, which is
  // left unset, appears there as "".
  user.mutable_user_info()->set_timestamp_created(5);
  qel_dashboard::CountWorkspaceFilesReply count;
  count.set_count(42);
  qel_dashboard::CreateArtifactDownloadLinkReply link;
  link.set_result("r");
  // Both download link commands answer "ok" here in place of the reply's own status. The content
  // type and the file size stay unset in the reply and are expected as "" and 0.
  link.set_status("error");
  link.set_download_url("http://d.example/x");
  link.set_expires_at_unix(1700000000);
  link.set_filename("a.gguf");
  const std::string link_form =
      R"({"contentType":"","downloadUrl":"http://d.example/x","expiresAtUnix":1700000000,"fileSize":0,"filename":"a.gguf","result":"r","status":"ok"})";
  qel_dashboard::ListWorkspaceFilesReply files;
  auto* file = files.add_files();
  file->set_id("f1");
  file->set_workspace_id("w");
  file->set_path("/a");
  file->set_name("a");
  file->set_kind("file");
  file->set_owner_user_id("u");
  file->set_permissions(7);
  file->set_file_size(3);
  file->set_timestamp_created(1);
  file->set_timestamp_updated(2);
  file->add_linked_group_ids("g");
  // Of the permission flags only this one is set, so canWrite and canDelete must read false. The
  // parent, artifact, extension and content type are not set either and must read null, not "".
  file->set_can_read(true);
  qel_dashboard::GetFeedbackEntriesReply feedback;
  auto* entry = feedback.add_entries();
  entry->set_id("e1");
  entry->set_user_id("u1");
  entry->set_username("ann");
  // This is the largest unsigned 64-bit value. A detour through a signed integer or a double would
  // change its digits in the answer, so it shows that the number is carried over exactly.
  entry->set_timestamp(18446744073709551615ull);
  entry->set_group_id("g");
  // The quotes and the line break must come out escaped in the answer's JSON text. The group id
  // set above does not appear in that answer at all.
  entry->set_feedback_content("x \"y\"\nz");
  // The export row's lambda copies this path, since the lambda runs after cases() has returned.
  // That row expects "1", and the reply holds one entry.
  const std::string out = (dir_ / "export.json").string();
  const std::vector<std::string> tok = {"tok"};

  return {
      {"accept_invite", "AcceptInvite",
       [](Holder& h, const std::string& t) { return handle_accept_invite(h, t, "i1"); }, standard.SerializeAsString(),
       standard_form, no_client_object("get_client_not_defined"), as_text(), tok},
      {"add_group", "AddGroup", [](Holder& h, const std::string& t) { return handle_add_group(h, t, "G", "w"); },
       added.SerializeAsString(), R"({"status":"ok"})", no_client_object("client_not_defined"), as_text(), tok, true},
      {"change_password", "ChangePassword",
       [](Holder& h, const std::string& t) { return handle_change_password(h, t, "old", "new"); },
       standard.SerializeAsString(), standard_form, no_client_object("get_client_not_defined"), as_text(), tok},
      {"count_workspace_files", "CountWorkspaceFiles",
       [](Holder& h, const std::string& t) { return handle_count_workspace_files(h, t, "w", {}, {}, true); },
       count.SerializeAsString(), "42", Json(kNoClient), as_text(), tok, true},
      {"create_artifact_download_link", "CreateArtifactDownloadLink",
       [](Holder& h, const std::string& t) { return handle_create_artifact_download_link(h, t, "a1"); },
       link.SerializeAsString(), link_form, no_client_object("client_not_defined"),
       as_status_object("create_artifact_download_link_error"), tok},
      {"create_feedback_entry", "AddFeedbackEntry",
       [](Holder& h, const std::string& t) { return handle_create_feedback_entry({}, h, t, "w", {}); },
       standard.SerializeAsString(), R"("feedback_created")", Json("Dashboard client not initialized"),
       [](const std::string& text, const std::string&) {
         // The fixed words come before the whole status text, code included, and the result is a
         // bare JSON string.
         return Json("Failed to send feedback to dashboard: " + text);
       },
       tok},
      {"create_workspace_file_download_link", "CreateWorkspaceFileDownloadLink",
       [](Holder& h, const std::string& t) { return handle_create_workspace_file_download_link(h, t, "w", "f1"); },
       link.SerializeAsString(), link_form, no_client_object("client_not_defined"),
       as_status_object("create_workspace_file_download_link_error"), tok, true},
      {"create_workspace_folder", "CreateWorkspaceFolder",
       [](Holder& h, const std::string& t) { return handle_create_workspace_folder(h, t, "w", {}, "docs", {}); },
       added.SerializeAsString(), R"({"createdId":"g7","result":"made","status":"ok"})",
       no_client_object("client_not_defined"), as_status_object("create_workspace_folder_error"), tok, true},
      {"delete_dashboard_feedback", "DeleteFeedbackEntry",
       [](Holder& h, const std::string& t) { return handle_delete_dashboard_feedback(h, t, "w", "e1"); },
       standard.SerializeAsString(), standard_form, no_client_object("client_not_defined"),
       as_error_object("grpc_error", false), tok},
      {"delete_user", "DeleteUser", [](Holder& h, const std::string& t) { return handle_delete_user(h, t); },
       standard.SerializeAsString(), R"({"status":"user_deleted"})", no_client_object("get_client_not_defined"),
       as_text(), tok},
      {"delete_workspace_file", "DeleteWorkspaceFile",
       [](Holder& h, const std::string& t) { return handle_delete_workspace_file(h, t, "w", "f1", {}); },
       standard.SerializeAsString(), ok_object, no_client_object("client_not_defined"),
       as_status_object("delete_workspace_file_error"), tok, true},
      {"export_feedback_json", "GetFeedbackEntries",
       [out](Holder& h, const std::string& t) { return handle_export_feedback_json(h, t, "w", out); },
       feedback.SerializeAsString(), "1", no_client_object("client_not_defined"), as_error_object("grpc_error", false),
       tok},
      {"forgot_password",
       "ForgotPassword",
       [](Holder& h, const std::string&) { return handle_forgot_password("a@b.example", h); },
       standard.SerializeAsString(),
       standard_form,
       no_client_object("get_client_not_defined"),
       [](const std::string&, const std::string& message) {
         // This form needs the bare message, which is why a FailureForm gets both texts. No
         // authorization entry is expected for this command, hence the empty list that follows.
         return Json{{"message", message}, {"status", "forgot_password_error"}};
       },
       {}},
      {"get_dashboard_feedback", "GetFeedbackEntries",
       [](Holder& h, const std::string& t) { return handle_get_dashboard_feedback(h, t, "w"); },
       feedback.SerializeAsString(),
       R"([{"id":"e1","userId":"u1","username":"ann","feedbackContent":"x \"y\"\nz","timestamp":18446744073709551615}])",
       no_client_object("client_not_defined"), as_error_object("grpc_error", false), tok},
      {"get_user_info", "GetUserInfo", [](Holder& h, const std::string& t) { return handle_get_user_info(h, t); },
       user.SerializeAsString(), R"({"id":"u1","username":"ann","email":"","isActivated":true})",
       no_client_object("client_not_defined"), as_error_object("get_user_info_error", true), tok},
      {"leave_workspace", "LeaveWorkspace",
       [](Holder& h, const std::string& t) { return handle_leave_workspace(h, t, "w"); }, standard.SerializeAsString(),
       standard_form, no_client_object("get_client_not_defined"), as_text(), tok},
      {"list_workspace_files", "ListWorkspaceFiles",
       [](Holder& h, const std::string& t) { return handle_list_workspace_files(h, t, "w", {}, {}, false); },
       files.SerializeAsString(),
       R"({"files":[{"artifactId":null,"canDelete":false,"canRead":true,"canWrite":false,"contentType":null,)"
       R"("extensionId":null,"fileSize":3,"id":"f1","kind":"file","linkedGroupIds":["g"],"name":"a",)"
       R"("ownerUserId":"u","parentId":null,"path":"/a","permissions":7,"timestampCreated":1,)"
       R"("timestampUpdated":2,"workspaceId":"w"}],"status":"ok"})",
       no_client_object("client_not_defined"), as_status_object("list_workspace_files_error"), tok, true},
      {"login",
       "Login",
       [](Holder& h, const std::string&) {
         qel_dashboard::LoginObj obj;
         obj.set_email("a@b.example");
         obj.set_password("pw");
         return handle_login(h, obj);
       },
       login.SerializeAsString(),
       R"("jwt.x.y")",
       no_client_object("client_not_initialized"),
       [](const std::string&, const std::string& message) {
         // The login command takes no token from its caller, yet its request is expected to carry
         // the fixed entry "token"; the register command likewise sends "register".
         return Json{{"message", message}, {"status", "login_error"}};
       },
       {"token"}},
      {"move_workspace_file", "MoveWorkspaceFile",
       [](Holder& h, const std::string& t) { return handle_move_workspace_file(h, t, "w", "f1", {}); },
       standard.SerializeAsString(), ok_object, no_client_object("client_not_defined"),
       as_status_object("move_workspace_file_error"), tok, true},
      {"register",
       "RegisterUser",
       [](Holder& h, const std::string&) { return handle_register(h, qel_dashboard::RegisterUserObj{}); },
       standard.SerializeAsString(),
       standard_form,
       no_client_object("client_not_initialized"),
       [](const std::string&, const std::string& message) {
         // The bare message stands under both keys: a status with the message "m" gives message
         // "m" and status "m", with no code of the command's own.
         return Json{{"message", message}, {"status", message}};
       },
       {"register"}},
      {"reject_invite", "RejectInvite",
       [](Holder& h, const std::string& t) { return handle_reject_invite(h, t, "i1"); }, standard.SerializeAsString(),
       standard_form, no_client_object("get_client_not_defined"), as_text(), tok},
      {"rename_workspace_file", "RenameWorkspaceFile",
       [](Holder& h, const std::string& t) { return handle_rename_workspace_file(h, t, "w", "f1", "b"); },
       standard.SerializeAsString(), ok_object, no_client_object("client_not_defined"),
       as_status_object("rename_workspace_file_error"), tok, true},
      {"resend_activation_email", "ResendActivationEmail",
       [](Holder& h, const std::string& t) { return handle_resend_activation_email(h, t); },
       standard.SerializeAsString(), standard_form, no_client_object("client_not_defined"),
       as_error_object("resend_activation_email_error", true), tok},
      {"test_dashboard_online",
       "Echo",
       [](Holder& h, const std::string&) { return handle_test_dashboard_online(h); },
       standard.SerializeAsString(),
       "true",
       no_client_object("get_client_not_defined"),
       nullptr,
       {}},
      {"update_workspace_file_permissions", "UpdateWorkspaceFilePermissions",
       [](Holder& h, const std::string& t) { return handle_update_workspace_file_permissions(h, t, "w", "f1", 7); },
       standard.SerializeAsString(), ok_object, no_client_object("client_not_defined"),
       as_status_object("update_workspace_file_permissions_error"), tok, true},
  };
}

// The refusal is needed in both forms because the rows' failure functions choose between them:
// get_user_info reports this bare message, accept_invite the full text below.
const std::string kRefusedMessage = "token is not a valid header value";
const std::string kRefusedText = "code: 'Client specified an invalid argument', message: \"" + kRefusedMessage + "\"";

// Without a client: the no-client error, or, for a command that checks its token before the lock,
// the refused-token failure; nothing reaches the dashboard and the lock is free afterwards.
TEST_F(DashboardCommands, WithoutAClientEachCommandAnswersItsNoClientError) {
  // Both tokens are tried without a client: "tok", which is acceptable and must meet the no-client
  // error in all rows, and one with a line break, whose answer depends on the row.
  for (const auto& c : cases()) {
    // The rows share the same assertion lines, so a failure could not be told apart without the
    // command's name in the output.
    SCOPED_TRACE(c.command);
    EXPECT_EQ(outcome(c.run(holder_, "tok")), error(c.no_client));
    // The second condition keeps an empty failure function from being called, which would throw
    // std::bad_function_call.
    const bool refused_first = c.token_first && c.failure;
    EXPECT_EQ(outcome(c.run(holder_, "a\nb")),
              refused_first ? error(c.failure(kRefusedText, kRefusedMessage)) : error(c.no_client));
    // try_write gives nothing while the lock is held, so a value shows that the command released
    // it on its error path too.
    EXPECT_TRUE(holder_.try_write().has_value());
  }
  EXPECT_TRUE(dashboard_.calls().empty());
}

TEST_F(DashboardCommands, EachCommandAnswersItsReplyAndItsFailure) {
  connect();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.command);
    const std::string path = "/qel_dashboard.Dashboard/" + c.method;
    size_t before = dashboard_.calls().size();
    // The reply must be scripted again for each row because two rows can share a method:
    // export_feedback_json leaves a failure status on GetFeedbackEntries, and
    // get_dashboard_feedback calls the same path later.
    dashboard_.answer(path, FakeDashboardAnswer::Reply(c.reply));
    EXPECT_EQ(outcome(c.run(holder_, "tok")), ok(c.success));
    auto calls = dashboard_.calls();
    // Exactly one more call means that the command neither repeated its request nor sent a second
    // one. The check must stop the test here, since the lines below read the last call.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, path);
    EXPECT_EQ(calls.back().authorization(), c.authorization);

    dashboard_.answer(path, FakeDashboardAnswer::Status(9, kMessage));
    // The row without a failure function is the online test, for which a failed call is a
    // successful answer of false.
    EXPECT_EQ(outcome(c.run(holder_, "tok")), c.failure ? error(c.failure(kStatusText, kMessage)) : ok("false"));
    // Rows that send a fixed entry or none are skipped, because they do not use the token they are
    // given. The online test sends none, so the failure function called inside is not empty.
    if (!c.authorization.empty() && c.authorization.front() == "tok") {
      // A token that cannot be a header value (a line break, a tab, bytes beyond ASCII) is never sent.
      for (const std::string refused : {"a\nb", "a\tb", "t\xc3\xa9k"}) {
        size_t sent = dashboard_.calls().size();
        EXPECT_EQ(outcome(c.run(holder_, refused)), error(c.failure(kRefusedText, kRefusedMessage)));
        EXPECT_EQ(dashboard_.calls().size(), sent);
      }
    }
  }
}

// An OK status without a reply message, and a status without a message: the frame's two texts.
TEST_F(DashboardCommands, AReplyWithoutAMessageAndAnEmptyStatusMessage) {
  connect();
  const std::string path = "/qel_dashboard.Dashboard/LeaveWorkspace";
  // The status says success but there is no message to decode, so the command must report a
  // failure of its own making, not an empty success.
  dashboard_.answer(path, FakeDashboardAnswer::OkWithoutMessage());
  EXPECT_EQ(outcome(handle_leave_workspace(holder_, "tok", "w")),
            error(Json("code: 'Internal error', message: \"Missing response message.\"")));
  // With an empty message the status text ends after the code; the ", message: …" part is left out
  // altogether.
  dashboard_.answer(path, FakeDashboardAnswer::Status(13, ""));
  EXPECT_EQ(outcome(handle_leave_workspace(holder_, "tok", "w")), error(Json("code: 'Internal error'")));
  // Zero bytes are a valid protobuf message with no field set. The call therefore succeeds, and it
  // is the command that turns the absent user_info into an error.
  dashboard_.answer("/qel_dashboard.Dashboard/GetUserInfo", FakeDashboardAnswer::Reply(""));
  EXPECT_EQ(outcome(handle_get_user_info(holder_, "tok")),
            error(Json{{"error", "no_user_info"}, {"message", "User information not found"}}));
}

// What the requests carry: optional fields set only when given (an empty text is given), the
// fixed fields of the listing, the flag's default, the feedback text.
TEST_F(DashboardCommands, RequestsCarryTheArgumentsAsGiven) {
  connect();
  // An empty std::string is a value that was given, while {} is an absent optional. The requests
  // below must keep the two apart by field presence.
  ASSERT_TRUE(handle_count_workspace_files(holder_, "", "w", std::string(), {}, false).ok());
  ASSERT_TRUE(handle_list_workspace_files(holder_, "", "w", {}, std::string("p/"), true).ok());
  ASSERT_TRUE(handle_move_workspace_file(holder_, "", "w", "f", {}).ok());
  ASSERT_TRUE(handle_delete_workspace_file(holder_, "", "w", "f", {}).ok());
  ASSERT_TRUE(handle_create_workspace_folder(holder_, "", "w", {}, "n", std::string()).ok());
  // The entry's workspace differs from the one passed as an argument, so that the checks can tell
  // which of the two ends up where.
  commands::create_feedback_entry::SimpleFeedbackEntry entry{-1, "yes", 0, {{"user", "hi"}}, "w-entry"};
  ASSERT_TRUE(handle_create_feedback_entry(entry, holder_, "", "w-arg", std::string()).ok());
  auto calls = dashboard_.calls();
  // One call from connecting and six from the commands. The indexes below follow the order of the
  // commands above, so a command put in between shifts them.
  ASSERT_EQ(calls.size(), 7u);  // GetInfo first
  EXPECT_EQ(calls[0].method, "/qel_dashboard.Dashboard/GetInfo");
  EXPECT_TRUE(calls[0].authorization().empty());
  // An empty token is an acceptable header value and is sent as an empty entry, unlike the GetInfo
  // call, which has no entry at all.
  EXPECT_EQ(calls[1].authorization(), std::vector<std::string>{""});

  // The count command's request is read with the listing's message type, and its parent id is
  // present although empty.
  auto counted = calls[1].request_as<qel_dashboard::ListWorkspaceFilesObj>();
  EXPECT_TRUE(counted.has_parent_id() && counted.parent_id().empty());
  EXPECT_FALSE(counted.has_path_prefix());
  EXPECT_FALSE(counted.has_extension_id());
  // No argument above asks for this flag, yet it is expected on both the count and the listing.
  EXPECT_TRUE(counted.include_extension_scoped());
  auto listed = calls[2].request_as<qel_dashboard::ListWorkspaceFilesObj>();
  EXPECT_FALSE(listed.has_parent_id());
  EXPECT_EQ(listed.path_prefix(), "p/");
  EXPECT_TRUE(listed.recursive() && listed.include_extension_scoped());
  EXPECT_FALSE(calls[3].request_as<qel_dashboard::MoveWorkspaceFileObj>().has_new_parent_id());
  // The recursive argument was left out of the delete, and an absent one must not delete
  // recursively.
  EXPECT_FALSE(calls[4].request_as<qel_dashboard::DeleteWorkspaceFileObj>().recursive());
  auto folder = calls[5].request_as<qel_dashboard::CreateWorkspaceFolderObj>();
  EXPECT_FALSE(folder.has_parent_id());
  EXPECT_TRUE(folder.has_visibility() && folder.visibility().empty());
  EXPECT_FALSE(folder.has_extension_id());
  auto sent = calls[6].request_as<qel_dashboard::AddFeedbackEntryObj>();
  // The argument decides where the feedback goes; the entry's own "w-entry" appears only inside
  // the JSON text checked next.
  EXPECT_EQ(sent.workspace_id(), "w-arg");
  EXPECT_EQ(
      sent.feedback_content(),
      R"({"rating":-1,"answerOk":"yes","timestamp":0,"thread":[{"role":"user","message":"hi"}],"workspaceId":"w-entry"})");
  EXPECT_EQ(sent.timestamp(), 0u);
  EXPECT_TRUE(sent.has_group_id() && sent.group_id().empty());
}

// The holder's lock is kept until a command's answer is built: a second command's call leaves
// only after the first one has answered.
TEST_F(DashboardCommands, OneDashboardCallIsInFlightAtATime) {
  connect();
  const std::string path = "/qel_dashboard.Dashboard/LeaveWorkspace";
  // The delay has to outlast the 300 ms wait below, or the first command could answer and free the
  // lock while the second is being watched.
  dashboard_.answer(path, FakeDashboardAnswer::Reply(qel_dashboard::StandardReply()).after(600ms));
  // The loop that follows waits for two recorded calls, GetInfo and this one. From then on the
  // first command holds the lock, so the second is sure to find it taken.
  auto first = std::async(std::launch::async, [&] { return outcome(handle_leave_workspace(holder_, "t", "first")); });
  while (dashboard_.calls().size() < 2) std::this_thread::sleep_for(5ms);
  // The explicit launch policy matters: a deferred task would not start before get(), and wait_for
  // would then report deferred, not a timeout.
  auto second = std::async(std::launch::async, [&] { return outcome(handle_delete_user(holder_, "t")); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(dashboard_.calls().size(), 2u);  // the second call has not left
  EXPECT_EQ(first.get(), ok(R"({"result":"","status":""})"));
  EXPECT_EQ(second.get(), ok(R"({"status":"user_deleted"})"));
  EXPECT_EQ(dashboard_.calls().back().method, "/qel_dashboard.Dashboard/DeleteUser");
}

// A dashboard that takes a call and never answers: the channel's call deadline ends it with the
// row's failure and frees the lock for the next command.
TEST_F(DashboardCommands, ASilentDashboardRunsIntoTheDeadlineAndFreesTheLock) {
  // Both limits are set to 400 ms to keep the test short; the same figure appears in the expected
  // time-out text.
  connect({std::chrono::milliseconds(400), std::chrono::milliseconds(400)});
  dashboard_.answer("/qel_dashboard.Dashboard/LeaveWorkspace", FakeDashboardAnswer::Nothing());
  auto start = std::chrono::steady_clock::now();
  const std::string answer = outcome(handle_leave_workspace(holder_, "t", "w"));
  EXPECT_EQ(answer, error(Json("code: 'The operation was cancelled', message: \"Timeout expired\", source: the call's "
                                "time-out of 400 ms expired")));
  // The bound lies 50 ms under the deadline to leave room for timer tolerance, while still ruling
  // out an answer that came at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_EQ(outcome(handle_delete_user(holder_, "t")), ok(R"({"status":"user_deleted"})"));
}

// Behind a dashboard that does not answer, a command waits for the lock no longer than one call
// on the client may take, and a quarter: the command next in line gets the lock when the first
// call runs out and makes its own call; the one behind it gives up, naming the dashboard, without
// sending anything.
TEST_F(DashboardCommands, BehindASilentDashboardAQueuedCommandGivesUp) {
  // With 2000 ms for a call, the wait for the lock may last 2000 + 500 = 2500 ms. The first call
  // ends at about 2000 ms, the second then holds the lock until about 4000 ms, and the third,
  // queued at about 50 ms, gives up at about 2550 ms.
  connect({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  (*holder_.write())->address = dashboard_.address();
  dashboard_.answer("/qel_dashboard.Dashboard/LeaveWorkspace", FakeDashboardAnswer::Nothing());
  // The second call must be silent too: if it were answered at once, the lock would be free again
  // before the third command's wait ran out.
  dashboard_.answer("/qel_dashboard.Dashboard/DeleteUser", FakeDashboardAnswer::Nothing());
  auto first = std::async(std::launch::async, [&] { return outcome(handle_leave_workspace(holder_, "t", "w")); });
  while (dashboard_.calls().size() < 2) std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async, [&] { return outcome(handle_delete_user(holder_, "t")); });
  // Gives the second command time to queue up before the third starts. If they lined up the other
  // way round, their expected outcomes would be swapped.
  std::this_thread::sleep_for(50ms);
  auto third = std::async(std::launch::async, [&] { return outcome(handle_leave_workspace(holder_, "t", "x")); });
  const std::string timed_out =
      "code: 'The operation was cancelled', message: \"Timeout expired\", source: the call's time-out of 2000 ms expired";
  EXPECT_EQ(first.get(), error(Json(timed_out)));
  // The address in this text is the one put into the holder above; connect() sets only the client.
  EXPECT_EQ(third.get(),
            error(Json("code: 'The service is currently unavailable', message: \"The dashboard at " + dashboard_.address() +
                       " is not answering: an earlier call to it has kept the dashboard connection for more than "
                       "2500 ms, so this command gave up waiting for it\"")));
  EXPECT_EQ(second.get(), error(Json(timed_out)));
  const auto calls = dashboard_.calls();
  // A fourth call would mean that the command which gave up had still sent its request.
  ASSERT_EQ(calls.size(), 3u);  // the connection check, the first and the second
  EXPECT_EQ(calls.back().method, "/qel_dashboard.Dashboard/DeleteUser");
}

// The online test's own bound: 5 s from the moment it holds the lock, then false and the lock free.
TEST_F(DashboardCommands, TheOnlineTestAnswersFalseAfterFiveSecondsOfSilence) {
  // The default channel limits are used, so the five seconds must come from the command itself and
  // not from a shortened channel deadline.
  connect();
  dashboard_.answer("/qel_dashboard.Dashboard/Echo", FakeDashboardAnswer::Nothing());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(handle_test_dashboard_online(holder_)), ok("false"));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound allows 100 ms of timer tolerance under the 5 s; the upper one is wide so that
  // a slow machine does not fail the test.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(holder_.try_write().has_value());
  // Reading the request back shows that false came from a call that was really sent and left
  // unanswered, not from an error before sending.
  EXPECT_EQ(dashboard_.calls().back().request_as<qel_dashboard::EchoObj>().msg(), "dashboard_test");
}

}  // namespace
}  // namespace qel::dashboard_commands
