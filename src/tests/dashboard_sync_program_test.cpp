// The dashboard uploads and the synchronised state through the real qel-tarvel-headless program
// against the loopback stand-in dashboard: the three uploads answer their results with their
// progress events in order; get_and_sync_dashboard stores the dashboard's row and answers it again
// once the dashboard is gone; with a stored login, the dashboard's workspaces are listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/tests/model_program_fixture.h"
#include "testing/fake_dashboard.h"

namespace qel::app {
namespace {

using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;
constexpr uint64_t kMiB = 1024 * 1024;

std::string path(const std::string& method) { return "/qel_dashboard.Dashboard/" + method; }

class DashboardSyncProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    dashboard_ = std::make_unique<FakeDashboard>();
    qel_dashboard::GetInfoReply info;
    info.mutable_info()->set_name("Team");
    dashboard_->answer(path("GetInfo"), FakeDashboardAnswer::Reply(info));
    qel_dashboard::GetAvailableResourcesReply resources;
    auto* w = resources.add_workspaces();
    w->set_id("w1");
    w->set_name("Work");
    dashboard_->answer(path("GetAvailableResources"), FakeDashboardAnswer::Reply(resources));
    qel_dashboard::InitUploadReply started;
    started.set_upload_id("up-1");
    started.set_artifact_id("art-1");
    for (const char* m : {"InitUpload", "InitWorkspaceFileUpload", "InitWorkspaceFileReplacement"}) {
      dashboard_->answer(path(m), FakeDashboardAnswer::Reply(started));
    }
    start();
  }
  void TearDown() override {
    ModelProgramFixture::TearDown();
    dashboard_.reset();
  }
  std::unique_ptr<FakeDashboard> dashboard_;
};

TEST_F(DashboardSyncProgram, UploadsSyncAndTheCrossDashboardList) {
  const std::string address = dashboard_->address() + "/";  // as the URL parser writes it
  ASSERT_EQ(call("init_client", {{"dashboardUrl", address}}), (Json{{"success", "all"}})) << log();

  // 10 MiB: two chunks, the second completing the upload.
  const std::string file = (root_ / "ten.bin").string();
  { std::ofstream create(file); }
  std::filesystem::resize_file(file, 10 * kMiB);
  struct Upload {
    std::string command;
    Json args;
    std::string received_key;
  };
  const std::vector<Upload> uploads = {
      {"upload_file_from_path", {{"workspaceId", "w1"}}, "bytes_received"},
      {"upload_workspace_file_from_path", {{"workspaceId", "w1"}}, "bytesReceived"},
      {"replace_workspace_file_from_path", {{"workspaceId", "w1"}, {"fileId", "f1"}}, "bytesReceived"},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.command);
    qel_dashboard::UploadChunkReply first, last;
    first.set_bytes_received(8 * kMiB);
    last.set_bytes_received(10 * kMiB);
    last.set_is_complete(true);
    dashboard_->answer_next(path("UploadChunk"), FakeDashboardAnswer::Reply(first));
    dashboard_->answer_next(path("UploadChunk"), FakeDashboardAnswer::Reply(last));
    Json args = u.args;
    args.update({{"filePath", file}, {"filename", "ten.bin"}, {"token", "tok"}, {"eventTag", u.command}});
    Json answer = call(u.command, args);
    ASSERT_TRUE(answer.is_object() && !answer.contains("rejected")) << answer.dump();
    EXPECT_EQ(answer[u.received_key], 10 * kMiB);
    // The artifact ends on the completing reply; the workspace forms still send the closing 100.
    std::vector<Json> expected = {80, 100};
    if (u.command != "upload_file_from_path") expected.push_back(100);
    EXPECT_EQ(program_->wait_for_events("onUploadProgress_" + u.command, expected.size()), expected);
  }

  const Json online = call("get_and_sync_dashboard", {{"token", "tok"}});
  ASSERT_EQ(online.value("dashboardName", ""), "Team") << online.dump();
  EXPECT_EQ(online["dashboardUrl"], address);
  EXPECT_EQ(online["state"]["workspaces"][0]["name"], "Work");

  // No login stored for it: not listed yet.
  EXPECT_EQ(call("get_cross_dashboard_workspaces"), Json::array());
  ASSERT_EQ(call("store_dashboard_login", {{"url", address}, {"login", {{"username", "ann"}, {"password", "pw"}}}}),
            nullptr);
  EXPECT_EQ(call("get_cross_dashboard_workspaces"),
            (Json{{{"dashboardUrl", address},
                   {"dashboardName", "Team"},
                   {"username", "ann"},
                   {"workspaceId", "w1"},
                   {"workspaceName", "Work"}}}));

  // The dashboard is gone: its stored row comes back.
  dashboard_.reset();
  Json offline = call("get_and_sync_dashboard", {{"token", "tok"}});
  ASSERT_TRUE(offline.value("id", Json()).is_string()) << offline.dump();
  offline.erase("id");
  Json expected = online;
  expected.erase("id");
  EXPECT_EQ(offline, expected);
}

// The progress event's name ends in the caller's tag, which may hold letters and digits of any
// script; a tag with a character the shell refuses in event names fails before anything is sent.
TEST_F(DashboardSyncProgram, EventTagsOfAnyScriptNameTheProgressEvents) {
  ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_->address() + "/"}}), (Json{{"success", "all"}})) << log();
  const std::string file = (root_ / "small.bin").string();
  std::ofstream(file) << "0123456789";
  qel_dashboard::UploadChunkReply done;
  done.set_bytes_received(10);
  done.set_is_complete(true);
  for (const std::string tag : {"\u03a9-/:_9", "\u540d\u0663", "Stra\u00dfe"}) {
    SCOPED_TRACE(tag);
    dashboard_->answer_next(path("UploadChunk"), FakeDashboardAnswer::Reply(done));
    Json answer = call("upload_file_from_path", {{"filePath", file},
                                                 {"filename", "small.bin"},
                                                 {"workspaceId", "w1"},
                                                 {"token", "tok"},
                                                 {"eventTag", tag}});
    ASSERT_TRUE(answer.is_object() && !answer.contains("rejected")) << answer.dump();
    EXPECT_EQ(answer["bytes_received"], 10);
    EXPECT_EQ(program_->wait_for_events("onUploadProgress_" + tag, 1), std::vector<Json>{100});
  }
  const size_t calls = dashboard_->calls().size();
  for (const std::string tag : {"a b", "a\u00b7b", "\U0001f642"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(call("upload_file_from_path", {{"filePath", file},
                                             {"filename", "small.bin"},
                                             {"workspaceId", "w1"},
                                             {"token", "tok"},
                                             {"eventTag", tag}}),
              (Json{{"rejected", {{"error", "only alphanumeric, '-', '/', ':', '_' permitted for event names"}}}}));
  }
  EXPECT_EQ(dashboard_->calls().size(), calls);
}

// Timestamps of the whole unsigned 64-bit range in a resource reply are stored and read back
// exactly: the online answer, and the offline answer from the database file.
TEST_F(DashboardSyncProgram, TimestampsPastTheSignedRangeAreStoredAndReadBackExactly) {
  constexpr uint64_t kHalf = uint64_t{1} << 63, kTop = UINT64_MAX;
  qel_dashboard::GetAvailableResourcesReply resources;
  auto* w = resources.add_workspaces();
  w->set_id("w1");
  w->set_name("Work");
  w->add_tools("t1");
  w->add_servers("s1");
  w->add_agents("a1");
  w->add_extensions("e1");
  auto& tool = (*resources.mutable_toolidmapping())["t1"];
  tool.set_name("Tool");
  tool.set_timestamp_created(kHalf);
  tool.set_timestamp_updated(kTop);
  auto& server = (*resources.mutable_serveridmapping())["s1"];
  server.set_name("Server");
  server.set_timestamp_created(kTop);
  server.set_timestamp_updated(kHalf);
  auto& agent = (*resources.mutable_agentidmapping())["a1"];
  agent.set_name("Agent");
  agent.set_timestamp_created(kHalf - 1);
  agent.set_timestamp_updated(kTop);
  auto& extension = (*resources.mutable_extensionidmapping())["e1"];
  extension.set_name("Extension");
  extension.set_timestamp_created(kTop);
  extension.set_timestamp_updated(kHalf);
  auto* invite = resources.add_pending_invites();
  invite->set_id("i1");
  invite->set_workspace_id("w1");
  invite->set_email("ann@example.test");
  invite->set_timestamp_created(kHalf);
  invite->set_timestamp_updated(kTop);
  dashboard_->answer(path("GetAvailableResources"), FakeDashboardAnswer::Reply(resources));
  ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_->address() + "/"}}), (Json{{"success", "all"}})) << log();

  Json online = call("get_and_sync_dashboard", {{"token", "tok"}});
  ASSERT_EQ(online.value("dashboardName", ""), "Team") << online.dump();
  const Json& state = online["state"];
  const std::string half = "9223372036854775808", top = "18446744073709551615";
  EXPECT_EQ(state["toolIdMapping"]["t1"]["timestampCreated"].dump(), half);
  EXPECT_EQ(state["toolIdMapping"]["t1"]["timestampUpdated"].dump(), top);
  EXPECT_EQ(state["serverIdMapping"]["s1"]["timestampCreated"].dump(), top);
  EXPECT_EQ(state["workspaces"][0]["servers"][0]["timestampUpdated"].dump(), half);
  EXPECT_EQ(state["agentIdMapping"]["a1"]["timestampCreated"].dump(), "9223372036854775807");
  EXPECT_EQ(state["extensionIdMapping"]["e1"]["timestampCreated"].dump(), top);
  EXPECT_EQ(state["pendingInvites"][0]["timestampUpdated"].dump(), top);

  // Gone: the row stored in the database file answers, every digit kept.
  dashboard_.reset();
  Json offline = call("get_and_sync_dashboard", {{"token", "tok"}});
  ASSERT_TRUE(offline.value("id", Json()).is_string()) << offline.dump();
  offline.erase("id");
  online.erase("id");
  EXPECT_EQ(offline.dump(), online.dump());
}

}  // namespace
}  // namespace qel::app
