// The program's own dashboard, started and seeded at launch on a fresh application-data folder:
// the stored login signs in, the default workspace has its active local endpoint, workspace files
// go through their whole life with the bytes read back through their download links, and a restart
// on the same folder signs in again without a second workspace.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

#include "qel_dashboard/codec.h"
#include "qel_dashboard/schema.h"
#include "common/encoding.h"
#include "testing/raw_grpc_dashboard.h"
#include "qel_dashboard_server/tests/front_attack_cases.h"
#include "testing/raw_h2_requests.h"
#include "src/tests/dashboard_account_fixture.h"

namespace qel::app {
namespace {

using testing::kFullAnswer;
using testing::kShortAnswer;

class SeededDashboardProgram : public testing::DashboardAccountFixture {
 protected:
  // The ids of the workspaces named "Workspace" that the synced state shows.
  std::vector<std::string> default_workspaces(const std::string& token) {
    auto ids = ids_named(token, "Workspace");
    EXPECT_FALSE(ids.empty()) << log();
    return ids;
  }
  // The ids of the invitations into `ws` that the holder of `token` sees.
  std::vector<std::string> invitations(const std::string& token, const std::string& ws) {
    std::vector<std::string> ids;
    for (const auto& j : synced_objects(token, [&](const Json& j) {
           return j.contains("isMine") && j.value("workspaceId", "") == ws;
         })) {
      ids.push_back(j["id"].get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }
  std::string fetch(const std::string& url) {
    const size_t path_at = url.find('/', url.find("//") + 2);
    httplib::Client http(url.substr(0, path_at));
    auto got = http.Get(url.substr(path_at));
    EXPECT_TRUE(got && got->status == 200) << url;
    return got ? got->body : "";
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = root_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  Json entry_at(const std::string& token, const std::string& ws, const std::string& path) {
    Json listed = call("list_workspace_files", {{"token", token}, {"workspaceId", ws}, {"recursive", true}});
    for (const auto& f : listed.value("files", Json::array())) {
      if (f.value("path", "") == path) return f;
    }
    return nullptr;
  }
};

// The start signs in to its own dashboard, which looks for old unactivated accounts each time: with
// none to remove it says nothing of them.
TEST_F(SeededDashboardProgram, TheStartNamesNoOldAccountsWhenThereAreNone) {
  start({{"QEL_LOG", "qel_dashboard_server_lib=info"}});
  ASSERT_FALSE(sign_in().empty()) << log();
  const std::string text = program_->log_text();
  EXPECT_EQ(text.find("old users!"), std::string::npos) << text;
}

// The login stored for the local dashboard renews its token at the address it is stored under.
TEST_F(SeededDashboardProgram, TheStoredLocalLoginRenewsItsToken) {
  start();
  const Json password = call("get_password", {{"url", "local-dashboard://default"}});
  ASSERT_TRUE(password.is_string()) << password << log();
  const Json renewed = call("jwt_check", {{"username", "user"},
                                          {"password", password},
                                          {"dashboardUrl", "local-dashboard://default"},
                                          {"token", "expired"}});
  ASSERT_TRUE(renewed.is_string()) << renewed;
  EXPECT_EQ(call("init_client", {{"dashboardUrl", "local-dashboard://default"}}), (Json{{"success", "all"}}));
  EXPECT_TRUE(call("get_user_info", {{"token", renewed}}).contains("id"));
}

// Requests with malformed frames sent from outside to the program's own dashboard, under the
// signed-in token: each is refused with its status and runs nothing (a body whose second message is
// cut short once created the workspace its first message asks for), while a well-formed one creates
// its workspace.
TEST_F(SeededDashboardProgram, RequestsWithMalformedFramesRunNothing) {
  start({{"QEL_LOG", "ponterra_lib=debug"}});
  const std::string token = sign_in();
  ASSERT_FALSE(token.empty()) << log();
  const int port = dashboard_port();
  ASSERT_NE(port, 0);

  const auto frame = [](const std::string& message, uint8_t flag = 0) { return qel::testing::grpc_frame(message, flag); };
  const auto add = [](const std::string& name) {
    qel_dashboard::AddWorkspaceObj obj;
    obj.set_name(name);
    return qel_dashboard::encode(obj);
  };
  struct Case {
    std::string name;
    std::vector<std::string> data;
    std::string message;
  };
  const std::string invalid_flag = " (valid flags are 0 and 1), while sending request";
  const std::vector<Case> cases = {
      {"raw-flag-2", {frame(add("raw-flag-2"), 2)}, "protocol error: received message with invalid compression flag: 2" + invalid_flag},
      {"raw-cut", {frame(add("raw-cut")), frame("ab").substr(0, 6)}, "Unexpected EOF decoding stream."},
      {"raw-second-flag", {frame(add("raw-second-flag")), frame(add("x"), 255)},
       "protocol error: received message with invalid compression flag: 255" + invalid_flag},
      {"raw-whole", {frame(add("raw-whole"))}, ""},
  };
  Json requests = Json::array();
  for (const auto& c : cases) {
    Json data = Json::array();
    for (const auto& d : c.data) data.push_back(encoding::hex_encode(d));
    requests.push_back({{"name", c.name},
                        {"path", "/qel_dashboard.Dashboard/AddWorkspace"},
                        {"headers", {{"authorization", token}}},
                        {"data", data},
                        {"end", "stream"},
                        {"wait", 10}});
  }
  const auto answer = qel::testing::run_raw_h2_peer(QEL_RAW_H2_PEER_SCRIPT, port, requests);
  const Json& results = answer.results;
  ASSERT_TRUE(results.is_object()) << answer.output;
  const auto header = [](const Json& r, const std::string& name) {
    return qel::testing::raw_h2_header(r, name).value_or("");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json& r = results[c.name];
    EXPECT_TRUE(r["ended"].get<bool>());
    EXPECT_EQ(header(r, "grpc-status"), c.message.empty() ? "0" : "13");
    EXPECT_EQ(header(r, "grpc-message"), c.message);
    EXPECT_EQ(ids_named(token, c.name).size(), c.message.empty() ? 1u : 0u);
  }
}

// The table of hostile HTTP/2 clients against the program's own local dashboard, each request under
// the signed-in token: every case is answered as the front must, no request whose body never ended
// (or that followed a stream id out of order) creates its workspace, and an Echo on a connection of
// its own is answered after each.
TEST_F(SeededDashboardProgram, HostileConnectionsGetTheirAnswersAndRunNothing) {
  start({{"QEL_LOG", "ponterra_lib=debug"}});  // the log names the dashboard's port
  const std::string token = sign_in();
  ASSERT_FALSE(token.empty()) << log();
  const int port = dashboard_port();
  ASSERT_NE(port, 0);
  namespace attacks = qel::dashboard_server::attacks;
  attacks::Target target;
  target.dashboard = true;
  target.port = port;
  target.headers = {{"authorization", token}};
  target.wait = std::chrono::seconds(15);  // past the program's 10 s for a preface
  target.pid = program_->pid();
  target.ran_count = [&](const std::string& method) -> std::optional<size_t> {
    if (method != "AddWorkspace") return std::nullopt;
    return ids_named(token, "never ended").size() + ids_named(token, "after an even stream").size();
  };
  for (const auto& c : attacks::attack_cases()) {
    SCOPED_TRACE(c.name);
    c.attack(target);
    // A well-formed Echo on a connection of its own.
    auto after = target.open();
    ASSERT_TRUE(after);
    const std::string said = std::string("after ") + c.name;
    after->send(target.request(1, attacks::kEcho, false) +
                attacks::h2::data(1, attacks::h2::grpc_message(attacks::echo_request(said)), true));
    const auto& answer = after->read(target.wait, attacks::stream_done(1));
    ASSERT_TRUE(answer.streams.count(1));
    EXPECT_EQ(answer.streams.at(1).header("grpc-status"), "0");
    EXPECT_EQ(attacks::echoed(answer.streams.at(1)), said);
    if (c.afterwards) c.afterwards(target);
  }
}

// The waiting and the seeding log their two lines under the library's root target, so a filter
// for that target alone shows them.
TEST_F(SeededDashboardProgram, TheSeedingLogsUnderTheLibrarysRootTarget) {
  start({{"QEL_LOG", "ponterra_lib=debug"}});
  ASSERT_FALSE(sign_in().empty()) << log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  const std::string text = program_->log_text();
  const size_t waiting = text.find(" DEBUG ponterra_lib: Waiting for local dashboard...\n");
  const size_t seeding = text.find(" DEBUG ponterra_lib: Local dashboard available, seeding (if needed)\n");
  EXPECT_NE(waiting, std::string::npos) << text;
  EXPECT_NE(seeding, std::string::npos) << text;
  EXPECT_LT(waiting, seeding);
}

TEST_F(SeededDashboardProgram, TheLocalDashboardIsSeededAndServesWorkspaceFiles) {
  start();
  const std::string token = sign_in();
  ASSERT_FALSE(token.empty()) << log();
  const auto workspaces = default_workspaces(token);
  ASSERT_EQ(workspaces.size(), 1u);
  const std::string ws = workspaces[0];
  Json endpoints = call("list_artifact_endpoints", {{"token", token}, {"workspaceId", ws}});
  ASSERT_TRUE(endpoints.contains("endpoints")) << endpoints;
  ASSERT_EQ(endpoints["endpoints"].size(), 1u) << endpoints;
  EXPECT_EQ(endpoints["endpoints"][0]["provider"], "local");
  EXPECT_EQ(endpoints["endpoints"][0]["isActive"], true) << endpoints;

  Json folder = call("create_workspace_folder", {{"token", token}, {"workspaceId", ws}, {"name", "docs"}});
  ASSERT_TRUE(folder.contains("createdId")) << folder;
  const std::string docs = folder["createdId"];
  const std::string first(70'000, 'a');
  Json uploaded = call("upload_workspace_file_from_path", {{"filePath", write("notes.txt", first)},
                                                           {"filename", "notes.txt"},
                                                           {"workspaceId", ws},
                                                           {"token", token},
                                                           {"eventTag", "up1"}});
  EXPECT_FALSE(uploaded.contains("rejected")) << uploaded;
  const auto progress = program_->events("onUploadProgress_up1");
  ASSERT_FALSE(progress.empty());
  Json file = entry_at(token, ws, "/notes.txt");
  ASSERT_TRUE(file.is_object()) << log();
  const std::string file_id = file["id"];
  auto link = [&] {
    Json l = call("create_workspace_file_download_link", {{"token", token}, {"workspaceId", ws}, {"fileId", file_id}});
    EXPECT_TRUE(l.contains("downloadUrl")) << l;
    return l.value("downloadUrl", "");
  };
  EXPECT_EQ(fetch(link()), first);

  const std::string second = "second content";
  Json replaced = call("replace_workspace_file_from_path", {{"filePath", write("v2.txt", second)},
                                                            {"filename", "v2.txt"},
                                                            {"workspaceId", ws},
                                                            {"fileId", file_id},
                                                            {"token", token},
                                                            {"eventTag", "up2"}});
  EXPECT_FALSE(replaced.contains("rejected")) << replaced;
  EXPECT_FALSE(program_->events("onUploadProgress_up2").empty());
  EXPECT_EQ(fetch(link()), second);

  Json moved = call("move_workspace_file",
                    {{"token", token}, {"workspaceId", ws}, {"fileId", file_id}, {"newParentId", docs}});
  EXPECT_FALSE(moved.contains("rejected")) << moved;
  EXPECT_TRUE(entry_at(token, ws, "/docs/notes.txt").is_object());
  EXPECT_EQ(fetch(link()), second);

  Json deleted = call("delete_workspace_file", {{"token", token}, {"workspaceId", ws}, {"fileId", file_id}});
  EXPECT_FALSE(deleted.contains("rejected")) << deleted;
  EXPECT_TRUE(entry_at(token, ws, "/docs/notes.txt").is_null());

  // A table of further member and administration commands against the seeded dashboard.
  Json artifact = call("upload_file_from_path", {{"filePath", write("m.bin", "model bytes")},
                                                 {"filename", "m.bin"},
                                                 {"workspaceId", ws},
                                                 {"token", token},
                                                 {"eventTag", "art"}});
  EXPECT_FALSE(artifact.contains("rejected")) << artifact;
  EXPECT_FALSE(program_->events("onUploadProgress_art").empty());
  Json artifacts = call("list_artifacts", {{"token", token}, {"workspaceId", ws}});
  std::string artifact_id;
  for (const auto& a : artifacts.value("artifacts", Json::array())) {
    if (a.value("filename", "") == "m.bin") artifact_id = a.value("id", "");
  }
  ASSERT_FALSE(artifact_id.empty()) << artifacts;
  Json artifact_link = call("create_artifact_download_link", {{"token", token}, {"artifactId", artifact_id}});
  EXPECT_EQ(fetch(artifact_link.value("downloadUrl", "")), "model bytes") << artifact_link;
  // A second account joins through an invitation; invitations rejected and withdrawn on the way.
  const std::string ann = account("ann");
  ASSERT_FALSE(ann.empty());
  auto invite = [&](Json who) {
    who["workspaceId"] = ws;
    return call("invite_user", {{"token", token}, {"inviteObj", who}});
  };
  EXPECT_EQ(invite({{"username", "ann"}}), (Json{{"result", "ok"}, {"status", "ok"}}));
  auto seen = invitations(ann, ws);
  ASSERT_EQ(seen.size(), 1u) << call("get_and_sync_dashboard", {{"token", ann}}).dump();
  EXPECT_EQ(call("reject_invite", {{"token", ann}, {"inviteId", seen[0]}}),
            (Json{{"result", "invite_rejected"}, {"status", "ok"}}));
  EXPECT_TRUE(invitations(ann, ws).empty());
  EXPECT_EQ(invite({{"email", "carl@example.org"}}), (Json{{"result", "invite_sent"}, {"status", "ok"}}));
  auto sent = invitations(token, ws);
  ASSERT_EQ(sent.size(), 1u) << call("get_and_sync_dashboard", {{"token", token}}).dump();
  EXPECT_EQ(call("delete_invite", {{"token", token}, {"inviteId", sent[0]}}),
            (Json{{"message", "ok"}, {"result", "invite_deleted"}, {"status", "ok"}}));
  EXPECT_TRUE(invitations(token, ws).empty());
  EXPECT_EQ(invite({{"username", "ann"}}), (Json{{"result", "ok"}, {"status", "ok"}}));
  seen = invitations(ann, ws);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(call("accept_invite", {{"token", ann}, {"inviteId", seen[0]}}),
            (Json{{"result", "invite_accepted"}, {"status", "ok"}}));
  EXPECT_EQ(default_workspaces(ann), workspaces);
  // The member's id as the workspace's member table holds it.
  const auto members = synced_objects(token, [](const Json& j) { return j.value("username", "") == "ann"; });
  ASSERT_FALSE(members.empty());
  const std::string ann_id = members[0]["id"];

  // A role gives the member the feedback permission; feedback written, read and exported.
  Json role = call("add_role", {{"token", token}, {"workspaceId", ws}, {"name", "Readers"}, {"permissions", {"view_feedback"}}});
  ASSERT_TRUE(role.contains("createdId")) << role;
  const Json wr = {{"token", token}, {"workspaceId", ws}, {"roleId", role["createdId"]}, {"userId", ann_id}};
  EXPECT_EQ(role, (Json{{"createdId", wr["roleId"]}, {"message", "success"}, {"result", "ok"}, {"status", "ok"}}));
  run({{"assign_role_to_user", wr, kShortAnswer}});
  Json feedback = write_feedback(ann, "ann", ws);
  ASSERT_TRUE(feedback.is_array() && feedback.size() == 1);
  const auto exported = root_ / "feedback.json";
  EXPECT_EQ(call("export_feedback_json", {{"token", ann}, {"workspaceId", ws}, {"outputPath", exported.string()}}), 1);
  std::ifstream export_file(exported);
  ASSERT_TRUE(export_file.good());
  const Json export_json = Json::parse(export_file, nullptr, false);
  EXPECT_TRUE(export_json.dump().find("1700000000") != std::string::npos) << export_json;
  run({{"remove_role_from_user", wr, kShortAnswer}});
  EXPECT_TRUE(call("get_dashboard_feedback", {{"token", ann}, {"workspaceId", ws}}).contains("rejected"));

  // Shared resources: a group, an agent linked to it and deleted, a tool.
  run({{"add_group", {{"token", token}, {"name", "Devs"}, {"workspaceId", ws}}, kShortAnswer}});
  const auto groups = ids_named(token, "Devs");
  ASSERT_EQ(groups.size(), 1u);
  const Json tw = {{"token", token}, {"workspaceId", ws}};
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  Json agent = call("add_agent", with(tw, {{"name", "Helper"},
                                           {"description", "d"},
                                           {"instructions", "i"},
                                           {"creativity", 7},
                                           {"tools", Json::array()}}));
  ASSERT_TRUE(agent.contains("id")) << agent;
  EXPECT_EQ(agent, (Json{{"id", agent["id"]}, {"status", "ok"}}));
  run({{"link_agent", with(tw, {{"groupId", groups[0]}, {"agentId", agent["id"]}}), kFullAnswer},
       {"delete_agent", with(tw, {{"agentId", agent["id"]}}), kFullAnswer},
       {"add_tool",
        with(tw, {{"name", "Search"}, {"description", "d"}, {"toolType", "builtin"}, {"configJson", "{}"}}),
        kShortAnswer},
       {"delete_artifact", with(tw, {{"artifactId", artifact_id}}), kFullAnswer}});
  EXPECT_TRUE(ids_named(token, "Helper").empty());
  EXPECT_EQ(ids_named(token, "Search").size(), 1u);

  // A second, inactive endpoint: made, changed and deleted; the local one stays the active one.
  const Json s3 = {{"workspaceId", ws}, {"provider", "s3"},  {"name", "Bucket"},     {"region", "r"},
                   {"bucket", "b"},     {"publicBaseUrl", "http://127.0.0.1:9/b"}, {"pathStyle", true}, {"keyPrefix", ""},
                   {"endpoint", "http://127.0.0.1:9"}, {"accessKeyId", "key-id"}, {"secretAccessKey", "SECRET-KEY"}};
  Json made = call("create_artifact_endpoint", {{"token", token}, {"payload", with(s3, {{"setActive", false}})}});
  ASSERT_TRUE(made.contains("createdId")) << made;
  EXPECT_EQ(made, (Json{{"createdId", made["createdId"]}, {"status", "ok"}}));
  const Json changed = with(s3, {{"endpointId", made["createdId"]}, {"name", "Bucket 2"},
                                 {"clearAccessKeyId", false}, {"clearSecretAccessKey", false}});
  run({{"update_artifact_endpoint", {{"token", token}, {"payload", changed}}, kShortAnswer}});
  endpoints = call("list_artifact_endpoints", tw);
  ASSERT_EQ(endpoints.value("endpoints", Json::array()).size(), 2u) << endpoints;
  for (const auto& e : endpoints["endpoints"]) {
    EXPECT_EQ(e["isActive"], e["provider"] == "local") << e;
    if (e["provider"] == "s3") {
      EXPECT_EQ(e["name"], "Bucket 2");
    }
  }
  run({{"delete_artifact_endpoint", with(tw, {{"endpointId", made["createdId"]}}), kShortAnswer}});
  EXPECT_EQ(call("list_artifact_endpoints", tw)["endpoints"].size(), 1u);

  // The member leaves, and the account goes.
  EXPECT_EQ(call("leave_workspace", {{"token", ann}, {"workspaceId", ws}}),
            (Json{{"result", "ok"}, {"status", "success"}}));
  EXPECT_TRUE(ids_named(ann, "Workspace").empty());
  EXPECT_EQ(call("delete_user", {{"token", ann}}), (Json{{"status", "user_deleted"}}));
  EXPECT_TRUE(login("ann", "first-pw").contains("rejected"));
  EXPECT_EQ(log().find("SECRET-KEY"), std::string::npos);

  // The synced state is the last sync's: the administrator syncs again before the cross listing.
  EXPECT_EQ(default_workspaces(token), workspaces);

  Json cross = call("get_cross_dashboard_workspaces");
  bool listed = false;
  for (const auto& w : cross) listed |= w.value("username", "") == "user" && w.value("workspaceId", "") == ws;
  EXPECT_TRUE(listed) << cross;

  // A restart on the same folder: the same login, the same single workspace.
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  start();
  const std::string again = sign_in();
  ASSERT_FALSE(again.empty()) << log();
  EXPECT_EQ(default_workspaces(again), workspaces);
}

// What a user changes inside the local dashboard never stops a later start: each change is made
// on a fresh folder, then the program starts twice more on it. The seeding takes only a workspace
// the account administers, by the name rule's letter case; another one that it cannot make is
// logged.
// The upload limit set for the program's own dashboard: a larger file is refused at its start
// with the limit named, and nothing of it is listed; a file of the limit's size goes through.
TEST_F(SeededDashboardProgram, TheLocalDashboardRefusesAnUploadOverItsLimit) {
  start({{"QEL_LOCAL_DASHBOARD_MAX_UPLOAD_BYTES", "10"}});
  const std::string token = sign_in();
  ASSERT_FALSE(token.empty()) << log();
  const auto workspaces = default_workspaces(token);
  ASSERT_EQ(workspaces.size(), 1u);
  const std::string ws = workspaces[0];
  auto upload = [&](const std::string& name, const std::string& bytes) {
    return call("upload_workspace_file_from_path", {{"filePath", write(name, bytes)},
                                                    {"filename", name},
                                                    {"workspaceId", ws},
                                                    {"token", token},
                                                    {"eventTag", "up"}});
  };
  Json refused = upload("big.txt", std::string(11, 'x'));
  EXPECT_NE(refused.dump().find("File of 11 bytes is larger than the upload limit of 10 bytes"), std::string::npos)
      << refused;
  EXPECT_TRUE(entry_at(token, ws, "/big.txt").is_null());
  Json taken = upload("fits.txt", std::string(10, 'y'));
  EXPECT_FALSE(taken.contains("rejected")) << taken;
  EXPECT_TRUE(entry_at(token, ws, "/fits.txt").is_object()) << log();
}

// Uploads cut off by a kill -9 of the program leave their upload files and records behind; the
// next start clears them before it serves: no upload file, no unfinished artifact, no workspace
// file without content. Names longer than one file name of the disk go through whole.
TEST_F(SeededDashboardProgram, UploadsCutOffByAKillAreClearedAtTheNextStartAndLongNamesGoThrough) {
  start();
  std::string token = sign_in();
  ASSERT_FALSE(token.empty()) << log();
  std::string ws = default_workspaces(token).at(0);
  std::string bytes(48 * 1024 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
  const std::string big = write("big.bin", bytes);
  bytes.clear();
  program_->send("upload_workspace_file_from_path",
                 {{"filePath", big}, {"filename", "big.bin"}, {"workspaceId", ws}, {"token", token}, {"eventTag", "wf"}});
  program_->send("upload_file_from_path",
                 {{"filePath", big}, {"filename", "big.bin"}, {"workspaceId", ws}, {"token", token}, {"eventTag", "art"}});
  // Killed once each has stored its first chunk of six.
  ASSERT_GE(program_->wait_for_events("onUploadProgress_wf", 1).size(), 1u) << log();
  ASSERT_GE(program_->wait_for_events("onUploadProgress_art", 1).size(), 1u) << log();
  program_->kill(SIGKILL);
  const auto uploads = root_ / "data" / "dashboard_artifacts" / ".uploads";
  auto upload_files = [&] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(uploads, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  };
  const size_t cut_off = upload_files();
  ASSERT_GE(cut_off, 1u) << "a cut-off upload left its file";

  start({{"QEL_LOG", "qel_dashboard_server_lib=warn"}});
  token = sign_in();
  ASSERT_FALSE(token.empty()) << log();
  EXPECT_EQ(upload_files(), 0u);
  Json artifacts = call("list_artifacts", {{"token", token}, {"workspaceId", ws}});
  ASSERT_TRUE(artifacts.contains("artifacts")) << artifacts;
  for (const auto& a : artifacts["artifacts"]) EXPECT_EQ(a["isComplete"], true) << a;
  EXPECT_LE(artifacts["artifacts"].size(), 2u - cut_off);
  std::filesystem::remove(big);
  // The workspace file is there with its content, or not at all.
  Json file = entry_at(token, ws, "/big.bin");
  if (!file.is_null()) {
    EXPECT_EQ(file["fileSize"], 48 * 1024 * 1024) << file;
  }
  const std::string cleared = "Cleared " + std::to_string(cut_off) + " unfinished uploads";
  EXPECT_NE(program_->log_text().find(cleared), std::string::npos) << program_->log_text();

  // 300 and 1,024 bytes, with bytes and empty: each stored, listed by its whole name, read back.
  for (const size_t length : {size_t{300}, size_t{1024}}) {
    for (const std::string& content : {std::string("long name content"), std::string()}) {
      const std::string name = std::string(length - 4, 'L') + ".txt";
      SCOPED_TRACE(std::to_string(length) + (content.empty() ? " empty" : ""));
      const std::string path = "/" + name;
      Json uploaded = call("upload_workspace_file_from_path", {{"filePath", write("long.txt", content)},
                                                               {"filename", name},
                                                               {"workspaceId", ws},
                                                               {"token", token},
                                                               {"eventTag", "long"}});
      ASSERT_FALSE(uploaded.contains("rejected")) << uploaded;
      Json file = entry_at(token, ws, path);
      ASSERT_TRUE(file.is_object()) << log();
      EXPECT_EQ(file["name"], name);
      Json l = call("create_workspace_file_download_link", {{"token", token}, {"workspaceId", ws}, {"fileId", file["id"]}});
      EXPECT_EQ(fetch(l.value("downloadUrl", "")), content) << l;
      Json deleted = call("delete_workspace_file", {{"token", token}, {"workspaceId", ws}, {"fileId", file["id"]}});
      EXPECT_FALSE(deleted.contains("rejected")) << deleted;
    }
  }
  EXPECT_TRUE(!std::filesystem::exists(uploads) || std::filesystem::is_empty(uploads));
}

// The removal of all data takes the program's own dashboard with it: the accounts, workspaces and
// folders made before it are gone (from every file of its store too), the dashboard is seeded again
// with its stored login, and what is made after it is there at the next start.
TEST_F(SeededDashboardProgram, ARemovalOfAllDataSetsTheLocalDashboardUpAfresh) {
  start();
  const std::string before = sign_in();
  ASSERT_FALSE(before.empty()) << log();
  const auto first = default_workspaces(before);
  ASSERT_EQ(first.size(), 1u);
  const std::string old_name = "made-before-the-removal-5e1c";
  ASSERT_TRUE(call("create_workspace_folder", {{"token", before}, {"workspaceId", first[0]}, {"name", old_name}})
                  .contains("createdId"));
  const std::string ann = account("ann");
  ASSERT_FALSE(ann.empty());

  ASSERT_EQ(call("delete_all_data"), (Json{{"status", "success"}})) << log();
  const std::string after = sign_in();
  ASSERT_FALSE(after.empty()) << log();
  const auto fresh = default_workspaces(after);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0], first[0]);
  EXPECT_TRUE(entry_at(after, fresh[0], "/" + old_name).is_null());
  EXPECT_FALSE(login("ann", "first-pw").is_string());
  std::string stored;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root_ / "data" / "backend" / "main_db_local_dashboard")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    stored.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(stored.find(old_name), std::string::npos);
  const std::string new_name = "made-after-the-removal";
  ASSERT_TRUE(call("create_workspace_folder", {{"token", after}, {"workspaceId", fresh[0]}, {"name", new_name}})
                  .contains("createdId"));
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  start();
  const std::string again = sign_in();
  ASSERT_FALSE(again.empty()) << log();
  EXPECT_EQ(default_workspaces(again), fresh);
  EXPECT_TRUE(entry_at(again, fresh[0], "/" + new_name).is_object());
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

TEST_F(SeededDashboardProgram, ChangesMadeInTheDashboardNeverStopALaterStart) {
  const Json s3 = {{"provider", "s3"}, {"name", "Bucket"}, {"region", "r"}, {"bucket", "b"},
                   {"publicBaseUrl", "http://127.0.0.1:9/b"}, {"pathStyle", true}, {"keyPrefix", ""},
                   {"endpoint", "http://127.0.0.1:9"}, {"accessKeyId", "k"}, {"secretAccessKey", "s"}};
  auto endpoints_of = [&](const std::string& token, const std::string& ws) {
    return call("list_artifact_endpoints", {{"token", token}, {"workspaceId", ws}}).value("endpoints", Json::array());
  };
  auto only_local_active = [&](const std::string& token, const std::string& ws) {
    const Json e = endpoints_of(token, ws);
    return e.size() == 1 && e[0]["provider"] == "local" && e[0]["isActive"] == true;
  };
  struct Case {
    std::string what;
    // The change, made by the local account (`token`) in its seeded workspace `ws`; what each
    // later start is checked against gets the state the change left.
    std::function<void(const std::string& token, const std::string& ws)> change;
    std::function<void(const std::string& token, const std::string& ws)> check;
  };
  std::string ann, foreign, replaced;
  const std::vector<Case> cases = {
      {"renamed in another letter case",
       [&](const std::string& t, const std::string& ws) {
         run({{"rename_workspace", {{"token", t}, {"workspaceId", ws}, {"newName", "workspace"}}, kShortAnswer}});
       },
       [&](const std::string& t, const std::string& ws) {
         EXPECT_EQ(ids_named(t, "workspace"), std::vector<std::string>{ws});
         EXPECT_TRUE(ids_named(t, "Workspace").empty());
         EXPECT_TRUE(only_local_active(t, ws)) << endpoints_of(t, ws);
       }},
      {"another account's \"Workspace\" joined, the own one renamed",
       [&](const std::string& t, const std::string& ws) {
         ann = account("ann");
         ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", "Workspace"}}), kShortAnswer);
         const auto anns = ids_named(ann, "Workspace");
         ASSERT_EQ(anns.size(), 1u);
         foreign = anns[0];
         const Json invite = {{"username", "user"}, {"workspaceId", foreign}};
         ASSERT_EQ(call("invite_user", {{"token", ann}, {"inviteObj", invite}}), (Json{{"result", "ok"}, {"status", "ok"}}));
         const auto seen = invitations(t, foreign);
         ASSERT_EQ(seen.size(), 1u);
         ASSERT_EQ(call("accept_invite", {{"token", t}, {"inviteId", seen[0]}}),
                   (Json{{"result", "invite_accepted"}, {"status", "ok"}}));
         run({{"rename_workspace", {{"token", t}, {"workspaceId", ws}, {"newName", "Mine"}}, kShortAnswer}});
       },
       [&](const std::string& t, const std::string& ws) {
         EXPECT_EQ(ids_named(t, "Mine"), std::vector<std::string>{ws});
         EXPECT_EQ(ids_named(t, "Workspace"), std::vector<std::string>{foreign});
         EXPECT_TRUE(only_local_active(t, ws)) << endpoints_of(t, ws);
         const Json again = login("ann", "first-pw");
         ASSERT_TRUE(again.is_string()) << again;
         EXPECT_TRUE(endpoints_of(again.get<std::string>(), foreign).empty());
         const std::string logged = program_->log_text() + log();
         EXPECT_NE(logged.find("The local dashboard's default workspace could not be set up (status 6: Workspace name "
                               "'Workspace' already exists); starting without it"),
                   std::string::npos)
             << logged;
       }},
      {"deleted",
       [&](const std::string& t, const std::string& ws) {
         EXPECT_EQ(call("delete_workspace", {{"token", t}, {"workspaceId", ws}}), kFullAnswer);
         replaced.clear();
       },
       [&](const std::string& t, const std::string& ws) {
         const auto now = ids_named(t, "Workspace");
         ASSERT_EQ(now.size(), 1u);
         EXPECT_NE(now[0], ws);
         if (replaced.empty()) replaced = now[0];
         EXPECT_EQ(now[0], replaced);  // made once, found at the next start
         EXPECT_TRUE(only_local_active(t, now[0])) << endpoints_of(t, now[0]);
       }},
      {"its local endpoint no longer the active one",
       [&](const std::string& t, const std::string& ws) {
         Json payload = s3;
         payload["workspaceId"] = ws;
         payload["setActive"] = true;
         Json made = call("create_artifact_endpoint", {{"token", t}, {"payload", payload}});
         ASSERT_TRUE(made.contains("createdId")) << made;
       },
       [&](const std::string& t, const std::string& ws) {
         const Json e = endpoints_of(t, ws);
         ASSERT_EQ(e.size(), 2u) << e;
         for (const auto& one : e) EXPECT_EQ(one["isActive"], one["provider"] == "s3") << e;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_ / "data");
    start();
    std::string token = sign_in();
    ASSERT_FALSE(token.empty()) << log();
    const auto seeded = default_workspaces(token);
    ASSERT_EQ(seeded.size(), 1u);
    c.change(token, seeded[0]);
    ASSERT_EQ(program_->finish(), std::optional<int>(0));
    for (int restart = 1; restart <= 2; ++restart) {
      SCOPED_TRACE("restart " + std::to_string(restart));
      start();
      token = sign_in();
      ASSERT_FALSE(token.empty()) << log();
      c.check(token, seeded[0]);
      ASSERT_EQ(program_->finish(), std::optional<int>(0)) << log();
    }
  }
}

}  // namespace
}  // namespace qel::app
