// Workspaces, groups, roles and feedback through real grpc++ clients on loopback, against a server
// on a real database folder with a clock the test sets (server_fixture.h). One test per process.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "qel-objects/src/builtin_tools.h"
#include "qel_dashboard_server/objects/tool.h"
#include "qel_dashboard_server/tests/server_fixture.h"

namespace qel::dashboard_server {
namespace {
namespace pb = qel_dashboard;
using docdb::RecordId;
using docdb::Value;
using testing::expect_status;

class Workspaces : public testing::ServerFixture {
 protected:
  template <class T>
  static T reply_of(qel::Result<pb::Response<T>, pb::CallStatus> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message : T{};
  }
  qel::Result<pb::Response<pb::ObjectAddedReply>, pb::CallStatus> add_workspace(const std::string& token,
                                                                               const std::string& name) {
    pb::AddWorkspaceObj m;
    m.set_name(name);
    return client_->add_workspace(with_token(m, token));
  }
  // A workspace made through AddWorkspace, by its record id.
  RecordId new_workspace(const std::string& token, const std::string& name) {
    return RecordId{"workspace", reply_of(add_workspace(token, name)).created_id()};
  }
  template <class T>
  std::vector<T> where(const std::string& table, const RecordId& workspace) {
    auto r = db_->query("SELECT * FROM " + table + " WHERE workspace_id = $w", {{"w", Value(workspace)}});
    EXPECT_TRUE(r.ok());
    auto list = records::take_list<T>(*r, 0);
    EXPECT_TRUE(list.ok()) << list.error().message;
    return list.ok() ? *list : std::vector<T>{};
  }
};

TEST_F(Workspaces, AddWorkspaceMakesTheCallerItsAdministratorInOneStep) {
  auto [token, ann] = account("ann", "ann@x.org");
  auto [ben_token, ben] = account("ben", "ben@x.org");
  clock_.advance(100);
  const uint64_t now = clock_.unix_seconds();
  auto added = reply_of(add_workspace(token, " \u00a0Team Ä\t"));
  EXPECT_EQ(added.result(), "ok");
  EXPECT_EQ(added.status(), "success");
  const RecordId id{"workspace", added.created_id()};
  auto workspace = *get<records::Workspace>(id);
  EXPECT_EQ(workspace.name, "Team Ä");
  EXPECT_EQ(workspace.members, std::vector<RecordId>{ann});
  EXPECT_EQ(workspace.timestamp_created, now);
  EXPECT_EQ(workspace.timestamp_updated, now);
  EXPECT_TRUE(workspace.models.empty() && workspace.agents.empty() && workspace.extensions.empty() &&
              workspace.servers.empty() && !workspace.active_artifact_endpoint_id);

  // The seven built-in tools, in descriptor order, listed by the workspace and its group.
  const auto descriptors = qel_objects::builtin_tool_descriptors();
  ASSERT_EQ(workspace.tools.size(), 7u);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    auto tool = *get<records::Tool>(workspace.tools[i]);
    EXPECT_EQ(tool.name, descriptors[i].title);
    EXPECT_EQ(tool.description, descriptors[i].description);
    EXPECT_EQ(tool.tool_type, "builtin_" + std::string(descriptors[i].id));
    EXPECT_EQ(tool.config_json, "{}");
    EXPECT_EQ(tool.timestamp_created, now);
  }
  auto roles = where<records::Role>("role", id);
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].name, "Admin");
  EXPECT_EQ(roles[0].permissions, routes::permissions::all_permission_keys());
  EXPECT_EQ(roles[0].members, std::vector<RecordId>{ann});
  auto groups = where<records::Group>("group", id);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "General");
  EXPECT_EQ(groups[0].tools, workspace.tools);
  EXPECT_EQ(groups[0].members, std::vector<RecordId>{ann});
  EXPECT_TRUE(groups[0].member_permissions.empty());
  EXPECT_FALSE(groups[0].allow_local_message_retention_on_removal);

  // Names: unique per member, letter case aside, and never empty.
  expect_status(add_workspace(token, "team ä").error(), pb::kAlreadyExists, "Workspace name 'team ä' already exists");
  expect_status(add_workspace(token, " \n\u3000").error(), pb::kInvalidArgument, "Workspace name cannot be empty");
  expect_status(add_workspace("", "").error(), pb::kUnauthenticated, "No valid auth token");
  EXPECT_TRUE(add_workspace(ben_token, "TEAM Ä").ok());  // another member's workspace does not count
  EXPECT_EQ(all<records::Workspace>("workspace").size(), 2u);
  EXPECT_EQ(all<records::Tool>("tool").size(), 14u);
}

TEST_F(Workspaces, AddWorkspaceLeavesNothingWhenALaterWriteFails) {
  auto [token, ann] = account("ann", "ann@x.org");
  // Group names must now be vectors, so the last write of the transaction fails.
  ASSERT_TRUE(db_->query("DEFINE FIELD name ON TABLE group TYPE array<float>").ok());
  auto r = add_workspace(token, "Doomed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, pb::kInternal);
  EXPECT_EQ(r.error().message.rfind("Failed to create default group: ", 0), 0u) << r.error().message;
  EXPECT_TRUE(all<records::Tool>("tool").empty());
  EXPECT_TRUE(all<records::Workspace>("workspace").empty());
  EXPECT_TRUE(all<records::Role>("role").empty());
  EXPECT_TRUE(all<records::Group>("group").empty());
}

}  // namespace
}  // namespace qel::dashboard_server
