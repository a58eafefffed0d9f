// The cross-dashboard workspace list on a real main database in a temporary folder, with logins
// stored as the login commands store them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/commands/dashboard_logins.h"
#include "src/dashboard_commands/tests/keyed_database.h"
#include "src/dashboard_commands/get_cross_dashboard_workspaces.h"
#include "src/dashboard_commands/synced_state_rows.h"
#include "src/db/db_utils.h"

namespace qel::commands::get_cross_dashboard_workspaces {
namespace {

using namespace std::chrono_literals;
using dashboard_commands::get_and_sync_dashboard::DashboardSyncedState;

class CrossDashboardWorkspaces : public dashboard_commands::testing::KeyedDatabase {
 protected:
  void login(std::string_view url, std::string user) {
    ASSERT_TRUE(dashboard_logins::store_dashboard_login(*state_, url::Url::parse(url).value(), {std::move(user), "pw"},
                                                        store_)
                    .ok());
  }
  void synced(std::string url, std::string name, std::vector<std::pair<std::string, std::string>> workspaces) {
    DashboardSyncedState s = DashboardSyncedState::make_default();
    s.dashboard_url = std::move(url);
    s.dashboard_name = std::move(name);
    for (auto& [id, ws_name] : workspaces) {
      high_level_objects::WorkspaceHighLevel w;
      w.id = id;
      w.name = ws_name;
      s.state.workspaces.push_back(std::move(w));
    }
    json::Value content = codec::to_value(s);
    content.erase("id");
    auto value = db::db_utils::to_database_value(content);
    ASSERT_TRUE(value.ok());
    auto handle = db();
    ASSERT_TRUE(handle.create("dashboard_synced_state", *value).ok());
  }
  std::vector<CrossDashboardWorkspace> list() {
    auto got = cross_dashboard_workspaces(*state_, store_);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : json::dump(got.error()));
    return got.ok() ? *got : std::vector<CrossDashboardWorkspace>{};
  }
};

TEST_F(CrossDashboardWorkspaces, ReachableDashboardsInByteOrder) {
  EXPECT_TRUE(list().empty());
  login("https://b.example.test/", "bob");
  login("https://a.example.test/", "ann");
  synced("https://b.example.test", "Same", {{"w2", "beta"}, {"w1", "Beta"}});  // the login's key normalised
  synced("https://a.example.test/", "Same", {{"w3", "x"}});
  synced("https://nologin.example.test/", "A", {{"w4", "hidden"}});
  synced("not a url", "A", {{"w5", "hidden"}});
  synced("local-dashboard://default", "Local", {{"w6", "mine"}});
  EXPECT_EQ(list(), (std::vector<CrossDashboardWorkspace>{
                        {"local-dashboard://default", "Local", "user", "w6", "mine"},
                        {"https://a.example.test/", "Same", "ann", "w3", "x"},
                        {"https://b.example.test", "Same", "bob", "w1", "Beta"},
                        {"https://b.example.test", "Same", "bob", "w2", "beta"},
                    }));
  login("local-dashboard://default", "me");
  EXPECT_EQ(list().front().username, "me");
}

// A row that no longer decodes (of every damaged form) leaves out only its own dashboard's
// workspaces: the other dashboards are listed as without it.
TEST_F(CrossDashboardWorkspaces, AnUnreadableRowLeavesOutOnlyItsDashboard) {
  login("https://a.example.test/", "ann");
  synced("https://a.example.test/", "A", {{"w1", "kept"}});
  synced("local-dashboard://default", "Local", {{"w2", "mine"}});
  const auto healthy = list();
  ASSERT_EQ(healthy.size(), 2u);
  auto handle = db();
  for (const char* content : {"{dashboardName: 5}", "{dashboardUrl: NULL, dashboardName: 'x'}", "{}",
                              "{dashboardUrl: 'https://a.example.test/', dashboardName: 'A', state: 'no state'}"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(handle.query(std::string("CREATE dashboard_synced_state:damaged CONTENT ") + content).ok());
    EXPECT_EQ(list(), healthy);
    ASSERT_TRUE(handle.query("DELETE dashboard_synced_state:damaged").ok());
  }
}

}  // namespace
}  // namespace qel::commands::get_cross_dashboard_workspaces
