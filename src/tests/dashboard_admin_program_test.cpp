// The dashboard administration commands through the real qel-tarvel-headless program against the
// loopback stand-in dashboard: each command's answer to a reply and the method it calls, the
// argument errors of the numbers, lists and records it reads, and no secret in any answer or log.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/tests/fake_dashboard_program_fixture.h"

namespace qel::app {
namespace {

using qel::testing::FakeDashboardAnswer;

// Adds nothing to its base and only names the suite. The tests below use the base's `call` to run
// a command, `dashboard_` to set replies and record requests, `path` to turn a method name into
// the recorded form, and `Case` for table rows. The first test needs a program that has no client
// yet.
class DashboardAdminProgram : public testing::FakeDashboardProgramFixture {};

// Works in a fixed order: one command without a client, the connection, a table of successful
// commands, a second look at some recorded requests, then rejected arguments that must send
// nothing. The log is searched last, so that it covers all of these commands.
TEST_F(DashboardAdminProgram, EveryCommandAnswersItsValueAndCallsItsMethod) {
  // Must run before `init_client`, because it checks the answer of a command that has no client.
  // That rejection is an object with `error` and `message`, while the argument errors further down
  // are plain strings.
  EXPECT_EQ(call("delete_model", {{"token", "t"}, {"workspaceId", "w"}, {"modelId", "m"}}),
            (Json{{"rejected",
                   {{"error", "get_client_not_defined"}, {"message", "Dashboard Client needs to be initialized!"}}}}));
  // An assertion that stops the test, since each table row below needs this connection.
  ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));

  // The status is "error" on purpose: the call itself succeeds, and the table shows that these
  // commands still answer as successes. The reply's status is at most passed on as data.
  qel_dashboard::StandardReply standard;
  standard.set_result("done");
  standard.set_status("error");
  // Each field has its own value, so an answer shows which field it was built from: "g7" can only
  // come from `created_id`, "made" from `result` and "s" from `status`.
  qel_dashboard::ObjectAddedReply added;
  added.set_result("made");
  added.set_status("s");
  added.set_created_id("g7");
  const std::string s = standard.SerializeAsString();
  const std::string a = added.SerializeAsString();
  // The reply's status moves to `message`, so "error" appears there, while `status` is "ok"
  // although the reply never said so. `plain` is the shorter answer that drops both reply fields.
  const Json full = {{"message", "error"}, {"result", "done"}, {"status", "ok"}};
  const Json plain = {{"status", "ok"}};
  const Json wg = {{"token", "t"}, {"workspaceId", "w"}, {"groupId", "g"}};
  // Takes `base` by value, so `wg`, `endpoint` and `agent` stay unchanged between rows. A key that
  // is already in the base is overwritten, which a later check uses to replace `tools`.
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  // Shared by `add_model` and `update_model`. The single outer key selects the kind of download
  // and the inner object holds its fields.
  const Json entry = {
      {"normalHttp", {{"url", "http://h.example/m.gguf"}, {"outputFile", "m.gguf"}, {"autoDownload", false}}}};
  const Json extension = {
      {"name", "E"},          {"extensionId", "e.id"},    {"version", "1"},           {"author", "a"},
      {"description", "d"},   {"packageUrl", "http://p"}, {"payloadUrl", "http://q"}, {"payloadSha256", "00"},
      {"manifestJson", "{}"}, {"autoInstall", false}};
  // Carries the same "SECRET-KEY" marker as the `apiKey` of the server rows, so one search of the
  // log at the end covers all of them. With `setActive` added it has ten of the twelve fields that
  // the payload error below counts, and the command still succeeds.
  const Json endpoint = {{"workspaceId", "w"}, {"provider", "s3"}, {"name", "N"},
                         {"region", "r"},      {"bucket", "b"},    {"publicBaseUrl", ""},
                         {"pathStyle", false}, {"keyPrefix", ""},  {"secretAccessKey", "SECRET-KEY"}};

  // A row holds the command, its arguments, the method expected on the dashboard, the serialized
  // reply and the exact answer. Commands given the same reply may shape it differently:
  // `delete_model` answers `full`, `delete_role` answers `plain`, and `invite_user` passes "done"
  // and "error" through as they are. Some arguments sit on an edge: creativity 255 and 0 are both
  // accepted, and `add_tool` takes the unfinished JSON text "{" without complaint.
  Case cases[] = {
      {"link_tool", with(wg, {{"toolId", "x"}}), "LinkTool", s, full},
      {"link_model", with(wg, {{"modelId", "x"}}), "LinkModel", s, full},
      {"link_extension", with(wg, {{"dashboardExtensionId", "x"}}), "LinkExtension", s, full},
      {"link_agent", with(wg, {{"agentId", "x"}}), "LinkAgent", s, full},
      {"unlink_tool", with(wg, {{"toolId", "x"}}), "UnlinkTool", s, full},
      {"unlink_model", with(wg, {{"modelId", "x"}}), "UnlinkModel", s, full},
      {"unlink_extension", with(wg, {{"dashboardExtensionId", "x"}}), "UnlinkExtension", s, full},
      {"unlink_agent", with(wg, {{"agentId", "x"}}), "UnlinkAgent", s, full},
      {"link_workspace_folder_to_group", with(wg, {{"folderId", "f"}}), "LinkWorkspaceFolderToGroup", s, full},
      {"unlink_workspace_folder_from_group", with(wg, {{"folderId", "f"}}), "UnlinkWorkspaceFolderFromGroup", s, full},
      {"delete_workspace", {{"token", "t"}, {"workspaceId", "w"}}, "DeleteWorkspace", s, full},
      {"delete_tool", {{"token", "t"}, {"workspaceId", "w"}, {"toolId", "x"}}, "DeleteTool", s, full},
      {"delete_server", {{"token", "t"}, {"workspaceId", "w"}, {"serverId", "x"}}, "DeleteServer", s, full},
      {"delete_role", {{"token", "t"}, {"workspaceId", "w"}, {"roleId", "x"}}, "DeleteRole", s, plain},
      {"delete_model", {{"token", "t"}, {"workspaceId", "w"}, {"modelId", "x"}}, "DeleteModel", s, full},
      {"delete_invite", {{"token", "t"}, {"inviteId", "x"}}, "DeleteInvite", s, full},
      {"delete_group", {{"token", "t"}, {"workspaceId", "w"}, {"groupId", "x"}}, "DeleteGroup", s, full},
      {"delete_artifact_endpoint",
       {{"token", "t"}, {"workspaceId", "w"}, {"endpointId", "x"}},
       "DeleteArtifactEndpoint",
       s,
       plain},
      {"delete_artifact", {{"token", "t"}, {"workspaceId", "w"}, {"artifactId", "x"}}, "DeleteArtifact", s, full},
      {"delete_extension",
       {{"token", "t"}, {"workspaceId", "w"}, {"dashboardExtensionId", "x"}},
       "DeleteExtension",
       s,
       full},
      {"delete_agent", {{"token", "t"}, {"workspaceId", "w"}, {"agentId", "x"}}, "DeleteAgent", s, full},
      {"assign_role_to_user",
       {{"token", "t"}, {"workspaceId", "w"}, {"roleId", "r"}, {"userId", "u"}},
       "AssignRoleToUser",
       s,
       plain},
      {"add_user_to_group", with(wg, {{"userId", "u"}}), "AddUserToGroup", s, full},
      {"remove_role_from_user",
       {{"token", "t"}, {"workspaceId", "w"}, {"roleId", "r"}, {"userId", "u"}},
       "RemoveRoleFromUser",
       s,
       plain},
      {"remove_user_from_workspace",
       {{"token", "t"}, {"workspaceId", "w"}, {"userId", "u"}},
       "RemoveUserFromWorkspace",
       s,
       full},
      {"remove_user_from_group", with(wg, {{"userId", "u"}}), "RemoveUserFromGroup", s, full},
      {"rename_workspace", {{"token", "t"}, {"workspaceId", "w"}, {"newName", "n"}}, "RenameWorkspace", s, plain},
      {"rename_group", with(wg, {{"newName", "n"}}), "RenameGroup", s, plain},
      {"set_active_artifact_endpoint",
       {{"token", "t"}, {"workspaceId", "w"}, {"endpointId", "e"}},
       "SetActiveArtifactEndpoint",
       s,
       plain},
      {"set_group_member_permissions", with(wg, {{"userId", "u"}, {"permissions", {"a", "a", ""}}}),
       "SetGroupMemberPermissions", s, plain},
      {"update_group_settings", with(wg, {{"allowLocalMessageRetentionOnRemoval", true}}), "UpdateGroupSettings", s,
       plain},
      {"update_role",
       {{"token", "t"}, {"workspaceId", "w"}, {"roleId", "r"}, {"name", "n"}, {"permissions", Json::array()}},
       "UpdateRole",
       s,
       plain},
      {"update_server",
       {{"token", "t"},
        {"workspaceId", "w"},
        {"serverId", "x"},
        {"name", "n"},
        {"address", "a"},
        {"apiKey", "SECRET-KEY"}},
       "UpdateServer",
       s,
       full},
      {"invite_user",
       {{"token", "t"}, {"inviteObj", {{"workspaceId", "w"}, {"email", "e@x.example"}, {"other", 1}}}},
       "InviteUser",
       s,
       {{"result", "done"}, {"status", "error"}}},
      {"list_artifacts",
       {{"token", "t"}, {"workspaceId", "w"}},
       "ListArtifacts",
       "",
       {{"artifacts", Json::array()}, {"status", "ok"}}},
      {"list_artifact_endpoints",
       {{"token", "t"}, {"workspaceId", "w"}},
       "ListArtifactEndpoints",
       "",
       {{"endpoints", Json::array()}, {"status", "ok"}}},
      {"create_workspace", {{"token", "t"}, {"name", " W "}}, "AddWorkspace", a, plain},
      {"add_tool",
       {{"name", "n"},
        {"description", "d"},
        {"toolType", "t"},
        {"configJson", "{"},
        {"workspaceId", "w"},
        {"token", "t"}},
       "AddTool",
       a,
       plain},
      {"update_tool",
       {{"toolId", "x"},
        {"name", "n"},
        {"description", "d"},
        {"toolType", "t"},
        {"configJson", "{}"},
        {"workspaceId", "w"},
        {"token", "t"}},
       "UpdateTool",
       s,
       plain},
      {"add_server",
       {{"name", "n"}, {"address", "a"}, {"apiKey", "SECRET-KEY"}, {"workspaceId", "w"}, {"token", "t"}},
       "AddServer",
       a,
       plain},
      {"add_role",
       {{"token", "t"}, {"workspaceId", "w"}, {"name", "n"}, {"permissions", {"p"}}},
       "AddRole",
       a,
       {{"createdId", "g7"}, {"message", "s"}, {"result", "made"}, {"status", "ok"}}},
      {"add_agent",
       {{"name", "n"},
        {"description", "d"},
        {"instructions", "i"},
        {"creativity", 255},
        {"workspaceId", "w"},
        {"token", "t"},
        {"tools", Json::array()}},
       "AddAgent",
       a,
       {{"id", "g7"}, {"status", "ok"}}},
      {"update_agent",
       {{"agentId", "x"},
        {"name", "n"},
        {"description", "d"},
        {"instructions", "i"},
        {"creativity", 0},
        {"workspaceId", "w"},
        {"token", "t"},
        {"tools", {"t1"}}},
       "UpdateAgent",
       s,
       plain},
      {"add_model",
       {{"downloadEntry", entry},
        {"name", "n"},
        {"workspaceId", "w"},
        {"groupIds", Json::array()},
        {"modelType", {"chatLlm"}},
        {"token", "t"},
        {"extraConfig", nullptr},
        {"location", "l"},
        {"safetyLevel", "s"}},
       "AddModel",
       a,
       {{"modelId", "g7"}, {"status", "ok"}}},
      {"update_model",
       {{"modelId", "x"},
        {"downloadEntry", entry},
        {"name", "n"},
        {"workspaceId", "w"},
        {"modelType", Json::array()},
        {"token", "t"},
        {"extraConfig", {{"b", 1}, {"a", {nullptr}}}},
        {"location", "l"},
        {"safetyLevel", "s"}},
       "UpdateModel",
       s,
       plain},
      {"add_extension",
       {{"workspaceId", "w"}, {"extension", extension}, {"token", "t"}},
       "AddExtension",
       a,
       {{"createdId", "g7"}, {"status", "ok"}}},
      {"update_extension",
       {{"workspaceId", "w"}, {"dashboardExtensionId", "x"}, {"extension", extension}, {"token", "t"}},
       "UpdateExtension",
       s,
       plain},
      {"create_artifact_endpoint",
       {{"token", "t"}, {"payload", with(endpoint, {{"setActive", true}})}},
       "CreateArtifactEndpoint",
       a,
       {{"createdId", "g7"}, {"status", "ok"}}},
      {"update_artifact_endpoint",
       {{"token", "t"},
        {"payload",
         with(endpoint, {{"endpointId", "e"}, {"clearAccessKeyId", false}, {"clearSecretAccessKey", true}})}},
       "UpdateArtifactEndpoint",
       s,
       plain},
  };
  // A set, so a command listed twice counts once and the total below is the number of different
  // commands covered.
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    names.insert(c.command);
    // The reply has to be set before the command runs. Reading the last recorded call afterwards
    // also catches a command that sends nothing, because the previous row's method would still be
    // the last one.
    dashboard_.answer(path(c.method), FakeDashboardAnswer::Reply(c.reply));
    EXPECT_EQ(call(c.command, c.args), c.value);
    EXPECT_EQ(dashboard_.calls().back().method, path(c.method));
    // Exactly one authorization value, equal to the token argument with no scheme word in front of
    // it. Each row therefore has to pass "t" as its token.
    EXPECT_EQ(dashboard_.calls().back().authorization(), std::vector<std::string>{"t"});
  }
  // Adding a row for a new command means raising this number, and losing a row makes the check
  // fail.
  EXPECT_EQ(names.size(), 49u);
  // Looks at what was sent, which the answers alone can't show. The conditions skip quietly when a
  // method is absent, but the loop above has already checked that each of the three was called.
  auto calls = dashboard_.calls();
  for (const auto& c : calls) {
    if (c.method == path("AddWorkspace")) {
      // The command was given " W ", so the surrounding spaces are removed before the name is
      // sent.
      EXPECT_EQ(c.request_as<qel_dashboard::AddWorkspaceObj>().name(), "W");
    }
    if (c.method == path("UpdateModel")) {
      // `extraConfig` travels as compact JSON text with its keys in sorted order and the null
      // inside the list kept: {"b": 1, "a": [null]} arrives as {"a":[null],"b":1}.
      EXPECT_EQ(c.request_as<qel_dashboard::UpdateModelObj>().model().extrasettingsjson(), R"({"a":[null],"b":1})");
    }
    // Checks presence and not just values: members that the caller left out stay unset in the
    // request. The unknown member `other` in the same record did not make the command fail.
    if (c.method == path("InviteUser")) {
      auto invite = c.request_as<qel_dashboard::InviteUserObj>();
      EXPECT_TRUE(invite.has_email() && !invite.has_username() && !invite.has_group_id());
    }
  }

  // Argument errors are the shell's, before anything is sent.
  size_t sent = dashboard_.calls().size();
  // Complete except for `creativity`, so that in the loop below only that argument can be at
  // fault.
  const Json agent = {{"name", "n"},        {"description", "d"}, {"instructions", "i"},
                      {"workspaceId", "w"}, {"token", "t"},       {"tools", Json::array()}};
  // Only a whole number written as an integer from 0 to 255 is taken. 7.0 and 7e0 are rejected
  // although their value is whole, because both are floating-point JSON numbers; 256 and -1 lie
  // just outside the range, and the text "7" is not converted.
  for (const Json& creativity : {Json(7.0), Json::parse("7e0"), Json(256), Json(-1), Json(0.5), Json("7")}) {
    SCOPED_TRACE(creativity.dump());
    Json answer = call("add_agent", with(agent, {{"creativity", creativity}}));
    // Stops here when the command was accepted, since the next line reads the rejection as a
    // string.
    ASSERT_TRUE(answer.contains("rejected"));
    EXPECT_TRUE(answer["rejected"].get<std::string>().starts_with("invalid args `creativity` for command `add_agent`"));
  }
  // Creativity is valid here, so the error must come from `tools`: null does not stand for an
  // empty list.
  Json no_tools = call("add_agent", with(agent, {{"creativity", 1}, {"tools", nullptr}}));
  EXPECT_TRUE(no_tools["rejected"].get<std::string>().starts_with("invalid args `tools` for command `add_agent`"));
  // The missing member is `workspaceId`, but the error begins with the name of the outer argument,
  // `inviteObj`.
  Json no_workspace = call("invite_user", {{"token", "t"}, {"inviteObj", {{"email", "e"}}}});
  EXPECT_TRUE(
      no_workspace["rejected"].get<std::string>().starts_with("invalid args `inviteObj` for command `invite_user`"));
  // A request form read as an array takes every position of its fields.
  EXPECT_EQ(call("invite_user", {{"token", "t"}, {"inviteObj", Json::array({nullptr, "e", "w"})}}),
            (Json{{"rejected", "invalid args `inviteObj` for command `invite_user`: invalid length 3, expected "
                               "struct InviteUserObj with 4 elements"}}));
  // The text "true" is not read as a boolean. The row in the table passed a real `true` and
  // succeeded.
  Json bad_setting = call("update_group_settings", with(wg, {{"allowLocalMessageRetentionOnRemoval", "true"}}));
  EXPECT_TRUE(bad_setting["rejected"].get<std::string>().starts_with("invalid args"));
  // The payload records: a type error before a missing member, the array form by its length.
  const std::string endpoint_error = "invalid args `payload` for command `create_artifact_endpoint`: ";
  // The first payload has a wrong type and also lacks `workspaceId`, so it shows which of the two
  // errors wins. The last one is a string containing "{}", which is not parsed as an object.
  const std::pair<Json, std::string> payloads[] = {
      {{{"name", 5}}, endpoint_error + "invalid type: integer `5`, expected a string"},
      {Json::object(), endpoint_error + "missing field `workspaceId`"},
      {Json::array({"w", "N"}),
       endpoint_error + "invalid length 2, expected struct CreateArtifactEndpointPayload with 12 elements"},
      {"{}", endpoint_error + "invalid type: string \"{}\", expected struct CreateArtifactEndpointPayload"},
  };
  for (const auto& [payload, message] : payloads) {
    EXPECT_EQ(call("create_artifact_endpoint", {{"token", "t"}, {"payload", payload}}), (Json{{"rejected", message}}));
  }
  // The name consists of a no-break space and a plain space, so trimming has to know Unicode white
  // space to find it blank. The command itself refuses it, hence an object with an error code and
  // not an "invalid args" string.
  EXPECT_EQ(call("create_workspace", {{"token", "t"}, {"name", "\u00a0 "}}),
            (Json{{"rejected", {{"error", "empty_workspace_name"}, {"message", "Workspace name cannot be empty"}}}}));
  // One comparison covers each rejection since `sent` was taken: none of them reached the
  // dashboard.
  EXPECT_EQ(dashboard_.calls().size(), sent);

  // The answers need no such search, because the rows that carry this marker compare theirs with
  // exact values that don't contain it.
  EXPECT_EQ(program_->log().find("SECRET-KEY"), std::string::npos);
}

// A dashboard with gRPC's default 4 MiB receive limit refuses a 5 MiB request: the command
// answers the dashboard's status as it came, not as a reply the client refused for its size.
TEST_F(DashboardAdminProgram, ADashboardsOwnSizeRefusalReachesTheCommandUnchanged) {
  // Builds the whole expected rejection, so the comparisons below are exact: the command puts its
  // own prefix before the status text and adds a `status` member.
  auto rejected = [](const std::string& status) {
    return Json{{"rejected", {{"message", "Delete role error: " + status}, {"status", "error"}}}};
  };
  // A separate dashboard is needed because the limit is an option given at construction. 4 << 20
  // is 4,194,304 bytes, the figure that the expected message below spells out; change one and the
  // other must follow.
  qel::testing::FakeDashboard limited(qel::testing::FakeDashboardOptions{.max_receive_message_size = 4 << 20});
  ASSERT_EQ(call("init_client", {{"dashboardUrl", limited.address()}}), (Json{{"success", "all"}}));
  // Never sent from here. It copies the message that the command should build, so that its encoded
  // size can be put into the expected text. That size is a little above the 5,242,880 bytes of the
  // workspace id, since the role id and the field headers count as well.
  qel_dashboard::DeleteRoleObj request;
  request.set_workspace_id(std::string(5 << 20, 'w'));
  request.set_role_id("x");
  const std::string refusal = "Received message larger than max (" + std::to_string(request.ByteSizeLong()) + " vs. 4194304)";
  EXPECT_EQ(call("delete_role", {{"token", "t"}, {"workspaceId", request.workspace_id()}, {"roleId", "x"}}),
            rejected("code: 'Some resource has been exhausted', message: \"" + refusal + "\""));
  // Status 8 is gRPC's RESOURCE_EXHAUSTED, the code of the refusal above, now with a different
  // message. The request is small this time, so it gets past the size limit, and the connection is
  // shown to work after the refusal.
  limited.answer(path("DeleteRole"), FakeDashboardAnswer::Status(8, "Buffers full"));
  EXPECT_EQ(call("delete_role", {{"token", "t"}, {"workspaceId", "w"}, {"roleId", "x"}}),
            rejected("code: 'Some resource has been exhausted', message: \"Buffers full\""));
}

}  // namespace
}  // namespace qel::app
