// The dashboard synchronisation: the extension list as one table of cases over a recording
// installer, then the stored row on a real main database in a temporary folder (names, sealed
// keys, a failed save), then the two commands against the loopback stand-in dashboard.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/dashboard_commands/sync_commands.h"
#include "src/dashboard_commands/synced_state_rows.h"
#include "src/dashboard_commands/tests/answers.h"
#include "src/dashboard_commands/tests/keyed_database.h"
#include "common/encoding.h"
#include "common/log.h"
#include "src/db/db_utils.h"
#include "testing/fake_dashboard.h"
#include "testing/fake_web_server.h"
#include "testing/file_bytes.h"
#include "testing/tar_writer.h"

namespace qel::dashboard_commands {
namespace {

using namespace std::chrono_literals;
using extensions::commands::DashboardExtensionInstallRequest;
using get_and_sync_dashboard::AutoInstalledDashboardExtension;
using get_and_sync_dashboard::DashboardSyncedState;
using get_and_sync_dashboard::SyncServices;
using high_level_objects::ExtensionHighLevel;
using high_level_objects::GetAvailableResourcesReplyHighLevel;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;
using Auto = AutoInstalledDashboardExtension;

// Installs and uninstalls on the manager's set without packages: an install adds the id, an
// uninstall removes it, unless the id is scripted to fail (and, for an uninstall, to stay).
class RecordingActions final : public extensions::commands::DashboardSyncActions {
 public:
  Status install(app::ExtensionManagerState& manager, DashboardExtensionInstallRequest request) const override {
    std::lock_guard lock(mu_);
    installs.push_back(request);
    if (on_install) on_install();
    if (fail_install.contains(request.extension_id)) return Err("payload download failed");
    (**manager.write()).installed[request.extension_id] = {};
    return {};
  }
  Status uninstall(app::ExtensionManagerState& manager, std::string_view id) const override {
    std::lock_guard lock(mu_);
    uninstalls.emplace_back(id);
    if (fail_uninstall.contains(std::string(id))) {
      if (!stays_installed) (**manager.write()).installed.erase(std::string(id));
      return Err("helper would not stop");
    }
    (**manager.write()).installed.erase(std::string(id));
    return {};
  }
  mutable std::vector<DashboardExtensionInstallRequest> installs;
  mutable std::vector<std::string> uninstalls;
  std::set<std::string> fail_install, fail_uninstall;
  bool stays_installed = true;
  std::function<void()> on_install;

 private:
  mutable std::recursive_mutex mu_;
};

ExtensionHighLevel offer(std::string id, std::string extension_id, bool auto_install = true) {
  ExtensionHighLevel e;
  e.id = std::move(id);
  e.extension_id = std::move(extension_id);
  e.name = "N";
  e.version = "1.0";
  e.payload_url = "https://dash.example/p.tar.xz";
  e.payload_sha256 = std::string(64, 'a');
  e.auto_install = auto_install;
  return e;
}

// A view whose one group lists `accessible` (dashboard ids) and whose mapping offers `offers`.
GetAvailableResourcesReplyHighLevel resources(const std::vector<std::string>& accessible,
                                              const std::vector<ExtensionHighLevel>& offers) {
  GetAvailableResourcesReplyHighLevel view;
  high_level_objects::WorkspaceHighLevel w;
  w.id = "w";
  high_level_objects::GroupHighLevel g;
  for (const auto& id : accessible) g.extensions.push_back(offer(id, "x-" + id));
  w.groups.push_back(g);
  view.workspaces.push_back(w);
  for (const auto& o : offers) view.extension_id_mapping.emplace("k-" + o.id, o);
  return view;
}

struct SyncCase {
  std::string name;
  std::vector<Auto> recorded;
  std::map<std::string, bool> installed;  // extension id -> developer install
  std::vector<std::string> accessible;
  std::vector<ExtensionHighLevel> offers;
  std::vector<Auto> expected;
  std::vector<std::string> installs;    // extension ids
  std::vector<std::string> uninstalls;  // extension ids
  bool auto_install = true;
  std::set<std::string> fail_install = {}, fail_uninstall = {};
  bool stays_installed = true;
};

TEST(SyncExtensionList, Cases) {
  ExtensionHighLevel no_digest = offer("d5", "e5");
  no_digest.payload_sha256.clear();
  const std::vector<SyncCase> cases = {
      {"an accessible offer is installed and recorded", {}, {}, {"d1"}, {offer("d1", "e1")}, {{"d1", "e1"}}, {"e1"}, {}},
      {"an offer in no group is not accessible", {}, {}, {}, {offer("d1", "e1")}, {}, {}, {}},
      {"an offer without automatic installation", {}, {}, {"d1"}, {offer("d1", "e1", false)}, {}, {}, {}},
      {"installed by hand: neither installed nor recorded", {}, {{"e1", false}}, {"d1"}, {offer("d1", "e1")}, {}, {}, {}},
      {"incomplete metadata is skipped", {}, {}, {"d5"}, {no_digest}, {}, {}, {}},
      {"a failed install records nothing", {}, {}, {"d1"}, {offer("d1", "e1")}, {}, {"e1"}, {}, true, {"e1"}},
      {"a plain remote dashboard installs nothing", {}, {}, {"d1"}, {offer("d1", "e1")}, {}, {}, {}, false},
      {"recorded and accessible but uninstalled by the user: kept, not reinstalled",
       {{"d1", "e1"}}, {}, {"d1"}, {offer("d1", "e1")}, {{"d1", "e1"}}, {}, {}},
      {"access gone and no longer installed: dropped", {{"d1", "e1"}}, {}, {}, {}, {}, {}, {}},
      {"access gone: uninstalled and dropped", {{"d1", "e1"}}, {{"e1", false}}, {}, {}, {}, {}, {"e1"}},
      {"access gone, uninstall fails, still installed: kept for the next run",
       {{"d1", "e1"}}, {{"e1", false}}, {}, {}, {{"d1", "e1"}}, {}, {"e1"}, true, {}, {"e1"}},
      {"access gone, uninstall fails but the extension is gone: dropped",
       {{"d1", "e1"}}, {{"e1", false}}, {}, {}, {}, {}, {"e1"}, true, {}, {"e1"}, false},
      {"access gone, now a developer install: dropped untouched", {{"d1", "e1"}}, {{"e1", true}}, {}, {}, {}, {}, {}},
      {"kept entries first, then new installs",
       {{"d2", "e2"}}, {{"e2", false}}, {"d1", "d2"}, {offer("d1", "e1"), offer("d2", "e2")},
       {{"d2", "e2"}, {"d1", "e1"}}, {"e1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::ExtensionManagerState manager;
    for (const auto& [id, developer] : c.installed) (**manager.write()).installed[id].is_developer = developer;
    RecordingActions actions;
    actions.fail_install = c.fail_install;
    actions.fail_uninstall = c.fail_uninstall;
    actions.stays_installed = c.stays_installed;
    auto list = get_and_sync_dashboard::sync_extension_list(resources(c.accessible, c.offers), c.recorded, manager,
                                                            actions, c.auto_install);
    EXPECT_EQ(list, c.expected);
    std::vector<std::string> installs;
    for (const auto& r : actions.installs) installs.push_back(r.extension_id);
    EXPECT_EQ(installs, c.installs);
    EXPECT_EQ(actions.uninstalls, c.uninstalls);
  }
}

// The install request: the name falls back to the extension id, an empty package address is none.
TEST(SyncExtensionList, InstallRequest) {
  app::ExtensionManagerState manager;
  RecordingActions actions;
  ExtensionHighLevel o = offer("d1", "e1");
  o.name.clear();
  o.author = "not passed";
  (void)get_and_sync_dashboard::sync_extension_list(resources({"d1"}, {o}), {}, manager, actions, true);
  ASSERT_EQ(actions.installs.size(), 1u);
  EXPECT_EQ(codec::to_value(actions.installs[0]),
            codec::to_value(DashboardExtensionInstallRequest{"d1", "e1", "e1", "1.0", std::nullopt, o.payload_url,
                                                             o.payload_sha256}));
}

class SyncedState : public testing::KeyedDatabase {
 protected:
  Result<DashboardSyncedState, json::Value> sync(const std::string& url, GetAvailableResourcesReplyHighLevel view,
                                                 std::optional<std::string> name) {
    return get_and_sync_dashboard::sync_dashboard_extensions(url, std::move(view), std::move(name), *state_,
                                                             manager_, SyncServices{actions_, store_});
  }
  std::vector<json::Value> rows() {
    auto handle = db();
    auto got = handle.query("SELECT * FROM dashboard_synced_state");
    std::vector<json::Value> out;
    for (const auto& row : (*got)[0]->as_array()) out.push_back(db::db_utils::from_database_value(row));
    return out;
  }
  app::ExtensionManagerState manager_;
  RecordingActions actions_;
};

TEST_F(SyncedState, NamesAndOneRowPerAddress) {
  const std::string url = "http://127.0.0.1:9";
  auto first = sync(url, {}, std::nullopt);
  ASSERT_TRUE(first.ok()) << json::dump(first.error());
  EXPECT_EQ(first->dashboard_name, "No Dashboard Name");
  EXPECT_FALSE(first->id);
  ASSERT_TRUE(sync(url, {}, "Team").ok());
  EXPECT_EQ(sync(url, {}, std::nullopt)->dashboard_name, "Team");
  EXPECT_EQ(sync(url, {}, "")->dashboard_name, "");
  // A second row for the address (written by an overlapping run): the next save leaves one.
  auto handle = db();
  ASSERT_TRUE(handle.query("CREATE dashboard_synced_state CONTENT {dashboardUrl: $u, dashboardName: 'x'}",
                           docdb::Params{{"u", docdb::Value(url)}})
                  .ok());
  ASSERT_TRUE(sync(url, {}, std::nullopt).ok());
  ASSERT_TRUE(sync("https://other.example/", {}, "Other").ok());
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& row : stored) EXPECT_TRUE(row.contains("id"));  // the database's own id
}

// API keys are sealed in the stored row and opened on the way back; under another key they read "".
TEST_F(SyncedState, ApiKeysAreSealed) {
  GetAvailableResourcesReplyHighLevel view;
  high_level_objects::ServerHighLevel server{"s1", "S", "http://llm.example", "sk-server", 1, 2};
  high_level_objects::ModelHighLevel model = high_level_objects::default_model_high_level();
  model.id = "m1";
  model.download_entry =
      qel_objects::model::OpenAICompatibleAPI{"sk-model", "gpt", url::Url::parse("http://llm.example/v1").value()};
  view.server_id_mapping.emplace("s1", server);
  view.model_id_mapping.emplace("m1", model);
  high_level_objects::WorkspaceHighLevel w;
  w.servers.push_back(server);
  w.models.push_back(model);
  view.workspaces.push_back(w);
  const std::string url = "https://dash.example/";
  auto synced = sync(url, view, "D");
  ASSERT_TRUE(synced.ok());
  EXPECT_EQ(synced->state, view);  // the answer keeps them

  const std::string text = json::dump(rows().at(0));
  EXPECT_EQ(text.find("sk-server"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-model"), std::string::npos) << text;

  auto back = get_and_sync_dashboard::stored_synced_state(*state_, url, store_);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((**back).state, view);

  store_.key_file = dir / "other.key";
  ASSERT_TRUE(app::secrets_manager::create_key_file_if_missing(*store_.key_file).ok());
  back = get_and_sync_dashboard::stored_synced_state(*state_, url, store_);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((**back).state.server_id_mapping.at("s1").api_key, "");
  EXPECT_EQ((**back).state.workspaces[0].servers[0].api_key, "");
}

// A stored row that no longer decodes fails no sync for good: the sync reads it as none stored
// and writes its own row over it, and the next syncs read that one.
TEST_F(SyncedState, ARowThatNoLongerDecodesIsWrittenOverByTheNextSync) {
  const std::string url = "http://127.0.0.1:9";
  for (const char* damaged : {"{dashboardUrl: $u, dashboardName: 5}", "{dashboardUrl: $u, state: {workspaces: 7}}",
                              "{dashboardUrl: $u, autoInstalledDashboardExtensions: 'none'}"}) {
    SCOPED_TRACE(damaged);
    auto handle = db();
    ASSERT_TRUE(handle.query("DELETE dashboard_synced_state").ok());
    ASSERT_TRUE(handle.query(std::string("CREATE dashboard_synced_state CONTENT ") + damaged,
                             docdb::Params{{"u", docdb::Value(url)}})
                    .ok());
    auto read = get_and_sync_dashboard::stored_synced_state(*state_, url, store_);
    EXPECT_FALSE(read.ok()) << "a read alone reports it";
    auto synced = sync(url, {}, "Team");
    ASSERT_TRUE(synced.ok()) << json::dump(synced.error());
    EXPECT_EQ(synced->dashboard_name, "Team");
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["dashboardName"], "Team");
    EXPECT_EQ(sync(url, {}, std::nullopt)->dashboard_name, "Team");
  }
}

// A save that fails leaves the old row and takes back what this run installed.
TEST_F(SyncedState, FailedSaveUndoesInstalls) {
  const std::string url = "http://127.0.0.1:9";
  ASSERT_TRUE(sync(url, {}, "Before").ok());
  auto handle = db();
  ASSERT_TRUE(handle.query("DEFINE FIELD dashboardName ON dashboard_synced_state TYPE array<float>").ok());
  auto failed = sync(url, resources({"d1"}, {offer("d1", "e1")}), "After");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()["status"], "error");
  EXPECT_TRUE(failed.error()["message"].get<std::string>().starts_with("Failed to save DashboardSyncedState: "))
      << json::dump(failed.error());
  EXPECT_EQ(actions_.installs.size(), 1u);
  EXPECT_EQ(actions_.uninstalls, std::vector<std::string>{"e1"});
  EXPECT_FALSE((**manager_.read()).installed.contains("e1"));
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["dashboardName"], "Before");
}

// The real installer: a payload served on loopback is installed from a loopback dashboard, and
// removed again when access ends; a plain remote dashboard's offer is only logged.
TEST_F(SyncedState, RealInstallerAndPlainRemoteDashboards) {
  (**manager_.write()).root_dir = dir / "extensions";
  const auto archive = dir / "p.tar.xz";
  auto tar = qel::testing::TarWriter::create(archive);
  tar->file("ext/extension.json", R"({"id":"e1","name":"E","version":"1.0.0","entry":"index.html"})");
  tar->file("ext/index.html", "<p>hi</p>");
  ASSERT_TRUE(tar->finish());
  const std::string payload = qel::testing::slurp(archive);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(payload.data(), payload.size(), digest, &size, EVP_sha256(), nullptr);
  auto host = qel::testing::FakeWebServer::start().value();
  host->set_page("/p.tar.xz", {.body = payload, .content_type = "application/octet-stream"});
  ExtensionHighLevel o = offer("d1", "e1");
  o.payload_url = host->url("/p.tar.xz");
  o.payload_sha256 = encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));

  const auto& real = *extensions::commands::installed_extension_sync_actions();
  auto sync_with_real = [&](const std::string& url, GetAvailableResourcesReplyHighLevel view) {
    return get_and_sync_dashboard::sync_dashboard_extensions(url, std::move(view), "D", *state_, manager_,
                                                             SyncServices{real, store_});
  };
  if (!log::installed()) {
    ASSERT_TRUE(log::install({.ansi = false, .filter = log::Filter::parse("info")}).ok());
  }
  ::testing::internal::CaptureStdout();
  auto remote = sync_with_real("http://dash.example:8080/", resources({"d1"}, {o}));
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(remote.ok());
  EXPECT_TRUE(remote->auto_installed_dashboard_extensions.empty());
  EXPECT_NE(logged.find("skipping auto-install from a dashboard reached without TLS"), std::string::npos) << logged;
  EXPECT_FALSE((**manager_.read()).installed.contains("e1"));

  const std::string local = "local-dashboard://default";
  auto installed = sync_with_real(local, resources({"d1"}, {o}));
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(installed->auto_installed_dashboard_extensions, (std::vector<Auto>{{"d1", "e1"}}));
  EXPECT_TRUE((**manager_.read()).installed.contains("e1"));
  EXPECT_TRUE(std::filesystem::exists(dir / "extensions" / "e1" / "index.html"));

  auto removed = sync_with_real(local, resources({}, {o}));
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->auto_installed_dashboard_extensions.empty());
  EXPECT_FALSE((**manager_.read()).installed.contains("e1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "extensions" / "e1"));
}

// ---- the two commands against the stand-in dashboard ----

qel_dashboard::GetAvailableResourcesReply snapshot() {
  qel_dashboard::GetAvailableResourcesReply r;
  (*r.mutable_memberidmapping())["u1"].set_id("u1");
  auto* w = r.add_workspaces();
  w->set_id("w1");
  w->set_name("Work");
  w->add_members("u1");
  w->add_tools("missing-tool");
  auto* g = w->add_groups();
  g->set_id("g1");
  g->add_members("u1");
  auto* invite = r.add_pending_invites();
  invite->set_id("i1");
  invite->set_workspace_id("w1");
  invite->set_group_id("g1");
  return r;
}

qel_dashboard::GetInfoReply info(std::string name) {
  qel_dashboard::GetInfoReply r;
  r.mutable_info()->set_name(std::move(name));
  return r;
}

const std::string kResources = "/qel_dashboard.Dashboard/GetAvailableResources";
const std::string kInfo = "/qel_dashboard.Dashboard/GetInfo";

class SyncCommands : public SyncedState {
 protected:
  void SetUp() override {
    SyncedState::SetUp();
    auto guard = holder_.write();
    (**guard).client = qel_dashboard::DashboardClient::connect(dashboard_.address()).value();
    (**guard).address = dashboard_.address();
    dashboard_.answer(kInfo, FakeDashboardAnswer::Reply(info("Team")));
    dashboard_.answer(kResources, FakeDashboardAnswer::Reply(snapshot()));
  }
  std::string get_and_sync(std::optional<std::string> token = "tok") {
    return testing::outcome(
        get_and_sync_dashboard_with(holder_, *state_, manager_, std::move(token), SyncServices{actions_, store_}));
  }
  std::string available(std::optional<std::string> token = "tok") {
    return testing::outcome(
        get_available_resources_with(holder_, *state_, manager_, std::move(token), SyncServices{actions_, store_}));
  }
  qel::testing::FakeDashboardCall last_call(const std::string& method) {
    auto calls = dashboard_.calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->method == method) return *it;
    }
    ADD_FAILURE() << "no call of " << method;
    return {};
  }
  FakeDashboard dashboard_;
  app::DashboardClientHolderState holder_;
};

TEST_F(SyncCommands, GetAndSyncOnlineAndOffline) {
  // No row yet and the dashboard away: nothing to answer.
  dashboard_.answer_next(kResources, FakeDashboardAnswer::Status(14, "down"));
  EXPECT_EQ(get_and_sync(), R"(error: {"message":"No offline state found, and online state can't be synced","status":"cant_find_state"})");

  const std::string online = get_and_sync();
  ASSERT_TRUE(online.starts_with("ok: {\"id\":null,\"dashboardUrl\":\"" + dashboard_.address() +
                                 "\",\"dashboardName\":\"Team\",\"state\":{\"workspaces\":[{\"id\":\"w1\""))
      << online;
  // The lenient view: the group's invite only in the top-level list.
  EXPECT_NE(online.find(R"("pendingInvites":[{"id":"i1")"), std::string::npos);
  EXPECT_EQ(last_call(kResources).authorization(), std::vector<std::string>{"tok"});
  EXPECT_TRUE(last_call(kInfo).authorization().empty());  // GetInfo never carries the token

  // Unreachable: the stored row, as stored (with its id).
  dashboard_.answer_next(kResources, FakeDashboardAnswer::Status(7, "denied"));
  const std::string offline = get_and_sync();
  ASSERT_TRUE(offline.starts_with("ok: {\"id\":\"dashboard_synced_state:")) << offline;
  EXPECT_EQ(offline.substr(offline.find("\"dashboardUrl\"")), online.substr(online.find("\"dashboardUrl\"")));

  // Unauthenticated answers so even with a row; a failed GetInfo has no fallback.
  dashboard_.answer_next(kResources, FakeDashboardAnswer::Status(16, "expired"));
  EXPECT_EQ(get_and_sync(std::nullopt), R"(error: {"message":"expired","status":"unauthorized"})");
  dashboard_.answer_next(kInfo, FakeDashboardAnswer::Status(13, "boom"));
  EXPECT_EQ(get_and_sync(), R"(error: {"message":"Failed to get info: code: 'Internal error', message: \"boom\"","status":"error"})");

  app::DashboardClientHolderState empty;
  EXPECT_EQ(testing::outcome(get_and_sync_dashboard_with(empty, *state_, manager_, {}, SyncServices{actions_, store_})),
            R"(error: {"error":"get_client_not_defined","message":"Dashboard Client needs to be initialized!"})");
}

TEST_F(SyncCommands, AvailableResourcesStrictConversion) {
  const std::string view = available(std::nullopt);
  ASSERT_TRUE(view.starts_with(R"(ok: {"workspaces":[{"id":"w1","name":"Work","groups":[{"id":"g1")")) << view;
  EXPECT_TRUE(last_call(kResources).authorization().empty());
  EXPECT_NE(view.find(R"("tools":[],)"), std::string::npos);  // an unknown tool id is left out
  // The invite is in the top-level list, the workspace's and the group's.
  size_t invites = 0;
  for (size_t at = view.find(R"({"id":"i1")"); at != std::string::npos; at = view.find(R"({"id":"i1")", at + 1)) ++invites;
  EXPECT_EQ(invites, 3u);
  // It was stored as the dashboard's synced state, under the default name.
  auto stored = get_and_sync_dashboard::stored_synced_state(*state_, dashboard_.address(), store_);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((**stored).dashboard_name, "No Dashboard Name");

  struct Case {
    std::string name;
    std::function<void(qel_dashboard::GetAvailableResourcesReply&)> change;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"group member missing", [](auto& r) { r.mutable_workspaces(0)->mutable_groups(0)->add_members("u9"); },
       R"(error: "member should exist in id mapping!")"},
      {"member error before model error",
       [](auto& r) {
         r.mutable_workspaces(0)->add_models("m9");
         r.mutable_workspaces(0)->add_members("u9");
       },
       R"(error: "member should exist in id mapping!")"},
      {"model missing", [](auto& r) { r.mutable_workspaces(0)->add_models("m9"); },
       R"(error: "Model should exist in id mapping! Model id: m9, mapping: {}")"},
      {"agent missing", [](auto& r) { r.mutable_workspaces(0)->add_agents("a9"); },
       R"(error: "Agent should exist in id mapping! Agent id: a9, mapping: {}")"},
      {"invite of an unknown user",
       [](auto& r) { r.mutable_pending_invites(0)->set_user_id("u9"); },
       R"(error: {"error":"high_level_error","message":"to_high_level_pending_invite error: member u9 should exist in id mapping! Has: {\"u1\": MemberHighLevel { id: \"u1\", username: \"\", email: \"\", full_name: \"\" }}","status":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = snapshot();
    c.change(reply);
    dashboard_.answer_next(kResources, FakeDashboardAnswer::Reply(reply));
    EXPECT_EQ(available(), c.answer);
  }
  dashboard_.answer_next(kResources, FakeDashboardAnswer::Status(9, "no"));
  EXPECT_EQ(available(), R"(error: "code: 'The system is not in a state required for the operation's execution', message: \"no\"")");
}

// The holder's lock goes once the call is over: another command runs while the sync installs.
TEST_F(SyncCommands, AvailableResourcesReleasesTheLockBeforeTheSync) {
  auto reply = snapshot();
  reply.mutable_workspaces(0)->mutable_groups(0)->add_extensions("d1");
  auto& e = (*reply.mutable_extensionidmapping())["d1"];
  e.set_extension_id("e1");
  e.set_payload_url("https://dash.example/p");
  e.set_payload_sha256(std::string(64, 'b'));
  e.set_auto_install(true);
  dashboard_.answer(kResources, FakeDashboardAnswer::Reply(reply));
  std::promise<void> installing, release;
  auto released = release.get_future().share();
  actions_.on_install = [&] {
    installing.set_value();
    released.wait();
  };
  auto running = std::async(std::launch::async, [&] { return available(); });
  installing.get_future().wait();
  // The holder is free: a second dashboard command gets its answer while the first still syncs.
  auto other = std::async(std::launch::async, [&] { return testing::outcome(handle_test_dashboard_online(holder_)); });
  EXPECT_EQ(other.wait_for(20s), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(running.get().starts_with("ok: "));
  EXPECT_TRUE(other.get().starts_with("ok: "));
}

}  // namespace
}  // namespace qel::dashboard_commands
