// The program's own dashboard, started and seeded at launch on a fresh application-data folder:
// the stored login signs in, the default workspace has its active local endpoint, workspace files
// go through their whole life with the bytes read back through their download links, and a restart
// on the same folder signs in again without a second workspace.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "src/tests/model_program_fixture.h"

namespace qel::app {
namespace {

class SeededDashboardProgram : public testing::ModelProgramFixture {
 protected:
  // init_client on the reserved address and login with the stored password: the token.
  std::string sign_in() {
    Json password = call("get_password", {{"url", "local-dashboard://default"}});
    EXPECT_TRUE(password.is_string()) << password << log();
    EXPECT_EQ(call("init_client", {{"dashboardUrl", "local-dashboard://default"}}), (Json{{"success", "all"}})) << log();
    Json token = call("login", {{"loginObj", {{"username", "user"}, {"password", password}}}});
    EXPECT_TRUE(token.is_string()) << token;
    return token.is_string() ? token.get<std::string>() : "";
  }
  // The ids of the workspaces named "Workspace" that the synced state shows.
  std::vector<std::string> default_workspaces(const std::string& token) {
    Json synced = call("get_and_sync_dashboard", {{"token", token}});
    std::vector<std::string> ids;
    std::function<void(const Json&)> walk = [&](const Json& j) {
      if (j.is_object()) {
        if (j.value("name", "") == "Workspace" && j.contains("id")) ids.push_back(j["id"].get<std::string>());
        for (const auto& [k, v] : j.items()) walk(v);
      } else if (j.is_array()) {
        for (const auto& v : j) walk(v);
      }
    };
    walk(synced);
    EXPECT_FALSE(ids.empty()) << synced.dump();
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
  EXPECT_EQ(call("register", {{"registerObj",
                               {{"username", "ann"}, {"password", "ann-pw-1"}, {"fullName", "Ann"}, {"email", "ann@x.org"}}}}),
            (Json{{"result", "registered"}, {"status", "ok"}}));
  Json ann = call("login", {{"loginObj", {{"username", "ann"}, {"password", "ann-pw-1"}}}});
  ASSERT_TRUE(ann.is_string()) << ann;
  const struct {
    std::string cmd;
    Json args;
  } steps[] = {
      {"add_group", {{"token", token}, {"name", "Devs"}, {"workspaceId", ws}}},
      {"delete_artifact", {{"token", token}, {"workspaceId", ws}, {"artifactId", artifact_id}}},
      {"delete_user", {{"token", ann}}},
  };
  for (const auto& step : steps) {
    Json answered = call(step.cmd, step.args);
    EXPECT_TRUE(answered.is_object() && !answered.contains("rejected")) << step.cmd << ": " << answered;
  }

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

}  // namespace
}  // namespace qel::app
