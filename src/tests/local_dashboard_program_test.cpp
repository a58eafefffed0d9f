// The dashboard commands through the real qel-tarvel-headless program against the real dashboard
// server started on a temporary folder: accounts and invitations; workspaces, groups, roles and
// feedback; shared agents, tools, extensions, models and servers. What the server holds after a
// step is read past the program, with the server's own listing under the caller's token.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "qel_dashboard_server/database.h"
#include "src/tests/local_dashboard_program_fixture.h"

namespace qel::app {
namespace {

class LocalDashboardProgram : public testing::LocalDashboardProgramFixture {
 protected:
  static const qel_dashboard::Workspace* workspace(const qel_dashboard::GetAvailableResourcesReply& r,
                                                   const std::string& name) {
    for (const auto& w : r.workspaces()) {
      if (w.name() == name) return &w;
    }
    return nullptr;
  }
  static const qel_dashboard::Group* group(const qel_dashboard::Workspace& w, const std::string& id) {
    for (const auto& g : w.groups()) {
      if (g.id() == id) return &g;
    }
    return nullptr;
  }
  static std::string group_named(const qel_dashboard::Workspace& w, const std::string& name) {
    for (const auto& g : w.groups()) {
      if (g.name() == name) return g.id();
    }
    return "";
  }
  static bool holds(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  }
  // The id of the member called `name` in the listing's member table.
  static std::string member_id(const qel_dashboard::GetAvailableResourcesReply& r, const std::string& name) {
    for (const auto& [id, m] : r.memberidmapping()) {
      if (m.username() == name) return id;
    }
    return "";
  }
};

using testing::kFullAnswer;
using testing::kShortAnswer;

TEST_F(LocalDashboardProgram, AnAccountFromSignUpToDeletion) {
  EXPECT_EQ(call("test_dashboard_online"), true);
  EXPECT_EQ(sign_up("ann", "Ann@Example.org"), (Json{{"result", "registered"}, {"status", "ok"}}));
  // The same name or e-mail (on its normalised form) a second time is refused.
  EXPECT_EQ(sign_up("ann", "other@example.org"),
            (Json{{"rejected", {{"message", "username_exists"}, {"status", "username_exists"}}}}));
  EXPECT_TRUE(sign_up("anna", "ann@example.org").contains("rejected"));

  Json token = login("ann", "first-pw");
  ASSERT_TRUE(token.is_string()) << token;
  // The request forms read as arrays of their fields too; a key given twice is refused.
  struct Form {
    std::string command, key, text;
    Json answer;  // "string": a token
  };
  const Form forms[] = {
      {"login", "loginObj", R"(["ann",null,"first-pw"])", "string"},
      {"login", "loginObj", R"([null,"Ann@Example.org","first-pw"])", "string"},
      {"login", "loginObj", R"(["ann","first-pw"])",
       "invalid args `loginObj` for command `login`: invalid length 2, expected struct LoginObj with 3 elements"},
      {"login", "loginObj", R"({"username":"ann","password":"wrong","password":"first-pw"})",
       "invalid args `loginObj` for command `login`: duplicate field `password`"},
      {"register", "registerObj", R"(["bea","first-pw","Bea","bea@example.org"])",
       Json{{"result", "registered"}, {"status", "ok"}}},
      {"register", "registerObj", R"(["cid","first-pw","Cid"])",
       "invalid args `registerObj` for command `register`: invalid length 3, expected struct RegisterUserObj with 4 "
       "elements"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.text);
    const Json answer = value_of(program_->call_text(f.command, "{\"" + f.key + "\": " + f.text + "}"));
    if (f.answer == "string") {
      EXPECT_TRUE(answer.is_string()) << answer;
    } else if (f.answer.is_string()) {
      EXPECT_EQ(answer, (Json{{"rejected", f.answer}}));
    } else {
      EXPECT_EQ(answer, f.answer);
    }
  }
  EXPECT_EQ(login("ann", "wrong-pw"),
            (Json{{"rejected", {{"message", "Password invalid: invalid password"}, {"status", "login_error"}}}}));
  Json user = call("get_user_info", {{"token", token}});
  Json refused = call("get_user_info", {{"token", "not-a-token"}});
  EXPECT_EQ(refused["rejected"]["error"], "get_user_info_error") << refused;
  EXPECT_TRUE(refused["rejected"].value("message", "").starts_with("Token invalid: ")) << refused;
  ASSERT_TRUE(user.contains("id")) << user;
  EXPECT_EQ(user, (Json{{"email", "Ann@Example.org"}, {"id", user["id"]}, {"isActivated", true}, {"username", "ann"}}));

  EXPECT_EQ(call("change_password", {{"token", token}, {"currentPassword", "first-pw"}, {"newPassword", "second-pw"}}),
            (Json{{"result", "password_changed"}, {"status", "ok"}}));
  EXPECT_TRUE(login("ann", "first-pw").contains("rejected"));
  Json renewed = login("ann", "second-pw");
  ASSERT_TRUE(renewed.is_string()) << renewed;

  EXPECT_EQ(call("forgot_password", {{"email", "ann@example.org"}}),
            (Json{{"result", "reset_email_sent"}, {"status", "ok"}}));

  // No invitation by that id: the answer is the server's refusal, not a success.
  EXPECT_EQ(call("reject_invite", {{"token", renewed}, {"inviteId", "none"}}),
            (Json{{"rejected", "code: 'Some requested entity was not found', message: \"invite_not_found\""}}));

  EXPECT_EQ(call("delete_user", {{"token", renewed}}), (Json{{"status", "user_deleted"}}));
  EXPECT_TRUE(login("ann", "second-pw").contains("rejected"));
  // The password never reaches the log.
  EXPECT_EQ(log().find("second-pw"), std::string::npos);
}

// A dashboard down when the program starts: the connection is refused, and the synchronisation
// answers the copy stored for that address by an earlier run.
TEST_F(LocalDashboardProgram, ADashboardDownAtTheStartAnswersItsStoredCopy) {
  const std::string token = account("ann");
  const Json synced = call("get_and_sync_dashboard", {{"token", token}});
  ASSERT_TRUE(synced.is_object() && !synced.contains("rejected")) << synced;
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  server_.reset();

  start();
  const Json refused = call("init_client", {{"dashboardUrl", address_}});
  ASSERT_TRUE(refused.contains("rejected")) << refused;
  EXPECT_EQ(refused["rejected"].value("error", ""), "client_connect") << refused;
  // The stored copy, with the id of its row.
  Json stored = call("get_and_sync_dashboard", {{"token", token}});
  ASSERT_TRUE(stored.is_object() && stored["id"].is_string()) << stored;
  stored.erase("id");
  Json fetched = synced;
  fetched.erase("id");
  EXPECT_EQ(stored, fetched);
  // Another address never reached has no copy: the client is still missing.
  EXPECT_EQ(call("init_client", {{"dashboardUrl", "http://127.0.0.1:1"}})["rejected"].value("error", ""),
            "client_connect");
  EXPECT_EQ(call("get_and_sync_dashboard", {{"token", token}}),
            (Json{{"rejected", {{"error", "get_client_not_defined"},
                                {"message", "Dashboard Client needs to be initialized!"}}}}));
}

// The dashboard's address taken over by a listener that never answers: a connection attempt there
// takes its whole time, and a second attempt sent right behind it (refused at once) answers first,
// without waiting for it; the state after both, also for a command sent right behind them, is the
// one they leave one at a time (the refused one came last: no stored copy is answered).
TEST_F(LocalDashboardProgram, ARefusedConnectionAnswersWithoutWaitingForAnEarlierOneThatNeverAnswers) {
  const std::string token = account("ann");
  const Json synced = call("get_and_sync_dashboard", {{"token", token}});
  ASSERT_TRUE(synced.is_object() && !synced.contains("rejected")) << synced;
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  const int port = server_->port();
  server_.reset();
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  const int on = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "port " << port;
  ASSERT_EQ(::listen(silent, 16), 0);

  start();
  const int first = program_->send("init_client", {{"dashboardUrl", address_}});
  const int second = program_->send("init_client", {{"dashboardUrl", "http://127.0.0.1:1"}});
  // Sent right behind them, it sees both outcomes in.
  const int behind = program_->send("get_and_sync_dashboard", {{"token", token}});
  const Json refused = program_->answer(second, std::chrono::seconds(60));
  ASSERT_TRUE(refused.is_object() && refused["error"].is_object()) << refused;
  EXPECT_EQ(refused["error"].value("error", ""), "client_connect") << refused;
  const Json never = program_->answer(first, std::chrono::seconds(60));
  ASSERT_TRUE(never.is_object() && never["error"].is_object()) << never;
  EXPECT_EQ(never["error"].value("error", ""), "client_connect") << never;
  std::vector<Json> order = program_->answer_order();
  std::erase_if(order, [&](const Json& id) { return id != first && id != second; });
  EXPECT_EQ(order, (std::vector<Json>{second, first}));
  const Json no_client = {{"error", "get_client_not_defined"}, {"message", "Dashboard Client needs to be initialized!"}};
  EXPECT_EQ(program_->answer(behind, std::chrono::seconds(60)).value("error", Json()), no_client);
  EXPECT_EQ(call("get_and_sync_dashboard", {{"token", token}}), (Json{{"rejected", no_client}}));
  ::close(silent);
}

// Invitations by user name and by e-mail: sent, seen by the invitee, rejected, withdrawn by the
// sender, accepted.
TEST_F(LocalDashboardProgram, InvitationsFromSendingToAnswering) {
  const std::string ann = account("ann"), bob = account("bob");
  ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", "Team"}}), kShortAnswer);
  auto listing = resources(ann);
  ASSERT_NE(workspace(listing, "Team"), nullptr);
  const std::string w = workspace(listing, "Team")->id();
  auto invite = [&](Json who) {
    who["workspaceId"] = w;
    return call("invite_user", {{"token", ann}, {"inviteObj", who}});
  };
  auto invitations = [&](const std::string& token) {
    std::vector<qel_dashboard::PendingInvite> out;
    const auto listed = resources(token);
    for (const auto& i : listed.pending_invites()) out.push_back(i);
    return out;
  };

  EXPECT_EQ(invite({{"username", "bob"}}), (Json{{"result", "ok"}, {"status", "ok"}}));
  auto seen = invitations(bob);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].is_mine());
  EXPECT_EQ(seen[0].workspace_id(), w);
  EXPECT_EQ(call("reject_invite", {{"token", bob}, {"inviteId", seen[0].id()}}),
            (Json{{"result", "invite_rejected"}, {"status", "ok"}}));
  EXPECT_TRUE(invitations(bob).empty());

  // Someone without an account, invited by e-mail; the sender withdraws it.
  EXPECT_EQ(invite({{"email", "Carl@Example.org"}}), (Json{{"result", "invite_sent"}, {"status", "ok"}}));
  auto sent = invitations(ann);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].email(), "carl@example.org");
  EXPECT_EQ(call("delete_invite", {{"token", ann}, {"inviteId", sent[0].id()}}),
            (Json{{"message", "ok"}, {"result", "invite_deleted"}, {"status", "ok"}}));
  EXPECT_TRUE(invitations(ann).empty());
  EXPECT_EQ(call("delete_invite", {{"token", ann}, {"inviteId", sent[0].id()}}),
            (Json{{"rejected", "Delete invite error: code: 'Some requested entity was not found', message: "
                               "\"invite_not_found\""}}));

  EXPECT_EQ(invite({{"username", "bob"}}), (Json{{"result", "ok"}, {"status", "ok"}}));
  seen = invitations(bob);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(call("accept_invite", {{"token", bob}, {"inviteId", seen[0].id()}}),
            (Json{{"result", "invite_accepted"}, {"status", "ok"}}));
  EXPECT_NE(workspace(resources(bob), "Team"), nullptr);
  listing = resources(ann);  // a member without a managing permission sees no member lists
  EXPECT_TRUE(holds(workspace(listing, "Team")->members(), member_id(listing, "bob")));
  EXPECT_TRUE(invitations(bob).empty());
}

// A workspace's life: its name trimmed, a member joining, groups, roles, permissions and settings,
// feedback from writing to deleting, leaving, removal, renaming and deletion.
TEST_F(LocalDashboardProgram, WorkspaceGroupsRolesAndFeedback) {
  const std::string ann = account("ann"), bob = account("bob");
  ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", " \u00a0Team\u3000"}}), kShortAnswer);
  auto listing = resources(ann);
  ASSERT_NE(workspace(listing, "Team"), nullptr);
  const std::string w = workspace(listing, "Team")->id();
  auto join = [&] {
    ASSERT_EQ(call("invite_user", {{"token", ann}, {"inviteObj", {{"username", "bob"}, {"workspaceId", w}}}}),
              (Json{{"result", "ok"}, {"status", "ok"}}));
    auto mine = resources(bob).pending_invites();
    ASSERT_EQ(mine.size(), 1);
    ASSERT_EQ(call("accept_invite", {{"token", bob}, {"inviteId", mine[0].id()}}),
              (Json{{"result", "invite_accepted"}, {"status", "ok"}}));
  };
  join();
  listing = resources(ann);
  const std::string b = member_id(listing, "bob");
  ASSERT_FALSE(b.empty());

  // Groups: a member with a group permission of their own, the group's setting.
  ASSERT_EQ(call("add_group", {{"token", ann}, {"name", "Devs"}, {"workspaceId", w}}), kShortAnswer);
  listing = resources(ann);
  const std::string g = group_named(*workspace(listing, "Team"), "Devs");
  ASSERT_FALSE(g.empty());
  const Json wg = {{"token", ann}, {"workspaceId", w}, {"groupId", g}};
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  run({{"rename_group", with(wg, {{"newName", "Core"}}), kShortAnswer},
       {"add_user_to_group", with(wg, {{"userId", b}}), kFullAnswer},
       {"set_group_member_permissions", with(wg, {{"userId", b}, {"permissions", {"invite_users"}}}), kShortAnswer},
       {"update_group_settings", with(wg, {{"allowLocalMessageRetentionOnRemoval", true}}), kShortAnswer}});
  listing = resources(ann);
  const auto* core = group(*workspace(listing, "Team"), g);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->name(), "Core");
  EXPECT_TRUE(holds(core->members(), b));
  ASSERT_EQ(core->member_permissions_size(), 1);
  EXPECT_EQ(core->member_permissions(0).user_id(), b);
  EXPECT_EQ(std::vector<std::string>(core->member_permissions(0).permissions().begin(),
                                     core->member_permissions(0).permissions().end()),
            std::vector<std::string>{"invite_users"});
  EXPECT_TRUE(core->allow_local_message_retention_on_removal());
  EXPECT_EQ(call("remove_user_from_group", with(wg, {{"userId", b}})), kFullAnswer);
  listing = resources(ann);
  EXPECT_FALSE(holds(group(*workspace(listing, "Team"), g)->members(), b));

  // Roles: the member gets the feedback permissions through one.
  Json role = call("add_role", {{"token", ann}, {"workspaceId", w}, {"name", "Readers"}, {"permissions", {"view_feedback"}}});
  ASSERT_TRUE(role.contains("createdId")) << role;
  const std::string r = role["createdId"].get<std::string>();
  EXPECT_EQ(role, (Json{{"createdId", r}, {"message", "success"}, {"result", "ok"}, {"status", "ok"}}));
  const Json wr = {{"token", ann}, {"workspaceId", w}, {"roleId", r}};
  run({{"update_role", with(wr, {{"name", "Viewers"}, {"permissions", {"view_feedback", "delete_feedback"}}}), kShortAnswer},
       {"assign_role_to_user", with(wr, {{"userId", b}}), kShortAnswer}});
  listing = resources(ann);
  const qel_dashboard::Role* viewers = nullptr;
  for (const auto& x : workspace(listing, "Team")->roles()) {
    if (x.id() == r) viewers = &x;
  }
  ASSERT_NE(viewers, nullptr);
  EXPECT_EQ(viewers->name(), "Viewers");
  EXPECT_EQ(std::vector<std::string>(viewers->permissions().begin(), viewers->permissions().end()),
            (std::vector<std::string>{"view_feedback", "delete_feedback"}));
  EXPECT_TRUE(holds(viewers->members(), b));

  // Feedback, written by the member and read, exported and deleted through the role.
  Json feedback = write_feedback(bob, "bob", w);
  ASSERT_TRUE(feedback.is_array() && feedback.size() == 1);
  const auto exported = root_ / "feedback.json";
  EXPECT_EQ(call("export_feedback_json", {{"token", bob}, {"workspaceId", w}, {"outputPath", exported.string()}}), 1);
  EXPECT_TRUE(std::filesystem::exists(exported));
  EXPECT_EQ(call("delete_dashboard_feedback",
                 {{"token", bob}, {"workspaceId", w}, {"feedbackId", feedback[0]["id"]}}),
            (Json{{"result", "ok"}, {"status", "success"}}));
  EXPECT_EQ(call("get_dashboard_feedback", {{"token", bob}, {"workspaceId", w}}), Json::array());
  EXPECT_EQ(call("remove_role_from_user", with(wr, {{"userId", b}})), kShortAnswer);
  EXPECT_TRUE(call("get_dashboard_feedback", {{"token", bob}, {"workspaceId", w}}).contains("rejected"));

  // Leaving, and being removed after joining again.
  EXPECT_EQ(call("leave_workspace", {{"token", bob}, {"workspaceId", w}}), (Json{{"result", "ok"}, {"status", "success"}}));
  EXPECT_EQ(workspace(resources(bob), "Team"), nullptr);
  join();
  EXPECT_EQ(call("remove_user_from_workspace", {{"token", ann}, {"workspaceId", w}, {"userId", b}}), kFullAnswer);
  EXPECT_EQ(workspace(resources(bob), "Team"), nullptr);

  run({{"rename_workspace", {{"token", ann}, {"workspaceId", w}, {"newName", "Crew"}}, kShortAnswer},
       {"delete_group", {{"token", ann}, {"workspaceId", w}, {"groupId", g}}, kFullAnswer},
       {"delete_role", {{"token", ann}, {"workspaceId", w}, {"roleId", r}}, kShortAnswer}});
  listing = resources(ann);
  ASSERT_NE(workspace(listing, "Crew"), nullptr);
  EXPECT_EQ(group(*workspace(listing, "Crew"), g), nullptr);
  for (const auto& x : workspace(listing, "Crew")->roles()) EXPECT_NE(x.id(), r);
  EXPECT_EQ(call("delete_workspace", {{"token", ann}, {"workspaceId", w}}), kFullAnswer);
  EXPECT_EQ(workspace(resources(ann), "Crew"), nullptr);
  // A blank name never reaches the dashboard.
  EXPECT_EQ(call("create_workspace", {{"token", ann}, {"name", " \t"}}),
            (Json{{"rejected", {{"error", "empty_workspace_name"}, {"message", "Workspace name cannot be empty"}}}}));
}

// Each kind of shared resource from adding to deleting, with what the server then holds: in the
// workspace's list, under its name in the listing's table, in the group's list.
TEST_F(LocalDashboardProgram, SharedResourcesFromAddingToDeleting) {
  const std::string ann = account("ann");
  ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", "Team"}}), kShortAnswer);
  auto listing = resources(ann);
  ASSERT_NE(workspace(listing, "Team"), nullptr);
  const std::string w = workspace(listing, "Team")->id();
  ASSERT_EQ(call("add_group", {{"token", ann}, {"name", "Devs"}, {"workspaceId", w}}), kShortAnswer);
  listing = resources(ann);
  const std::string g = group_named(*workspace(listing, "Team"), "Devs");
  ASSERT_FALSE(g.empty());

  using Reply = qel_dashboard::GetAvailableResourcesReply;
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  struct State {
    bool in_workspace;
    bool in_group;
    std::string name;  // empty when the listing's table lacks the id
  };
  auto name_in = [](const auto& table, const std::string& id) -> std::string {
    auto found = table.find(id);
    return found == table.end() ? "" : found->second.name();
  };
  auto extension = [](const std::string& name) {
    return Json{{"name", name},          {"extensionId", "team.ext"}, {"version", "1.0.0"},
                {"author", "ann"},       {"description", "d"},        {"packageUrl", "http://127.0.0.1:9/p"},
                {"payloadUrl", ""},      {"payloadSha256", ""},       {"manifestJson", "{}"},
                {"autoInstall", false}};
  };
  const Json entry = {
      {"normalHttp", {{"url", "http://127.0.0.1:9/m.gguf"}, {"outputFile", "m.gguf"}, {"autoDownload", false}}}};
  auto model = [&](const std::string& name) {
    return Json{{"downloadEntry", entry}, {"name", name}, {"modelType", {"chatLlm"}},
                {"extraConfig", {{"b", 1}, {"a", {nullptr}}}}, {"location", "local"}, {"safetyLevel", "high"}};
  };
  struct Resource {
    std::string kind;
    std::string id_key;
    std::string add;
    Json add_args;           // besides the token and the workspace
    std::string id_member;   // the answer's member holding the new id; empty: found by name
    Json update_args;        // besides the token, the workspace and the id
    bool links;
    std::function<State(const Reply&, const qel_dashboard::Workspace&, const qel_dashboard::Group&,
                        const std::string&)> state;
  };
  const std::vector<Resource> resources_table = {
      {"agent", "agentId", "add_agent",
       {{"name", "Helper"}, {"description", "d"}, {"instructions", "i"}, {"creativity", 7}, {"tools", Json::array()}}, "id",
       {{"name", "Helper 2"}, {"description", "d2"}, {"instructions", "i2"}, {"creativity", 255}, {"tools", Json::array()}},
       true,
       [&](const Reply& r, const qel_dashboard::Workspace& ws, const qel_dashboard::Group& gr, const std::string& id) {
         return State{holds(ws.agents(), id), holds(gr.agents(), id), name_in(r.agentidmapping(), id)};
       }},
      {"tool", "toolId", "add_tool",
       {{"name", "Search"}, {"description", "d"}, {"toolType", "builtin"}, {"configJson", "{\"k\":1}"}}, "",
       {{"name", "Search 2"}, {"description", "d2"}, {"toolType", "builtin"}, {"configJson", "{}"}}, true,
       [&](const Reply& r, const qel_dashboard::Workspace& ws, const qel_dashboard::Group& gr, const std::string& id) {
         return State{holds(ws.tools(), id), holds(gr.tools(), id), name_in(r.toolidmapping(), id)};
       }},
      {"extension", "dashboardExtensionId", "add_extension", {{"extension", extension("Ext")}}, "createdId",
       {{"extension", extension("Ext 2")}}, true,
       [&](const Reply& r, const qel_dashboard::Workspace& ws, const qel_dashboard::Group& gr, const std::string& id) {
         return State{holds(ws.extensions(), id), holds(gr.extensions(), id), name_in(r.extensionidmapping(), id)};
       }},
      {"model", "modelId", "add_model", with(model("Llama"), {{"groupIds", Json::array()}}), "modelId", model("Llama 2"), true,
       [&](const Reply& r, const qel_dashboard::Workspace& ws, const qel_dashboard::Group& gr, const std::string& id) {
         return State{holds(ws.models(), id), holds(gr.models(), id), name_in(r.modelidmapping(), id)};
       }},
      {"server", "serverId", "add_server",
       {{"name", "Box"}, {"address", "http://127.0.0.1:9"}, {"apiKey", "server-key-1"}}, "",
       {{"name", "Box 2"}, {"address", "http://127.0.0.1:10"}, {"apiKey", "server-key-2"}}, false,
       [&](const Reply& r, const qel_dashboard::Workspace& ws, const qel_dashboard::Group&, const std::string& id) {
         return State{holds(ws.servers(), id), false, name_in(r.serveridmapping(), id)};
       }},
  };
  const Json tw = {{"token", ann}, {"workspaceId", w}};
  for (const auto& res : resources_table) {
    SCOPED_TRACE(res.kind);
    auto state = [&](const std::string& id) {
      auto r = resources(ann);
      const auto* ws = workspace(r, "Team");
      const auto* gr = ws ? group(*ws, g) : nullptr;
      if (!gr) {
        ADD_FAILURE() << "the workspace or its group is gone";
        return State{};
      }
      return res.state(r, *ws, *gr, id);
    };
    Json added = call(res.add, with(tw, res.add_args));
    std::string id;
    if (res.id_member.empty()) {
      EXPECT_EQ(added, kShortAnswer);
      // The answer carries no id: the listing's table has it under the name.
      auto r = resources(ann);
      auto find = [&](const auto& table) {
        for (const auto& [key, entry] : table) {
          if (entry.name() == res.add_args["name"]) id = key;
        }
      };
      if (res.kind == "tool") find(r.toolidmapping());
      else find(r.serveridmapping());
      ASSERT_FALSE(id.empty());
    } else {
      ASSERT_TRUE(added.contains(res.id_member)) << added;
      id = added[res.id_member].get<std::string>();
      EXPECT_EQ(added, (Json{{res.id_member, id}, {"status", "ok"}}));
    }
    State s = state(id);
    EXPECT_TRUE(s.in_workspace);
    EXPECT_FALSE(s.in_group);
    auto name_of = [](const Json& args) {
      return (args.contains("extension") ? args["extension"]["name"] : args["name"]).get<std::string>();
    };
    EXPECT_EQ(s.name, name_of(res.add_args));

    const std::string update = "update_" + res.kind;
    const Json update_value = res.kind == "server" ? kFullAnswer : kShortAnswer;
    EXPECT_EQ(call(update, with(with(tw, {{res.id_key, id}}), res.update_args)), update_value);
    EXPECT_EQ(state(id).name, name_of(res.update_args));

    if (res.links) {
      const Json link_args = with(tw, {{"groupId", g}, {res.id_key, id}});
      EXPECT_EQ(call("link_" + res.kind, link_args), kFullAnswer);
      EXPECT_TRUE(state(id).in_group);
      EXPECT_EQ(call("unlink_" + res.kind, link_args), kFullAnswer);
      s = state(id);
      EXPECT_FALSE(s.in_group);
      EXPECT_TRUE(s.in_workspace);
    }
    EXPECT_EQ(call("delete_" + res.kind, with(tw, {{res.id_key, id}})), kFullAnswer);
    s = state(id);
    EXPECT_FALSE(s.in_workspace);
    EXPECT_EQ(s.name, "");
  }
  // A server's key reaches neither an answer nor the log.
  EXPECT_EQ(log().find("server-key"), std::string::npos);
}

// A request over gRPC's default 4 MiB receive limit reaches the local dashboard (its limit is the
// protocol's 64 MiB), and the dashboard's own refusal comes back to the command as it was sent.
TEST_F(LocalDashboardProgram, ALargeRequestGetsTheDashboardsOwnAnswer) {
  const std::string ann = account("ann");
  EXPECT_EQ(call("delete_role", {{"token", ann}, {"workspaceId", std::string(5 << 20, 'w')}, {"roleId", "x"}}),
            (Json{{"rejected",
                   {{"message", "Delete role error: code: 'Client specified an invalid argument', message: "
                                "\"workspace_id is longer than the limit of 65536 bytes\""},
                    {"status", "error"}}}}));
}

// A workspace's feedback that takes more than one reply (18 entries of 4 MB; a reply holds 16) is
// read page after page: get_dashboard_feedback answers every entry, newest first, and
// export_feedback_json writes them all.
TEST_F(LocalDashboardProgram, FeedbackOfMoreThanOneReplyIsAnsweredWhole) {
  const std::string ann = account("ann");
  ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", "Team"}}), kShortAnswer);
  const std::string w = workspace(resources(ann), "Team")->id();
  constexpr int kEntries = 18;
  for (int i = 1; i <= kEntries; ++i) {
    const Json entry = {{"rating", 1},
                        {"answerOk", "yes"},
                        {"timestamp", 1700000000 + i},
                        {"thread", {{{"role", "user"}, {"message", std::string(4'000'000, static_cast<char>('a' + i))}}}},
                        {"workspaceId", w}};
    ASSERT_EQ(call("create_feedback_entry", {{"entry", entry}, {"token", ann}, {"workspaceId", w}, {"groupId", nullptr}}),
              "feedback_created")
        << i;
  }
  const Json feedback = call("get_dashboard_feedback", {{"token", ann}, {"workspaceId", w}});
  ASSERT_TRUE(feedback.is_array()) << feedback.dump().substr(0, 300);
  ASSERT_EQ(feedback.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) {
    const int made = kEntries - i;
    EXPECT_EQ(feedback[i]["timestamp"], 1700000000 + made) << i;
    EXPECT_EQ(feedback[i]["username"], "ann") << i;
    const Json content = Json::parse(feedback[i]["feedbackContent"].get<std::string>());
    EXPECT_EQ(content["thread"][0]["message"], std::string(4'000'000, static_cast<char>('a' + made))) << i;
  }
  const auto exported = root_ / "feedback.json";
  EXPECT_EQ(call("export_feedback_json", {{"token", ann}, {"workspaceId", w}, {"outputPath", exported.string()}}),
            kEntries);
}

// Damaged records of the dashboard's database (written past the server into its real database):
// a group that no longer decodes leaves the administrator's listing and the checked writes of the
// administrator's other workspace working, and fails the calls that name it; feedback whose
// author is a text that names no user (or is empty) is listed as it is, as written by "Unknown".
TEST_F(LocalDashboardProgram, ADamagedRecordFailsOnlyTheAnswerThatNamesIt) {
  const std::string ann = account("ann");
  ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", "Healthy"}}), kShortAnswer);
  ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", "Other"}}), kShortAnswer);
  auto listing = resources(ann);
  const std::string healthy = workspace(listing, "Healthy")->id(), other = workspace(listing, "Other")->id();
  ASSERT_EQ(call("add_group", {{"token", ann}, {"name", "Broken"}, {"workspaceId", other}}), kShortAnswer);
  ASSERT_EQ(call("add_group", {{"token", ann}, {"name", "Kept"}, {"workspaceId", other}}), kShortAnswer);
  listing = resources(ann);
  const std::string broken = group_named(*workspace(listing, "Other"), "Broken");
  ASSERT_FALSE(broken.empty());
  auto db = dashboard_server::database::get_database();
  ASSERT_TRUE(db.ok());
  auto damaged = db->query("UPDATE group SET name = 42 WHERE name = 'Broken' RETURN NONE");
  ASSERT_TRUE(damaged.ok() && (*damaged)[0].ok());

  Json resources_answer = call("get_available_resources", {{"token", ann}});
  ASSERT_TRUE(resources_answer.contains("workspaces")) << resources_answer.dump().substr(0, 300);
  std::vector<std::string> groups;
  for (const auto& ws : resources_answer["workspaces"]) {
    for (const auto& g : ws["groups"]) groups.push_back(g["name"].get<std::string>());
  }
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"General", "General", "Kept"}));
  EXPECT_EQ(call("add_group", {{"token", ann}, {"name", "New"}, {"workspaceId", healthy}}), kShortAnswer);
  EXPECT_TRUE(call("rename_group", {{"token", ann}, {"workspaceId", other}, {"groupId", broken}, {"newName", "Fixed"}})
                  .contains("rejected"));

  // Feedback rows with author texts that are no record ids, beside one that names its author.
  ASSERT_EQ(write_feedback(ann, "ann", healthy).size(), 1u);
  for (const char* author : {"garbage", ""}) {
    auto made = db->query("CREATE feedback_entry CONTENT {user_id: $author, workspace_id: $workspace, "
                          "feedback_content: 'x', timestamp: 5} RETURN NONE",
                          {{"author", docdb::Value(std::string(author))}, {"workspace", docdb::Value(healthy)}});
    ASSERT_TRUE(made.ok() && (*made)[0].ok());
  }
  const Json feedback = call("get_dashboard_feedback", {{"token", ann}, {"workspaceId", healthy}});
  ASSERT_TRUE(feedback.is_array()) << feedback;
  ASSERT_EQ(feedback.size(), 3u) << feedback;
  EXPECT_EQ(feedback[0]["username"], "ann");
  std::vector<std::pair<std::string, std::string>> authors;
  for (size_t i = 1; i < feedback.size(); ++i) {
    authors.emplace_back(feedback[i]["userId"].get<std::string>(), feedback[i]["username"].get<std::string>());
  }
  std::sort(authors.begin(), authors.end());
  EXPECT_EQ(authors, (std::vector<std::pair<std::string, std::string>>{{"", "Unknown"}, {"garbage", "Unknown"}}));
}

}  // namespace
}  // namespace qel::app
