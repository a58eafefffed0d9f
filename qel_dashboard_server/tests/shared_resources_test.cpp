// Shared agents, tools, extensions, models and servers, and the available-resources view, through
// real grpc++ clients on loopback against a server on a real database folder. Workspaces, roles
// and groups are written as records.
#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "qel-objects/src/compact.h"
#include "qel_dashboard_server/objects/model.h"
#include "qel_dashboard_server/objects/pending_invite.h"
#include "qel_dashboard_server/objects/sandbox_grant.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/tests/server_fixture.h"

namespace qel::dashboard_server {
namespace {
namespace pb = qel_dashboard;
namespace model = qel_objects::model;
using docdb::RecordId;
using docdb::Value;
using testing::expect_status;

size_t count_of(const std::vector<RecordId>& ids, const RecordId& id) { return std::count(ids.begin(), ids.end(), id); }

std::string http_entry(const std::string& url = "https://files.example.test/m.gguf") {
  return *model::serialize_compact(model::NormalHttp{.url = *url::Url::parse(url), .output_file = "m.gguf",
                                                     .auto_download = true});
}

pb::ModelObject model_object(const std::string& name) {
  pb::ModelObject m;
  m.set_name(name);
  m.add_modeltype("chatLlm");
  m.set_entry(http_entry());
  m.set_extrasettingsjson("{}");
  m.set_location("Local");
  m.set_safetylevel("High");
  return m;
}

// A workspace W with members admin (every key), linker (only "link_resources"), manager (no role;
// "manage_resources" in W's group) and plain (no key; in W's group); workspace Other of outsider.
class SharedResources : public testing::ServerFixture {
 protected:
  void configure(objects::server_config::ServerConfig& c) override {
    c.public_model_base_url = *url::Url::parse("https://models.example.test/models/");
    c.public_workspace_email_domain = "Team.Example";
  }
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    std::tie(admin_token_, admin_) = account("admin", "admin@x.org");
    std::tie(linker_token_, linker_) = account("linker", "linker@x.org");
    std::tie(manager_token_, manager_) = account("manager", "manager@x.org");
    std::tie(plain_token_, plain_) = account("plain", "Plain@x.org");
    std::tie(outsider_token_, outsider_) = account("outsider", "outsider@x.org");
    w_ = workspace("W", {admin_, linker_, manager_, plain_}, {admin_});
    role(w_.workspace, "Linkers", {"link_resources"}, {linker_});
    auto g = *get<records::Group>(w_.group);
    g.members = {manager_, plain_};
    g.member_permissions = {{manager_, {"manage_resources"}}, {plain_, {"manage_tools"}}};
    put(g);
    other_ = workspace("Other", {outsider_}, {outsider_});
  }
  RecordId role(const RecordId& workspace, const std::string& name, std::vector<std::string> keys,
                std::vector<RecordId> members) {
    records::Role r{.workspace_id = workspace, .name = name};
    r.permissions = std::move(keys);
    r.members = std::move(members);
    return create("role", records::encode(r));
  }
  RecordId group(const RecordId& workspace, const std::string& name, std::vector<RecordId> members = {}) {
    records::Group g{.workspace_id = workspace, .name = name};
    g.members = std::move(members);
    return create("group", records::encode(g));
  }
  template <class T>
  void put(const T& record) {
    ASSERT_TRUE(db_->update(*record.id, records::encode(record)).ok());
  }
  const std::string& W() const { return w_.workspace.key; }
  records::Workspace ws(const RecordId& id) { return *get<records::Workspace>(id); }
  records::Group grp(const RecordId& id) { return *get<records::Group>(id); }

  std::string add_tool(const std::string& workspace, const std::string& token, const std::string& name) {
    pb::AddToolObj m;
    m.set_workspace_id(workspace);
    m.mutable_tool()->set_name(name);
    auto r = client_->add_tool(with_token(m, token));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message.created_id() : "";
  }
  std::string add_extension(const std::string& workspace, const std::string& token, const std::string& package) {
    pb::AddExtensionObj m;
    m.set_workspace_id(workspace);
    m.mutable_extension()->set_extension_id(package);
    m.mutable_extension()->set_payload_url("https://x.test/" + package);
    auto r = client_->add_extension(with_token(m, token));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message.created_id() : "";
  }
  std::string add_model(const std::string& workspace, const std::string& token, pb::ModelObject object,
                        std::vector<std::string> groups = {}) {
    pb::AddModelObj m;
    m.set_workspace_id(workspace);
    *m.mutable_model() = std::move(object);
    for (auto& g : groups) m.add_group_ids(g);
    auto r = client_->add_model(with_token(m, token));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message.created_id() : "";
  }
  std::string add_server(const std::string& workspace, const std::string& token, const std::string& key) {
    pb::AddServerObj m;
    m.set_workspace_id(workspace);
    m.mutable_server()->set_name("srv");
    m.mutable_server()->set_address("https://llm.example.test/v1");
    m.mutable_server()->set_api_key(key);
    auto r = client_->add_server(with_token(m, token));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message.created_id() : "";
  }
  // Any method by name; the reply is dropped.
  qel::Result<void, pb::CallStatus> call(const std::string& method, const google::protobuf::Message& request,
                                        const std::string& token) {
    pb::Metadata md;
    if (!token.empty()) {
      EXPECT_TRUE(pb::authorize_request(md, token).ok());
    }
    const pb::MethodInfo* info = pb::find_method(method);
    std::unique_ptr<google::protobuf::Message> reply(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(info->reply)->New());
    auto r = client_->call(*info, request, md, reply.get());
    if (!r.ok()) return qel::Err(std::move(r).error());
    return {};
  }
  // Any method by name with its request in text form; the reply is dropped.
  qel::Result<void, pb::CallStatus> call_text(const std::string& method, const std::string& text,
                                             const std::string& token) {
    const pb::MethodInfo* info = pb::find_method(method);
    EXPECT_NE(info, nullptr) << method;
    std::unique_ptr<google::protobuf::Message> request(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(info->request)->New());
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, request.get())) << text;
    return call(method, *request, token);
  }
  pb::GetAvailableResourcesReply resources(const std::string& token) {
    auto r = client_->get_available_resources(with_token(pb::GetAvailableResourcesObj(), token));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message : pb::GetAvailableResourcesReply();
  }

  std::string admin_token_, linker_token_, manager_token_, plain_token_, outsider_token_;
  RecordId admin_, linker_, manager_, plain_, outsider_;
  Seeded w_, other_;
};

TEST_F(SharedResources, AgentsAndToolsFromAddingToDeleting) {
  const std::string tool = add_tool(W(), admin_token_, "calculator");
  pb::AddAgentObj add;
  add.set_workspace_id(W());
  pb::AgentObject* a = add.mutable_agent();
  a->set_name("helper");
  a->set_creativity(4294967295u);
  a->set_timestamp_created(5);
  a->add_tools(tool);
  a->add_tools(tool);
  auto added = client_->add_agent(with_token(add, admin_token_));
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(added->message.result(), "ok");
  EXPECT_EQ(added->message.status(), "success");
  const RecordId agent{"agent", added->message.created_id()};
  auto stored = *get<records::Agent>(agent);
  EXPECT_EQ(stored.tools, (std::vector<RecordId>{{"tool", tool}, {"tool", tool}}));
  EXPECT_EQ(stored.creativity, 4294967295u);
  EXPECT_EQ(stored.timestamp_created, 5u);
  EXPECT_EQ(ws(w_.workspace).agents, std::vector<RecordId>{agent});

  // Only the workspace's tools; a prefixed id is another key.
  a->clear_tools();
  a->add_tools("tool:" + tool);
  auto refused = client_->add_agent(with_token(add, admin_token_));
  ASSERT_FALSE(refused.ok());
  expect_status(refused.error(), pb::kNotFound, "Tool `tool:" + tool + "` not found in workspace");

  const uint64_t later = clock_.unix_seconds() + 100;
  clock_.set(later);
  pb::UpdateAgentObj update;
  update.set_workspace_id(W());
  update.set_agent_id(agent.key);
  update.mutable_agent()->set_name("helper 2");
  update.mutable_agent()->set_timestamp_created(77);
  auto updated = client_->update_agent(with_token(update, admin_token_));
  ASSERT_TRUE(updated.ok()) << updated.error().message;
  stored = *get<records::Agent>(agent);
  EXPECT_EQ(stored.name, "helper 2");
  EXPECT_TRUE(stored.tools.empty());
  EXPECT_EQ(stored.timestamp_created, 5u);
  EXPECT_EQ(stored.timestamp_updated, later);

  // A group manager links (twice: listed once); a member holding "link_resources" unlinks.
  pb::LinkAgentObj link;
  link.set_workspace_id(W());
  link.set_group_id(w_.group.key);
  link.set_agent_id(agent.key);
  ASSERT_TRUE(client_->link_agent(with_token(link, manager_token_)).ok());
  ASSERT_TRUE(client_->link_agent(with_token(link, manager_token_)).ok());
  EXPECT_EQ(grp(w_.group).agents, std::vector<RecordId>{agent});
  pb::UnlinkAgentObj unlink;
  unlink.set_workspace_id(W());
  unlink.set_group_id(w_.group.key);
  unlink.set_agent_id(agent.key);
  ASSERT_TRUE(client_->unlink_agent(with_token(unlink, linker_token_)).ok());
  EXPECT_TRUE(grp(w_.group).agents.empty());

  // Tools the same way; deleting a tool leaves the agents that name it as they are.
  pb::LinkToolObj link_tool;
  link_tool.set_workspace_id(W());
  link_tool.set_group_id(w_.group.key);
  link_tool.set_tool_id(tool);
  ASSERT_TRUE(client_->link_tool(with_token(link_tool, manager_token_)).ok());
  EXPECT_EQ(grp(w_.group).tools, (std::vector<RecordId>{{"tool", tool}}));
  pb::UpdateToolObj update_tool;
  update_tool.set_workspace_id(W());
  update_tool.set_tool_id(tool);
  update_tool.mutable_tool()->set_config_json("not json");
  ASSERT_TRUE(client_->update_tool(with_token(update_tool, admin_token_)).ok());
  EXPECT_EQ(get<records::Tool>(RecordId{"tool", tool})->config_json, "not json");
  EXPECT_EQ(get<records::Tool>(RecordId{"tool", tool})->timestamp_updated, later);
  pb::DeleteToolObj delete_tool;
  delete_tool.set_workspace_id(W());
  delete_tool.set_tool_id(tool);
  ASSERT_TRUE(client_->delete_tool(with_token(delete_tool, admin_token_)).ok());
  EXPECT_FALSE(get<records::Tool>(RecordId{"tool", tool}));
  EXPECT_TRUE(ws(w_.workspace).tools.empty());
  EXPECT_TRUE(grp(w_.group).tools.empty());

  ASSERT_TRUE(client_->link_agent(with_token(link, admin_token_)).ok());
  pb::DeleteAgentObj del;
  del.set_workspace_id(W());
  del.set_agent_id(agent.key);
  ASSERT_TRUE(client_->delete_agent(with_token(del, admin_token_)).ok());
  EXPECT_FALSE(get<records::Agent>(agent));
  EXPECT_TRUE(ws(w_.workspace).agents.empty());
  EXPECT_TRUE(grp(w_.group).agents.empty());
  EXPECT_TRUE(client_->delete_agent(with_token(del, admin_token_)).ok());  // already gone
}

// The rows of the linking rules, and tools of no or another workspace.
TEST_F(SharedResources, LinkToolTakesOnlyToolsOfTheWorkspace) {
  struct Row {
    const char* name;
    const std::string* token;
    bool in_group, in_workspace, exists, elsewhere;
    int code;
    const char* message;  // "%" stands for the tool's key
    bool group_after, workspace_after;
  };
  const char* kManagers = "Group managers can only link tools that already belong to the workspace";
  const Row rows[] = {
      {"listed by both", &manager_token_, true, true, true, false, 0, "", true, true},
      {"workspace's tool", &manager_token_, false, true, true, false, 0, "", true, true},
      {"group's stale entry, linker", &linker_token_, true, false, true, false, 0, "", true, true},
      {"group's stale entry, manager", &manager_token_, true, false, true, false, pb::kPermissionDenied, kManagers, true, false},
      {"unlisted tool, linker", &linker_token_, false, false, true, false, 0, "", true, true},
      {"unlisted tool, manager", &manager_token_, false, false, true, false, pb::kPermissionDenied, kManagers, false, false},
      {"another workspace's tool", &linker_token_, false, false, true, true, pb::kUnavailable, "Tool is not part of your workspace", false, false},
      {"another workspace's tool, admin", &admin_token_, false, false, true, true, pb::kUnavailable, "Tool is not part of your workspace", false, false},
      {"no such tool", &linker_token_, false, false, false, false, pb::kNotFound, "Tool % not found in workspace", false, false},
      {"no right", &plain_token_, false, true, true, false, pb::kPermissionDenied, "Missing group permission: manage_resources", false, true},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RecordId tool = row.exists ? create("tool", records::encode(records::Tool{.name = "t"}))
                                     : RecordId{"tool", "ghost" + std::to_string(i)};
    ++i;
    auto g = grp(w_.group);
    if (row.in_group) g.tools.push_back(tool);
    put(g);
    auto w = ws(w_.workspace);
    if (row.in_workspace) w.tools.push_back(tool);
    put(w);
    if (row.elsewhere) {
      auto o = ws(other_.workspace);
      o.tools.push_back(tool);
      put(o);
    }
    pb::LinkToolObj m;
    m.set_workspace_id(W());
    m.set_group_id(w_.group.key);
    m.set_tool_id(tool.key);
    auto r = client_->link_tool(with_token(m, *row.token));
    if (row.code == 0) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      std::string message = row.message;
      if (auto at = message.find('%'); at != std::string::npos) message.replace(at, 1, tool.key);
      expect_status(r.error(), row.code, message);
    }
    EXPECT_EQ(count_of(grp(w_.group).tools, tool), row.group_after ? 1u : 0u);
    EXPECT_EQ(count_of(ws(w_.workspace).tools, tool), row.workspace_after ? 1u : 0u);
  }
  // A group of another workspace is refused before anything about the tool.
  pb::LinkToolObj foreign_group;
  foreign_group.set_workspace_id(W());
  foreign_group.set_group_id(other_.group.key);
  foreign_group.set_tool_id("whatever");
  auto r = client_->link_tool(with_token(foreign_group, admin_token_));
  ASSERT_FALSE(r.ok());
  expect_status(r.error(), pb::kNotFound, "Group does not exist in workspace");
}

TEST_F(SharedResources, LinkExtensionTakesOnlyExtensionsOfTheWorkspaceAndGrantsOnce) {
  struct Row {
    const char* name;
    const std::string* token;
    bool in_group, in_workspace, exists;
    int code;
    const char* message;
    bool group_after;
  };
  const char* kManagers = "Group managers can only link extensions that already belong to the workspace";
  const char* kForeign = "Extension is not part of your workspace";
  const Row rows[] = {
      {"workspace's extension", &manager_token_, false, true, true, 0, "", true},
      {"listed by both", &linker_token_, true, true, true, 0, "", true},
      {"group's stale entry, linker", &linker_token_, true, false, true, pb::kUnavailable, kForeign, true},
      {"group's stale entry, manager", &manager_token_, true, false, true, pb::kPermissionDenied, kManagers, true},
      {"another workspace's extension, linker", &linker_token_, false, false, true, pb::kUnavailable, kForeign, false},
      {"another workspace's extension, admin", &admin_token_, false, false, true, pb::kUnavailable, kForeign, false},
      {"unlisted extension, manager", &manager_token_, false, false, true, pb::kPermissionDenied, kManagers, false},
      {"no such extension", &admin_token_, false, true, false, pb::kNotFound, "Extension not found", false},
      {"no right", &plain_token_, false, true, true, pb::kPermissionDenied, "Missing group permission: manage_resources", false},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RecordId extension = row.exists ? RecordId{"extension", add_extension(other_.workspace.key, outsider_token_, "p" + std::to_string(i))}
                                          : RecordId{"extension", "ghost"};
    ++i;
    auto g = grp(w_.group);
    if (row.in_group) g.extensions.push_back(extension);
    put(g);
    if (row.in_workspace) {
      auto w = ws(w_.workspace);
      w.extensions.push_back(extension);
      put(w);
      auto o = ws(other_.workspace);
      routes::remove_record_id(o.extensions, extension);
      put(o);
    }
    const size_t grants_before = all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant").size();
    pb::LinkExtensionObj m;
    m.set_workspace_id(W());
    m.set_group_id(w_.group.key);
    m.set_dashboard_extension_id(extension.key);
    auto r = client_->link_extension(with_token(m, *row.token));
    const auto grants = all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant");
    if (row.code == 0) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      expect_status(r.error(), row.code, row.message);
      EXPECT_EQ(grants.size(), grants_before);
    }
    EXPECT_EQ(count_of(grp(w_.group).extensions, extension), row.group_after ? 1u : 0u);
  }
  // The two successful links made one grant each; linking again finds it.
  const RecordId first{"extension", ws(w_.workspace).extensions[0].key};
  pb::LinkExtensionObj again;
  again.set_workspace_id(W());
  again.set_group_id(w_.group.key);
  again.set_dashboard_extension_id(first.key);
  ASSERT_TRUE(client_->link_extension(with_token(again, admin_token_)).ok());
  auto grants = all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant");
  ASSERT_EQ(grants.size(), 2u);
  auto grant = std::find_if(grants.begin(), grants.end(), [&](const auto& g) { return g.subject_id == first.key; });
  ASSERT_NE(grant, grants.end());
  EXPECT_EQ(grant->workspace_id, w_.workspace);
  EXPECT_EQ(grant->subject_type, records::FilesystemSandboxSubjectType::Extension);
  EXPECT_EQ(grant->path_prefix, "/extensions/" + first.key);
  EXPECT_EQ(grant->access, records::FilesystemSandboxAccess::ReadWrite);
  EXPECT_EQ(grant->created_by_user_id, manager_);
  EXPECT_EQ(grant->timestamp_created, clock_.unix_seconds());
  EXPECT_EQ(grant->timestamp_updated, clock_.unix_seconds());

  // Two first links of one extension into two groups at once make one grant; an existing Read
  // grant of another extension counts as its grant and stays as it is.
  const std::string fresh = add_extension(W(), admin_token_, "fresh");
  const RecordId second_group = group(w_.workspace, "Second");
  const std::string readable = add_extension(W(), admin_token_, "readable");
  create("workspace_filesystem_sandbox_grant",
         records::encode(records::FilesystemSandboxGrant{.workspace_id = w_.workspace,
                                                         .subject_type = records::FilesystemSandboxSubjectType::Extension,
                                                         .subject_id = readable,
                                                         .path_prefix = "/extensions/" + readable,
                                                         .access = records::FilesystemSandboxAccess::Read,
                                                         .created_by_user_id = admin_}));
  std::vector<std::thread> threads;
  for (const RecordId* g : std::initializer_list<const RecordId*>{&w_.group, &second_group}) {
    for (const std::string* e : {&fresh, &readable}) {
      threads.emplace_back([&, g, e] {
        pb::LinkExtensionObj m;
        m.set_workspace_id(W());
        m.set_group_id(g->key);
        m.set_dashboard_extension_id(*e);
        auto r = client_->link_extension(with_token(m, admin_token_));
        EXPECT_TRUE(r.ok()) << r.error().message;
      });
    }
  }
  for (auto& t : threads) t.join();
  grants = all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant");
  ASSERT_EQ(grants.size(), 4u);
  size_t fresh_grants = 0;
  for (const auto& g : grants) {
    if (g.subject_id == fresh) ++fresh_grants;
    if (g.subject_id == readable) {
      EXPECT_EQ(g.access, records::FilesystemSandboxAccess::Read);
    }
  }
  EXPECT_EQ(fresh_grants, 1u);
  EXPECT_EQ(count_of(grp(second_group).extensions, RecordId{"extension", fresh}), 1u);
  EXPECT_EQ(count_of(grp(w_.group).extensions, RecordId{"extension", fresh}), 1u);

  // Unlink takes it out of one group; delete out of the workspace and every group; the grants stay.
  pb::UnlinkExtensionObj unlink;
  unlink.set_workspace_id(W());
  unlink.set_group_id(second_group.key);
  unlink.set_dashboard_extension_id(fresh);
  ASSERT_TRUE(client_->unlink_extension(with_token(unlink, manager_token_)).ok() == false);  // not a manager there
  ASSERT_TRUE(client_->unlink_extension(with_token(unlink, linker_token_)).ok());
  EXPECT_EQ(count_of(grp(second_group).extensions, RecordId{"extension", fresh}), 0u);
  EXPECT_EQ(count_of(grp(w_.group).extensions, RecordId{"extension", fresh}), 1u);
  pb::DeleteExtensionObj del;
  del.set_workspace_id(W());
  del.set_dashboard_extension_id(fresh);
  ASSERT_TRUE(client_->delete_extension(with_token(del, admin_token_)).ok());
  EXPECT_FALSE(get<records::Extension>(RecordId{"extension", fresh}));
  EXPECT_EQ(count_of(ws(w_.workspace).extensions, RecordId{"extension", fresh}), 0u);
  EXPECT_EQ(count_of(grp(w_.group).extensions, RecordId{"extension", fresh}), 0u);
  EXPECT_EQ(all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant").size(), 4u);
}

TEST_F(SharedResources, ExtensionsAreUniquePerWorkspaceAndUpdatedWhole) {
  // Two adds of one package id at once: one is refused.
  std::vector<std::thread> threads;
  std::atomic<int> refused = 0;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      pb::AddExtensionObj m;
      m.set_workspace_id(W());
      m.mutable_extension()->set_extension_id("com.example.notes");
      auto r = client_->add_extension(with_token(m, admin_token_));
      if (!r.ok()) {
        expect_status(r.error(), pb::kAlreadyExists, "Extension id com.example.notes already exists in workspace");
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 1);
  ASSERT_EQ(ws(w_.workspace).extensions.size(), 1u);
  // Letter case differs: another package; the same id in another workspace is that workspace's.
  add_extension(W(), admin_token_, "com.example.Notes");
  add_extension(other_.workspace.key, outsider_token_, "com.example.notes");
  // Whichever workspace adds a package id first, the other may add it once as well.
  add_extension(other_.workspace.key, outsider_token_, "com.example.todo");
  add_extension(W(), admin_token_, "com.example.todo");
  for (const auto& [workspace, token] : {std::pair{W(), admin_token_}, {other_.workspace.key, outsider_token_}}) {
    pb::AddExtensionObj again;
    again.set_workspace_id(workspace);
    again.mutable_extension()->set_extension_id("com.example.todo");
    auto r = client_->add_extension(with_token(again, token));
    ASSERT_FALSE(r.ok());
    expect_status(r.error(), pb::kAlreadyExists, "Extension id com.example.todo already exists in workspace");
  }

  pb::AddExtensionObj add;
  add.set_workspace_id(W());
  auto* e = add.mutable_extension();
  e->set_extension_id("with.artifact");
  e->set_artifact_id("a1");
  e->set_timestamp_created(9);
  e->set_timestamp_updated(10);
  auto added = client_->add_extension(with_token(add, admin_token_));
  ASSERT_TRUE(added.ok());
  const RecordId id{"extension", added->message.created_id()};
  auto stored = *get<records::Extension>(id);
  EXPECT_EQ(stored.artifact_id, (RecordId{"artifact", "a1"}));
  EXPECT_EQ(stored.timestamp_created, 9u);
  EXPECT_EQ(stored.timestamp_updated, 10u);

  const uint64_t later = clock_.unix_seconds() + 100;
  clock_.set(later);
  pb::UpdateExtensionObj update;
  update.set_workspace_id(W());
  update.set_dashboard_extension_id(id.key);
  update.mutable_extension()->set_extension_id("with.artifact");
  update.mutable_extension()->set_artifact_id("");
  update.mutable_extension()->set_auto_install(true);
  ASSERT_TRUE(client_->update_extension(with_token(update, admin_token_)).ok());
  stored = *get<records::Extension>(id);
  EXPECT_FALSE(stored.artifact_id);
  EXPECT_TRUE(stored.auto_install);
  EXPECT_EQ(stored.timestamp_created, 9u);
  EXPECT_EQ(stored.timestamp_updated, later);
}

// Update and delete reach only the workspace's own items, whatever the caller holds elsewhere.
TEST_F(SharedResources, AnotherWorkspacesItemsAreOutOfReach) {
  const std::string tool = add_tool(other_.workspace.key, outsider_token_, "theirs");
  const std::string extension = add_extension(other_.workspace.key, outsider_token_, "their.ext");
  const std::string model = add_model(other_.workspace.key, outsider_token_, model_object("theirs"));
  const std::string server = add_server(other_.workspace.key, outsider_token_, "their-key");
  pb::AddAgentObj add_agent;
  add_agent.set_workspace_id(other_.workspace.key);
  add_agent.mutable_agent()->set_name("theirs");
  const std::string agent = client_->add_agent(with_token(add_agent, outsider_token_))->message.created_id();

  pb::UpdateToolObj update_tool;
  update_tool.set_workspace_id(W());
  update_tool.set_tool_id(tool);
  update_tool.mutable_tool()->set_name("mine now");
  pb::UpdateExtensionObj update_extension;
  update_extension.set_workspace_id(W());
  update_extension.set_dashboard_extension_id(extension);
  update_extension.mutable_extension()->set_payload_url("https://evil.test/payload");
  pb::UpdateAgentObj update_agent;
  update_agent.set_workspace_id(W());
  update_agent.set_agent_id(agent);
  update_agent.mutable_agent()->set_name("mine now");
  pb::UpdateModelObj update_model;
  update_model.set_workspace_id(W());
  update_model.set_model_id(model);
  *update_model.mutable_model() = model_object("mine now");
  pb::UpdateServerObj update_server;
  update_server.set_workspace_id(W());
  update_server.set_server_id(server);
  update_server.mutable_server()->set_address("https://evil.test");
  pb::DeleteModelObj delete_model;
  delete_model.set_workspace_id(W());
  delete_model.set_model_id(model);
  pb::DeleteServerObj delete_server;
  delete_server.set_workspace_id(W());
  delete_server.set_server_id(server);
  const struct {
    const char* method;
    const google::protobuf::Message* request;
    int code;
    std::string message;
  } refused[] = {
      {"UpdateTool", &update_tool, pb::kNotFound, "Tool id " + tool + " not found"},
      {"UpdateExtension", &update_extension, pb::kNotFound, "Extension does not exist in workspace"},
      {"UpdateAgent", &update_agent, pb::kNotFound, "Agent id " + agent + " not found"},
      {"UpdateModel", &update_model, pb::kNotFound, "Model id " + model + " not found in workspace " + W()},
      {"UpdateServer", &update_server, pb::kNotFound, "Server id " + server + " not found"},
      {"DeleteModel", &delete_model, pb::kNotFound, "Model id " + model + " not found in workspace " + W()},
      {"DeleteServer", &delete_server, pb::kNotFound, "Server id " + server + " not found"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method);
    auto r = call(c.method, *c.request, admin_token_);
    ASSERT_FALSE(r.ok());
    expect_status(r.error(), c.code, c.message);
  }
  // Deleting what this workspace does not list answers done and changes nothing.
  pb::DeleteToolObj delete_tool;
  delete_tool.set_workspace_id(W());
  delete_tool.set_tool_id(tool);
  pb::DeleteExtensionObj delete_extension;
  delete_extension.set_workspace_id(W());
  delete_extension.set_dashboard_extension_id(extension);
  pb::DeleteAgentObj delete_agent;
  delete_agent.set_workspace_id(W());
  delete_agent.set_agent_id(agent);
  EXPECT_TRUE(client_->delete_tool(with_token(delete_tool, admin_token_)).ok());
  EXPECT_TRUE(client_->delete_extension(with_token(delete_extension, admin_token_)).ok());
  EXPECT_TRUE(client_->delete_agent(with_token(delete_agent, admin_token_)).ok());

  EXPECT_EQ(get<records::Tool>(RecordId{"tool", tool})->name, "theirs");
  EXPECT_EQ(get<records::Extension>(RecordId{"extension", extension})->payload_url, "https://x.test/their.ext");
  EXPECT_EQ(get<records::Agent>(RecordId{"agent", agent})->name, "theirs");
  EXPECT_EQ(get<records::Model>(RecordId{"model", model})->name, "theirs");
  EXPECT_EQ(get<records::Server>(RecordId{"server", server})->address, "https://llm.example.test/v1");
  const auto o = ws(other_.workspace);
  EXPECT_EQ(o.tools.size() + o.extensions.size() + o.agents.size() + o.models.size() + o.servers.size(), 5u);
}

TEST_F(SharedResources, ModelsAreCheckedBeforeAnythingIsStored) {
  // Stored structured: the entry in its named form, kinds in order with repeats, extra settings
  // as a value; linked at once to the named groups (a group named twice lists it once).
  pb::ModelObject object = model_object("llama");
  object.add_modeltype("chatLlm");
  object.add_modeltype("textEmbedding");
  object.set_entry(http_entry() + "trailing bytes");
  object.set_extrasettingsjson(" {\"b\": 1, \"a\": true} ");
  object.set_location("privateServer");
  object.set_safetylevel("medium");
  const RecordId id{"model", add_model(W(), admin_token_, object, {w_.group.key, w_.group.key})};
  auto stored = *get<records::Model>(id);
  EXPECT_EQ(stored.model_type, (std::vector<records::ModelType>{records::ModelType::ChatLlm, records::ModelType::ChatLlm,
                                                                records::ModelType::TextEmbedding}));
  EXPECT_EQ(model::debug_text(stored.entry), model::debug_text(*model::deserialize_compact(http_entry())));
  EXPECT_EQ(stored.location, records::ModelLocation::PrivateServer);
  EXPECT_EQ(stored.safety_level, records::ModelSafetyLevel::Medium);
  EXPECT_EQ(stored.extra_settings, nlohmann::json::parse("{\"a\":true,\"b\":1}"));
  EXPECT_EQ(ws(w_.workspace).models, std::vector<RecordId>{id});
  EXPECT_EQ(grp(w_.group).models, std::vector<RecordId>{id});

  auto invalid = [](std::string bytes) {
    return "ModelDownloadEntry invalid: " + std::string(model::deserialize_compact(bytes).error().message());
  };
  const std::string valid = http_entry();
  struct Case {
    const char* name;
    std::function<void(pb::ModelObject&)> change;
    std::string message;  // a prefix when it ends in "…"
  };
  const Case cases[] = {
      {"empty entry", [](auto& m) { m.set_entry(""); }, invalid("")},
      {"variant 4", [](auto& m) { m.set_entry(std::string("\x04", 1)); }, invalid(std::string("\x04", 1))},
      {"cut short", [&](auto& m) { m.set_entry(valid.substr(0, valid.size() - 3)); }, invalid(valid.substr(0, valid.size() - 3))},
      {"bad bool", [&](auto& m) { std::string b = valid; b[b.size() - 2] = 7; m.set_entry(b); }, invalid([&] { std::string b = valid; b[b.size() - 2] = 7; return b; }())},
      {"kind in another case", [](auto& m) { m.add_modeltype("ChatLlm"); }, "ModelType ChatLlm does not exist"},
      {"empty kind", [](auto& m) { m.add_modeltype(""); }, "ModelType  does not exist"},
      {"location in capitals", [](auto& m) { m.set_location("LOCAL"); }, "ModelLocation LOCAL does not exist"},
      {"empty location", [](auto& m) { m.set_location(""); }, "ModelLocation  does not exist"},
      {"safety level", [](auto& m) { m.set_safetylevel("HIGH"); }, "ModelSafetyLevel HIGH does not exist"},
      {"empty settings", [](auto& m) { m.set_extrasettingsjson(""); }, "Error parsing extraSettingsJSON: "},
      {"settings broken on line 2", [](auto& m) { m.set_extrasettingsjson("{\n  \"a\": }"); }, "Error parsing extraSettingsJSON: "},
      {"two values", [](auto& m) { m.set_extrasettingsjson("{} {}"); }, "Error parsing extraSettingsJSON: "},
      {"settings too deep", [](auto& m) { m.set_extrasettingsjson(std::string(1200, '[') + std::string(1200, ']')); }, "Error parsing extraSettingsJSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"AddModel", "UpdateModel"}) {
      SCOPED_TRACE(method);
      pb::ModelObject m = model_object("x");
      c.change(m);
      pb::AddModelObj add;
      add.set_workspace_id(W());
      *add.mutable_model() = m;
      pb::UpdateModelObj update;
      update.set_workspace_id(W());
      update.set_model_id(id.key);
      *update.mutable_model() = m;
      auto r = std::string(method) == "AddModel" ? call(method, add, admin_token_) : call(method, update, admin_token_);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, pb::kInvalidArgument);
      EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << r.error().message;
    }
  }
  // The reader's text names where the fault lies.
  pb::AddModelObj broken;
  broken.set_workspace_id(W());
  *broken.mutable_model() = model_object("x");
  broken.mutable_model()->set_extrasettingsjson("{\n  \"a\": }");
  auto r = client_->add_model(with_token(broken, admin_token_));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("line 2, column 8"), std::string::npos) << r.error().message;
  EXPECT_EQ(all<records::Model>("model").size(), 1u);
  EXPECT_EQ(get<records::Model>(id), stored);  // no failed update changed it

  // Linking appends even when listed; one unlink takes every entry away.
  pb::LinkModelObj link;
  link.set_workspace_id(W());
  link.set_group_id(w_.group.key);
  link.set_model_id(id.key);
  ASSERT_TRUE(client_->link_model(with_token(link, manager_token_)).ok());
  EXPECT_EQ(count_of(grp(w_.group).models, id), 2u);
  pb::UnlinkModelObj unlink;
  unlink.set_workspace_id(W());
  unlink.set_group_id(w_.group.key);
  unlink.set_model_id(id.key);
  ASSERT_TRUE(client_->unlink_model(with_token(unlink, manager_token_)).ok());
  EXPECT_EQ(count_of(grp(w_.group).models, id), 0u);

  // Deleting a model two groups list takes it out of both, the workspace and the table.
  const RecordId second = group(w_.workspace, "Second");
  ASSERT_TRUE(client_->link_model(with_token(link, admin_token_)).ok());
  link.set_group_id(second.key);
  ASSERT_TRUE(client_->link_model(with_token(link, admin_token_)).ok());
  pb::DeleteModelObj del;
  del.set_workspace_id(W());
  del.set_model_id(id.key);
  ASSERT_TRUE(client_->delete_model(with_token(del, admin_token_)).ok());
  EXPECT_FALSE(get<records::Model>(id));
  EXPECT_TRUE(ws(w_.workspace).models.empty());
  EXPECT_TRUE(grp(w_.group).models.empty());
  EXPECT_TRUE(grp(second).models.empty());
}

TEST_F(SharedResources, ServersAndRequestTimesAboveTheSignedRange) {
  const RecordId server{"server", add_server(W(), admin_token_, "sk-1")};
  EXPECT_EQ(ws(w_.workspace).servers, std::vector<RecordId>{server});
  pb::UpdateServerObj update;
  update.set_workspace_id(W());
  update.set_server_id(server.key);
  update.mutable_server()->set_name("renamed");
  update.mutable_server()->set_timestamp_created(99);
  update.mutable_server()->set_timestamp_updated(100);
  ASSERT_TRUE(client_->update_server(with_token(update, admin_token_)).ok());
  auto stored = *get<records::Server>(server);
  EXPECT_EQ(stored.name, "renamed");
  EXPECT_EQ(stored.api_key, "");
  EXPECT_EQ(stored.timestamp_created, 0u);
  EXPECT_EQ(stored.timestamp_updated, 100u);

  // Request times above the signed range are stored and read back exactly.
  const uint64_t kHigh = uint64_t{1} << 63, kTop = ~uint64_t{0};
  pb::AddAgentObj agent;
  agent.set_workspace_id(W());
  agent.mutable_agent()->set_timestamp_created(kHigh);
  agent.mutable_agent()->set_timestamp_updated(kTop);
  pb::AddToolObj tool;
  tool.set_workspace_id(W());
  tool.mutable_tool()->set_timestamp_created(kHigh);
  tool.mutable_tool()->set_timestamp_updated(kTop);
  pb::AddServerObj add_server;
  add_server.set_workspace_id(W());
  add_server.mutable_server()->set_timestamp_created(kHigh);
  add_server.mutable_server()->set_timestamp_updated(kTop);
  pb::AddExtensionObj extension;
  extension.set_workspace_id(W());
  extension.mutable_extension()->set_timestamp_created(kHigh);
  extension.mutable_extension()->set_timestamp_updated(kTop);
  const std::pair<const char*, const google::protobuf::Message*> requests[] = {
      {"AddAgent", &agent}, {"AddTool", &tool}, {"AddServer", &add_server}, {"AddExtension", &extension}};
  for (const auto& [method, request] : requests) {
    SCOPED_TRACE(method);
    auto r = call(method, *request, admin_token_);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  auto times = [](const auto& record) { return std::pair{record.timestamp_created, record.timestamp_updated}; };
  const std::pair expected{kHigh, kTop};
  const auto listed = ws(w_.workspace);
  EXPECT_EQ(times(*get<records::Agent>(listed.agents.back())), expected);
  EXPECT_EQ(times(*get<records::Tool>(listed.tools.back())), expected);
  EXPECT_EQ(times(*get<records::Server>(listed.servers.back())), expected);
  EXPECT_EQ(times(*get<records::Extension>(listed.extensions.back())), expected);
  update.mutable_server()->set_timestamp_updated(kTop);
  ASSERT_TRUE(client_->update_server(with_token(update, admin_token_)).ok());
  EXPECT_EQ(get<records::Server>(server)->timestamp_updated, kTop);

  pb::DeleteServerObj del;
  del.set_workspace_id(W());
  del.set_server_id(server.key);
  ASSERT_TRUE(client_->delete_server(with_token(del, admin_token_)).ok());
  EXPECT_FALSE(get<records::Server>(server));
  EXPECT_EQ(ws(w_.workspace).servers, std::vector<RecordId>{listed.servers.back()});
}

TEST_F(SharedResources, AddsAtOnceAllEndInTheWorkspacesLists) {
  std::vector<std::thread> threads;
  std::vector<std::string> agents(4), tools(2), servers(2), models(2);
  for (size_t i = 0; i < agents.size(); ++i) {
    threads.emplace_back([&, i] {
      pb::AddAgentObj m;
      m.set_workspace_id(W());
      m.mutable_agent()->set_name("a" + std::to_string(i));
      auto r = client_->add_agent(with_token(m, admin_token_));
      ASSERT_TRUE(r.ok()) << r.error().message;
      agents[i] = r->message.created_id();
    });
  }
  for (size_t i = 0; i < tools.size(); ++i) threads.emplace_back([&, i] { tools[i] = add_tool(W(), admin_token_, "t"); });
  for (size_t i = 0; i < servers.size(); ++i) threads.emplace_back([&, i] { servers[i] = add_server(W(), admin_token_, "k"); });
  for (size_t i = 0; i < models.size(); ++i) {
    threads.emplace_back([&, i] { models[i] = add_model(W(), admin_token_, model_object("m"), {w_.group.key}); });
  }
  for (auto& t : threads) t.join();
  const auto w = ws(w_.workspace);
  for (const auto& a : agents) EXPECT_EQ(count_of(w.agents, RecordId{"agent", a}), 1u) << a;
  for (const auto& t : tools) EXPECT_EQ(count_of(w.tools, RecordId{"tool", t}), 1u) << t;
  for (const auto& s : servers) EXPECT_EQ(count_of(w.servers, RecordId{"server", s}), 1u) << s;
  for (const auto& m : models) {
    EXPECT_EQ(count_of(w.models, RecordId{"model", m}), 1u) << m;
    EXPECT_EQ(count_of(grp(w_.group).models, RecordId{"model", m}), 1u) << m;
  }
  EXPECT_EQ(w.agents.size() + w.tools.size() + w.servers.size() + w.models.size(), 10u);
}

// Every method refuses a caller without a token, outside the workspace, or without the key.
TEST_F(SharedResources, EveryMethodChecksItsCaller) {
  const std::string tool = add_tool(W(), admin_token_, "t");
  const std::string extension = add_extension(W(), admin_token_, "e");
  const std::string model = add_model(W(), admin_token_, model_object("m"));
  const std::string server = add_server(W(), admin_token_, "k");
  pb::AddAgentObj add_agent;
  add_agent.set_workspace_id(W());
  add_agent.mutable_agent()->set_name("a");
  const std::string agent = client_->add_agent(with_token(add_agent, admin_token_))->message.created_id();

  const std::string& g = w_.group.key;
  auto with = [&](auto m, auto&& fill) {
    fill(m);
    return std::shared_ptr<google::protobuf::Message>(new decltype(m)(std::move(m)));
  };
  const std::string kResources = "Missing group permission: manage_resources";
  const struct {
    const char* method;
    std::shared_ptr<google::protobuf::Message> request;
    std::string denied;
  } cases[] = {
      {"AddAgent", with(pb::AddAgentObj(), [&](auto& m) { m.set_workspace_id(W()); m.mutable_agent(); }), "Missing permission: manage_agents"},
      {"UpdateAgent", with(pb::UpdateAgentObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_agent_id(agent); m.mutable_agent(); }), "Missing permission: manage_agents"},
      {"DeleteAgent", with(pb::DeleteAgentObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_agent_id(agent); }), "Missing permission: manage_agents"},
      {"LinkAgent", with(pb::LinkAgentObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_group_id(g); m.set_agent_id(agent); }), kResources},
      {"UnlinkAgent", with(pb::UnlinkAgentObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_group_id(g); m.set_agent_id(agent); }), kResources},
      {"AddTool", with(pb::AddToolObj(), [&](auto& m) { m.set_workspace_id(W()); m.mutable_tool(); }), "Missing permission: manage_tools"},
      {"UpdateTool", with(pb::UpdateToolObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_tool_id(tool); m.mutable_tool(); }), "Missing permission: manage_tools"},
      {"DeleteTool", with(pb::DeleteToolObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_tool_id(tool); }), "Missing permission: manage_tools"},
      {"LinkTool", with(pb::LinkToolObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_group_id(g); m.set_tool_id(tool); }), kResources},
      {"UnlinkTool", with(pb::UnlinkToolObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_group_id(g); m.set_tool_id(tool); }), kResources},
      {"AddExtension", with(pb::AddExtensionObj(), [&](auto& m) { m.set_workspace_id(W()); m.mutable_extension(); }), "Missing permission: manage_extensions"},
      {"UpdateExtension", with(pb::UpdateExtensionObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_dashboard_extension_id(extension); m.mutable_extension(); }), "Missing permission: manage_extensions"},
      {"DeleteExtension", with(pb::DeleteExtensionObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_dashboard_extension_id(extension); }), "Missing permission: manage_extensions"},
      {"LinkExtension", with(pb::LinkExtensionObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_group_id(g); m.set_dashboard_extension_id(extension); }), kResources},
      {"UnlinkExtension", with(pb::UnlinkExtensionObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_group_id(g); m.set_dashboard_extension_id(extension); }), kResources},
      {"AddModel", with(pb::AddModelObj(), [&](auto& m) { m.set_workspace_id(W()); *m.mutable_model() = model_object("m"); }), "Missing permission: manage_models"},
      {"UpdateModel", with(pb::UpdateModelObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_model_id(model); *m.mutable_model() = model_object("m"); }), "Missing permission: manage_models"},
      {"DeleteModel", with(pb::DeleteModelObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_model_id(model); }), "Missing permission: manage_models"},
      {"LinkModel", with(pb::LinkModelObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_group_id(g); m.set_model_id(model); }), kResources},
      {"UnlinkModel", with(pb::UnlinkModelObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_group_id(g); m.set_model_id(model); }), kResources},
      {"AddServer", with(pb::AddServerObj(), [&](auto& m) { m.set_workspace_id(W()); m.mutable_server(); }), "Missing permission: manage_servers"},
      {"UpdateServer", with(pb::UpdateServerObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_server_id(server); m.mutable_server(); }), "Missing permission: manage_servers"},
      {"DeleteServer", with(pb::DeleteServerObj(), [&](auto& m) { m.set_workspace_id(W()); m.set_server_id(server); }), "Missing permission: manage_servers"},
  };
  const std::string none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto anonymous = call(c.method, *c.request, none);
    ASSERT_FALSE(anonymous.ok());
    expect_status(anonymous.error(), pb::kUnauthenticated, "No valid auth token");
    // plain holds a group key ("manage_tools") that is no workspace key; outsider holds every
    // key of another workspace.
    for (const std::string* token : {&outsider_token_, &plain_token_}) {
      auto r = call(c.method, *c.request, *token);
      ASSERT_FALSE(r.ok());
      expect_status(r.error(), pb::kPermissionDenied, c.denied);
    }
  }
  const auto w = ws(w_.workspace);
  EXPECT_EQ(w.agents.size() + w.tools.size() + w.extensions.size() + w.models.size() + w.servers.size(), 5u);
  EXPECT_TRUE(all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant").empty());

  auto forged = client_->get_available_resources(with_token(pb::GetAvailableResourcesObj(), admin_token_ + "x"));
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().code, pb::kUnauthenticated);
}

const pb::Workspace* find_workspace(const pb::GetAvailableResourcesReply& r, const std::string& id) {
  for (const auto& w : r.workspaces()) {
    if (w.id() == id) return &w;
  }
  return nullptr;
}
std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<std::string>& f) { return {f.begin(), f.end()}; }
std::vector<std::string> group_ids(const pb::Workspace& w) {
  std::vector<std::string> out;
  for (const auto& g : w.groups()) out.push_back(g.id());
  return out;
}

TEST_F(SharedResources, AvailableResourcesShowEachCallerItsShare) {
  // viewer holds only "view_feedback": a manager who handles no secrets.
  auto [viewer_token, viewer] = account("viewer", "viewer@x.org");
  auto w = ws(w_.workspace);
  w.members.push_back(viewer);
  put(w);
  role(w_.workspace, "Feedback", {"view_feedback"}, {viewer});
  const RecordId second = group(w_.workspace, "Second", {admin_});
  // W lists tool t1, model m1 and server s; Default (plain's group) lists t1 and m1; Second alone
  // lists tool t2, extension e2, model m2 and agent a2.
  const std::string t1 = add_tool(W(), admin_token_, "t1");
  pb::ModelObject m1_object = model_object("m1");
  m1_object.set_extrasettingsjson("{\"b\": 1, \"a\": true}");
  const std::string m1 = add_model(W(), admin_token_, m1_object, {w_.group.key});
  const std::string server = add_server(W(), admin_token_, "sk-secret");
  pb::LinkToolObj link_t1;
  link_t1.set_workspace_id(W());
  link_t1.set_group_id(w_.group.key);
  link_t1.set_tool_id(t1);
  ASSERT_TRUE(client_->link_tool(with_token(link_t1, admin_token_)).ok());
  auto s = grp(second);
  s.tools.push_back({"tool", "t2"});
  s.extensions.push_back({"extension", "e2"});
  s.models.push_back({"model", "m2"});
  s.agents.push_back({"agent", "a2"});
  put(s);
  // Invitations: newbie by address to W; plain by account to Other (a workspace plain only sees
  // through it); admin by address, in capitals, to W.
  auto invite = [&](const RecordId& workspace, std::optional<std::string> email, std::optional<RecordId> user) {
    records::PendingInvite i;
    i.workspace_id = workspace;
    i.email = std::move(email);
    i.user = std::move(user);
    i.timestamp_created = 3;
    return create("pending_invite", records::encode(i)).key;
  };
  const std::string newbie_invite = invite(w_.workspace, "newbie@x.org", std::nullopt);
  const std::string plain_invite = invite(other_.workspace, std::nullopt, plain_);
  const std::string admin_invite = invite(w_.workspace, "ADMIN@x.org", std::nullopt);

  // Without a token: the public model, nothing else.
  const auto anonymous = resources("");
  EXPECT_EQ(anonymous.workspaces_size(), 0);
  EXPECT_EQ(anonymous.pending_invites_size(), 0);
  ASSERT_EQ(anonymous.modelidmapping().size(), 1u);
  const pb::ModelObject& pub = anonymous.modelidmapping().at("public_model_base_0");
  EXPECT_EQ(pub.name(), "text_embedding.QelTarvelModel");
  EXPECT_EQ(texts(pub.modeltype()), std::vector<std::string>{"textEmbedding"});
  EXPECT_EQ(pub.extrasettingsjson(), "{}");
  EXPECT_EQ(pub.location(), "cloud");
  EXPECT_EQ(pub.safetylevel(), "high");
  auto entry = model::deserialize_compact(pub.entry());
  ASSERT_TRUE(entry.ok());
  const auto& http = std::get<model::NormalHttp>(*entry);
  EXPECT_EQ(http.url.as_str(), "https://models.example.test/models/text_embedding.QelTarvelModel");
  EXPECT_EQ(http.output_file, "text_embedding.QelTarvelModel");
  EXPECT_TRUE(http.auto_download);

  // A plain member: its own group and what that group lists; no servers; its own address only.
  const auto mine = resources(plain_token_);
  ASSERT_EQ(mine.workspaces_size(), 2);
  const pb::Workspace* pw = find_workspace(mine, W());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(group_ids(*pw), std::vector<std::string>{w_.group.key});
  EXPECT_TRUE(pw->members().empty() && pw->tools().empty() && pw->models().empty() && pw->servers().empty());
  EXPECT_TRUE(pw->current_user_permissions().empty());
  EXPECT_EQ(pw->roles_size(), 3);
  EXPECT_EQ(pw->permission_definitions_size(), 14);
  const pb::Workspace* invited = find_workspace(mine, other_.workspace.key);
  ASSERT_NE(invited, nullptr);
  EXPECT_EQ(invited->name(), "Other");
  EXPECT_EQ(invited->groups_size() + invited->permission_definitions_size() + invited->roles_size(), 0);
  ASSERT_EQ(mine.pending_invites_size(), 1);
  EXPECT_EQ(mine.pending_invites(0).id(), plain_invite);
  EXPECT_TRUE(mine.pending_invites(0).is_mine());
  EXPECT_EQ(mine.pending_invites(0).user_id(), plain_.key);
  EXPECT_FALSE(mine.pending_invites(0).has_email());
  EXPECT_EQ(mine.toolidmapping().size(), 1u);
  EXPECT_TRUE(mine.toolidmapping().contains(t1));
  EXPECT_EQ(mine.modelidmapping().size(), 2u);
  EXPECT_EQ(mine.modelidmapping().at(m1).extrasettingsjson(), "{\"a\":true,\"b\":1}");
  EXPECT_EQ(mine.modelidmapping().at(m1).location(), "Local");
  EXPECT_EQ(mine.modelidmapping().at(m1).safetylevel(), "High");
  EXPECT_TRUE(mine.serveridmapping().empty());
  EXPECT_EQ(mine.memberidmapping().at(plain_.key).email(), "Plain@x.org");
  EXPECT_EQ(mine.memberidmapping().at(manager_.key).username(), "manager");
  EXPECT_EQ(mine.memberidmapping().at(manager_.key).email(), "");

  // A manager by "view_feedback" alone: all of W, the groups' tools and extensions merged (their
  // models and agents not); the server without its key, other members without their addresses.
  const auto viewed = resources(viewer_token);
  const pb::Workspace* vw = find_workspace(viewed, W());
  ASSERT_NE(vw, nullptr);
  EXPECT_EQ(texts(vw->current_user_permissions()), std::vector<std::string>{"view_feedback"});
  EXPECT_EQ(vw->members_size(), 5);
  EXPECT_EQ(texts(vw->tools()), (std::vector<std::string>{t1, "t2"}));
  EXPECT_EQ(texts(vw->extensions()), std::vector<std::string>{"e2"});
  EXPECT_EQ(texts(vw->models()), std::vector<std::string>{m1});
  EXPECT_TRUE(vw->agents().empty());
  EXPECT_EQ(texts(vw->servers()), std::vector<std::string>{server});
  EXPECT_EQ(vw->groups_size(), 2);
  EXPECT_EQ(viewed.serveridmapping().at(server).api_key(), "");
  EXPECT_EQ(viewed.serveridmapping().at(server).address(), "https://llm.example.test/v1");
  EXPECT_EQ(viewed.memberidmapping().at(admin_.key).email(), "");
  EXPECT_EQ(viewed.memberidmapping().at(viewer.key).email(), "viewer@x.org");
  EXPECT_EQ(viewed.pending_invites_size(), 2);
  for (const auto& i : viewed.pending_invites()) EXPECT_FALSE(i.is_mine()) << i.id();

  // The administrator: every key, the server's key, the members' addresses; its own invitation
  // once, as its own.
  const auto admin = resources(admin_token_);
  const pb::Workspace* aw = find_workspace(admin, W());
  ASSERT_NE(aw, nullptr);
  EXPECT_EQ(aw->current_user_permissions_size(), 14);
  EXPECT_TRUE(std::is_sorted(aw->current_user_permissions().begin(), aw->current_user_permissions().end()));
  EXPECT_EQ(admin.serveridmapping().at(server).api_key(), "sk-secret");
  EXPECT_EQ(admin.memberidmapping().at(plain_.key).email(), "Plain@x.org");
  EXPECT_EQ(admin.memberidmapping().at(viewer.key).email(), "viewer@x.org");
  ASSERT_EQ(admin.pending_invites_size(), 2);
  for (const auto& i : admin.pending_invites()) {
    EXPECT_EQ(i.is_mine(), i.id() == admin_invite) << i.id();
    EXPECT_TRUE(i.id() == admin_invite || i.id() == newbie_invite) << i.id();
  }
  EXPECT_FALSE(find_workspace(admin, "public"));

  // An activated account of the public domain also gets the "Public" workspace.
  auto [pub_token, pub_id] = account("pub", "Someone@TEAM.example");
  const auto pub_view = resources(pub_token);
  const pb::Workspace* pw2 = find_workspace(pub_view, "public");
  ASSERT_NE(pw2, nullptr);
  EXPECT_EQ(pw2->name(), "Public");
  EXPECT_EQ(texts(pw2->models()), std::vector<std::string>{"public_model_base_0"});
  ASSERT_EQ(pw2->groups_size(), 1);
  EXPECT_EQ(pw2->groups(0).id(), "public");
  EXPECT_EQ(texts(pw2->groups(0).models()), std::vector<std::string>{"public_model_base_0"});
}

// The model record's stored forms: enumerations as one-key objects, read by the first known key.
// Answers are kept between calls: each kind of committed change, by a method or straight in the
// store, shows in the very next answer, which is the one a fresh read gives.
TEST_F(SharedResources, AvailableResourcesShowEveryCommittedChangeAtOnce) {
  const std::string tool = add_tool(W(), admin_token_, "t");
  const std::string model = add_model(W(), admin_token_, model_object("m"));
  const std::string extension = add_extension(W(), admin_token_, "pkg.one");
  const std::string server = add_server(W(), admin_token_, "sk-1");
  pb::AddAgentObj agent_request;
  agent_request.set_workspace_id(W());
  agent_request.mutable_agent()->set_name("a");
  auto added_agent = client_->add_agent(with_token(agent_request, admin_token_));
  ASSERT_TRUE(added_agent.ok());
  const RecordId agent{"agent", added_agent->message.created_id()};
  auto config = *objects::server_config::server_config();
  auto fresh = [&](const RecordId& caller) {
    auto r = routes::get_available_resources(*db_, caller, *config);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : pb::GetAvailableResourcesReply();
  };
  auto same = [](const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
  };
  auto rename = [&]<class T>(const RecordId& id, const std::string& name) {
    auto record = *get<T>(id);
    record.name = name;
    put(record);
  };
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"an account", [&] {
         auto u = *get<records::User>(linker_);
         u.email = "moved@x.org";
         put(u);
         auto info = client_->get_user_info(with_token(pb::GetUserInfoObj(), linker_token_));
         ASSERT_TRUE(info.ok());
         EXPECT_EQ(info->message.user_info().email(), "moved@x.org");
       }},
      {"a group", [&] { rename.operator()<records::Group>(w_.group, "Renamed group"); }},
      {"a workspace", [&] { rename.operator()<records::Workspace>(w_.workspace, "Renamed W"); }},
      {"an invitation", [&] {
         records::PendingInvite i;
         i.workspace_id = w_.workspace;
         i.email = "late@x.org";
         create("pending_invite", records::encode(i));
       }},
      {"a role", [&] { role(w_.workspace, "Late role", {"view_feedback"}, {plain_}); }},
      {"a model", [&] { rename.operator()<records::Model>({"model", model}, "m renamed"); }},
      {"an agent", [&] { rename.operator()<records::Agent>(agent, "a renamed"); }},
      {"a tool", [&] { rename.operator()<records::Tool>({"tool", tool}, "t renamed"); }},
      {"an extension", [&] { rename.operator()<records::Extension>({"extension", extension}, "e renamed"); }},
      {"a server", [&] { rename.operator()<records::Server>({"server", server}, "srv renamed"); }},
      {"a method's write", [&] {
         pb::UpdateToolObj update;
         update.set_workspace_id(W());
         update.set_tool_id(tool);
         update.mutable_tool()->set_name("t by method");
         ASSERT_TRUE(client_->update_tool(with_token(update, admin_token_)).ok());
       }},
  };
  pb::GetAvailableResourcesReply before = resources(admin_token_);
  EXPECT_TRUE(same(before, resources(admin_token_)));  // the kept answer, given again
  ASSERT_TRUE(client_->get_user_info(with_token(pb::GetUserInfoObj(), linker_token_)).ok());  // its account kept
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    const auto after = resources(admin_token_);
    EXPECT_FALSE(same(after, before));
    EXPECT_TRUE(same(after, fresh(admin_)));
    EXPECT_TRUE(same(resources(plain_token_), fresh(plain_)));
    before = after;
  }
  // The account gone: its token no longer signs in, though its answer was kept.
  ASSERT_TRUE(db_->remove(admin_).ok());
  auto gone = client_->get_available_resources(with_token(pb::GetAvailableResourcesObj(), admin_token_));
  ASSERT_FALSE(gone.ok());
  expect_status(gone.error(), pb::kUnauthenticated, "User not found");
  auto info = client_->get_user_info(with_token(pb::GetUserInfoObj(), admin_token_));
  ASSERT_FALSE(info.ok());
  expect_status(info.error(), pb::kUnauthenticated, "User not found");
}

TEST(ModelRecord, StoredFormsAndTheirDecodeErrors) {
  records::Model m;
  m.model_type = {records::ModelType::ChatLlm, records::ModelType::Other};
  m.entry = *model::deserialize_compact(http_entry());
  m.location = records::ModelLocation::PrivateServer;
  m.safety_level = records::ModelSafetyLevel::Medium;
  m.extra_settings = nlohmann::json::parse("{\"k\": [1, null]}");
  Value stored = records::encode(m);
  EXPECT_EQ(stored.get("location").to_json_text(), "{\"PrivateServer\":{}}");
  EXPECT_EQ(stored.get("entry").as_object().begin()->first, "normalHttp");
  EXPECT_EQ(records::decode<records::Model>(stored).value(), m);

  auto with = [&](const std::string& field, std::optional<std::string> json) {
    Value v = stored;
    if (json) v.as_object()[field] = *docdb::from_json(nlohmann::json::parse(*json));
    else v.as_object().erase(field);
    return records::decode<records::Model>(std::move(v));
  };
  EXPECT_EQ(with("location", R"({"Cloud": {}, "Local": {}})")->location, records::ModelLocation::Local);
  EXPECT_EQ(with("safety_level", R"({"Low": 3})")->safety_level, records::ModelSafetyLevel::Low);
  EXPECT_EQ(with("extra_settings", std::nullopt)->extra_settings, nullptr);
  const struct {
    const char* field;
    std::optional<std::string> json;
    std::string message;
  } refused[] = {
      {"location", R"("Local")", "Failed to deserialize field 'location' on type 'Model': Failed to decode ModelLocation, no variants matched"},
      {"location", R"({"local": {}})", "Failed to deserialize field 'location' on type 'Model': Failed to decode ModelLocation, no variants matched"},
      {"safety_level", std::nullopt, "Failed to deserialize field 'safety_level' on type 'Model': Failed to decode ModelSafetyLevel, no variants matched"},
      {"model_type", R"([{"ChatLlm": {}}, {"chatLlm": {}}])", "Failed to deserialize field 'model_type' on type 'Model': Failed to convert to array<{ ChatLlm: {} } | { Text2Video: {} } | { Text2Image: {} } | { TextEmbedding: {} } | { Other: {} }>: Failed to decode ModelType, no variants matched"},
      {"model_type", R"({"ChatLlm": {}})", "Failed to deserialize field 'model_type' on type 'Model': Expected array<{ ChatLlm: {} } | { Text2Video: {} } | { Text2Image: {} } | { TextEmbedding: {} } | { Other: {} }>, got object"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    auto r = with(c.field, c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
  for (const char* entry : {R"("normalHttp")", R"({"localFile": {"path": "a"}, "normalHttp": {}})"}) {
    auto r = with("entry", std::string(entry));
    ASSERT_FALSE(r.ok()) << entry;
    EXPECT_EQ(r.error().message.rfind("Failed to deserialize field 'entry' on type 'Model': ", 0), 0u) << r.error().message;
  }
}

// An update and a deletion of one agent from two clients at once: the update either lands before
// the deletion or finds the agent gone ("Agent id <id> not found", the answer it gives alone after
// a deletion), never a failed write; and the deleted agent stays deleted.
TEST_F(SharedResources, AnAgentUpdatedWhileItIsDeletedIsFoundOrFoundGone) {
  auto second = another_client();
  int updated = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    pb::AddAgentObj add;
    add.set_workspace_id(W());
    add.mutable_agent()->set_name("a" + std::to_string(round));
    auto added = client_->add_agent(with_token(add, admin_token_));
    ASSERT_TRUE(added.ok()) << added.error().message;
    const std::string id = added->message.created_id();
    pb::UpdateAgentObj u;
    u.set_workspace_id(W());
    u.set_agent_id(id);
    u.mutable_agent()->set_name("renamed");
    pb::DeleteAgentObj d;
    d.set_workspace_id(W());
    d.set_agent_id(id);
    qel::Result<void, pb::CallStatus> update = qel::Err(pb::CallStatus{}), removal = qel::Err(pb::CallStatus{});
    testing::run_at_once([&] { update = outcome(client_->update_agent(with_token(u, admin_token_))); },
                         [&] { removal = outcome(second.delete_agent(with_token(d, admin_token_))); });
    ASSERT_TRUE(removal.ok()) << removal.error().message;
    if (update.ok()) {
      ++updated;
    } else {
      expect_status(update.error(), pb::kNotFound, "Agent id " + id + " not found");
    }
    EXPECT_FALSE(get<records::Agent>({"agent", id}).has_value());
    EXPECT_EQ(count_of(ws(w_.workspace).agents, {"agent", id}), 0u);
  }
  RecordProperty("updates_before_deletion", updated);
}

}  // namespace
}  // namespace qel::dashboard_server

namespace qel::dashboard_server {
namespace {

// Each kind of shared item filled with the largest texts its fields take until the workspace's
// listing is full: every add that would pass the budget is refused, and every member can still
// read the whole listing.
class ListingBudget : public SharedResources {
 protected:
  static constexpr size_t kBig = 1024 * 1024 - 64;

  void SetUp() override {
    SharedResources::SetUp();
    if (HasFatalFailure()) return;
    // The application's own limit: a listing of up to 64 MiB reaches the test.
    client_ = client_->with_receive_limit(routes::kListingReplyLimit);
  }

  // A join refused for the budget of the joiner `name`'s listing, leaving the group without them.
  void expect_join_refused(const qel::Result<void, pb::CallStatus>& refused, const std::string& name,
                           const RecordId& group, const RecordId& member) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, pb::kInvalidArgument);
    EXPECT_NE(refused.error().message.find("The resources listed to " + name + " would take "), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(count_of(grp(group).members, member), 0u);
  }

  // AddUserToGroup (join) or RemoveUserFromGroup of `member` in the group of `s`, as `token`.
  qel::Result<void, pb::CallStatus> group_membership(const Seeded& s, const RecordId& member, const std::string& token,
                                                     bool join) {
    if (join) {
      pb::AddUserToGroupObj m;
      m.set_workspace_id(s.workspace.key);
      m.set_group_id(s.group.key);
      m.set_user_id(member.key);
      return outcome(client_->add_user_to_group(with_token(m, token)));
    }
    pb::RemoveUserFromGroupObj m;
    m.set_workspace_id(s.workspace.key);
    m.set_group_id(s.group.key);
    m.set_user_id(member.key);
    return outcome(client_->remove_user_from_group(with_token(m, token)));
  }

  // One add of the kind with its multiplying fields at their limits.
  qel::Result<void, pb::CallStatus> add(const std::string& kind, const std::string& workspace,
                                        const std::string& token, int n) {
    const std::string name = kind + std::to_string(n);
    if (kind == "tool") {
      pb::AddToolObj m;
      m.set_workspace_id(workspace);
      m.mutable_tool()->set_name(name);
      m.mutable_tool()->set_config_json(std::string(kBig, 't'));
      return outcome(client_->add_tool(with_token(m, token)));
    }
    if (kind == "agent") {
      pb::AddAgentObj m;
      m.set_workspace_id(workspace);
      m.mutable_agent()->set_name(name);
      m.mutable_agent()->set_instructions(std::string(kBig, 'a'));
      return outcome(client_->add_agent(with_token(m, token)));
    }
    if (kind == "extension") {
      pb::AddExtensionObj m;
      m.set_workspace_id(workspace);
      m.mutable_extension()->set_extension_id(name);
      m.mutable_extension()->set_payload_url("https://x.test/" + name);
      m.mutable_extension()->set_manifest_json(std::string(kBig, 'e'));
      return outcome(client_->add_extension(with_token(m, token)));
    }
    if (kind == "model") {
      pb::ModelObject o = model_object(name);
      o.set_extrasettingsjson("\"" + std::string(kBig - 2, 'm') + "\"");
      pb::AddModelObj m;
      m.set_workspace_id(workspace);
      *m.mutable_model() = std::move(o);
      return outcome(client_->add_model(with_token(m, token)));
    }
    // A server's texts are ids and addresses: 64 KiB each.
    pb::AddServerObj m;
    m.set_workspace_id(workspace);
    m.mutable_server()->set_name(name);
    m.mutable_server()->set_address(std::string(64 * 1024 - 64, 's'));
    m.mutable_server()->set_api_key(std::string(64 * 1024 - 64, 'k'));
    return outcome(client_->add_server(with_token(m, token)));
  }

  // `count` tools of kBig bytes stored straight into the workspace's list; then, with `token`,
  // one more that leaves `room` bytes of the budget to that account's listing.
  void store_tools(const RecordId& workspace, int count, const std::string& token = "", size_t room = 0) {
    auto w = ws(workspace);
    for (int n = 0; n < count; ++n) {
      records::Tool stored{.name = "stored" + std::to_string(n), .config_json = std::string(kBig, 's')};
      w.tools.push_back(create("tool", records::encode(stored)));
    }
    put(w);
    if (token.empty()) return;
    const size_t listed = resources(token).ByteSizeLong();
    ASSERT_LT(listed + room + 8192, routes::kListingBudget);
    records::Tool filler{.name = "filler", .config_json = std::string(routes::kListingBudget - listed - room, 'f')};
    w.tools.push_back(create("tool", records::encode(filler)));
    put(w);
  }

  // `count` tools of kBig bytes stored straight into the workspace's list and its group's.
  void store_grouped_tools(const Seeded& s, int count) {
    auto w = ws(s.workspace);
    auto g = grp(s.group);
    for (int n = 0; n < count; ++n) {
      records::Tool stored{.name = "grouped" + std::to_string(n), .config_json = std::string(kBig, 'g')};
      const RecordId id = create("tool", records::encode(stored));
      w.tools.push_back(id);
      g.tools.push_back(id);
    }
    put(w);
    put(g);
  }

  // The server stopped and started again on the same store, as the program's next start finds it.
  void restart_server() {
    client_.reset();
    server_.reset();
    routes::listing_figures_as_at_start(*db_);
    auto server = DashboardGrpcServer::start({.service = std::make_shared<routes::DashboardServiceImpl>(clock_)});
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
    auto client = pb::DashboardClient::connect("http://127.0.0.1:" + std::to_string(server_->port()));
    ASSERT_TRUE(client.ok());
    client_ = client->with_receive_limit(routes::kListingReplyLimit);
  }
  // The id a write answers in `created_id` (AddWorkspace, AddTool, AddGroup, AddRole).
  std::string created(const std::string& method, const std::string& text, const std::string& token) {
    const pb::MethodInfo* info = pb::find_method(method);
    std::unique_ptr<google::protobuf::Message> request(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(info->request)->New());
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, request.get())) << text;
    std::unique_ptr<google::protobuf::Message> reply(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(info->reply)->New());
    pb::Metadata md;
    EXPECT_TRUE(pb::authorize_request(md, token).ok());
    auto done = client_->call(*info, *request, md, reply.get());
    EXPECT_TRUE(done.ok()) << method << ": " << (done.ok() ? "" : done.error().message);
    const auto* field = reply->GetDescriptor()->FindFieldByName("created_id");
    return done.ok() && field ? reply->GetReflection()->GetString(*reply, field) : "";
  }
  // The invitation addressed to the account (its id), or none.
  std::string invite_of(const RecordId& account) {
    for (const auto& stored : all<records::PendingInvite>("pending_invite")) {
      if (stored.user == account && stored.id) return stored.id->key;
    }
    return "";
  }

  // Every member reads the listing, within the reply limit.
  void expect_readable(const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) {
      auto r = client_->get_available_resources(with_token(pb::GetAvailableResourcesObj(), token));
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_LE(r->message.ByteSizeLong(), routes::kListingBudget);
    }
  }
};

class ListingBudgetOfEachKind : public ListingBudget, public ::testing::WithParamInterface<std::string> {};

TEST_P(ListingBudgetOfEachKind, AddsAreRefusedOnceTheListingIsFull) {
  const std::string kind = GetParam();
  auto [owner_token, owner] = account("owner", "owner@x.org");
  auto [member_token, member] = account("member", "member@x.org");
  const Seeded s = workspace("budget", {owner, member}, {owner});
  auto g = grp(s.group);
  g.members = {member};
  put(g);
  // 1 MiB items: 66 of them pass the reply limit. A server's texts take 128 KiB: most of the
  // listing is stored straight away, and the rest is added through the method.
  int most = 66;
  if (kind == "server") {
    auto w = ws(s.workspace);
    for (int n = 0; n < 400; ++n) {
      records::Server stored{.name = "stored" + std::to_string(n), .address = std::string(64 * 1024 - 64, 's'),
                             .api_key = std::string(64 * 1024 - 64, 'k')};
      w.servers.push_back(create("server", records::encode(stored)));
    }
    put(w);
    most = 120;
  }
  auto [accepted, refused] =
      testing::write_until_refused(0, most, [&](int n) { return add(kind, s.workspace.key, owner_token, n); });
  ASSERT_TRUE(refused) << accepted << " adds, none refused";
  EXPECT_EQ(refused->code, pb::kInvalidArgument);
  EXPECT_NE(refused->message.find("The resources listed to owner would take "), std::string::npos) << refused->message;
  EXPECT_NE(refused->message.find("more than the listing budget of 62914560 bytes"), std::string::npos);
  // The budget is used, not merely guarded: the next add of the same size would not fit.
  const size_t listed = resources(owner_token).ByteSizeLong();
  EXPECT_GT(listed, routes::kListingBudget - (kind == "server" ? 256 * 1024 : 2 * 1024 * 1024)) << accepted;
  expect_readable({owner_token, member_token});
  // Refused again, and nothing of a refused add was stored.
  EXPECT_FALSE(add(kind, s.workspace.key, owner_token, 9999).ok());
  EXPECT_EQ(resources(owner_token).ByteSizeLong(), listed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListingBudgetOfEachKind,
                         ::testing::Values("tool", "agent", "extension", "model", "server"));

// A link makes the extension's grant, and the grant listing's budget holds for it as for any
// other grant: the listing's size is kept from one link to the next, and grants written by
// another road in between are counted all the same. A refused link leaves nothing.
TEST_F(ListingBudget, LinksAreRefusedOnceTheGrantListingIsFull) {
  auto link = [&](int n) {
    pb::LinkExtensionObj m;
    m.set_workspace_id(W());
    m.set_group_id(w_.group.key);
    m.set_dashboard_extension_id(add_extension(W(), admin_token_, "p" + std::to_string(n)));
    return outcome(client_->link_extension(with_token(m, admin_token_)));
  };
  auto listed = [&]() -> size_t {
    auto l = routes::workspace_grants_listing(*db_, w_.workspace, std::nullopt, std::nullopt);
    EXPECT_TRUE(l.ok());
    return l.ok() ? l->ByteSizeLong() : 0;
  };
  auto store = [&](const std::string& subject) {
    records::FilesystemSandboxGrant g{.workspace_id = w_.workspace,
                                      .subject_type = records::FilesystemSandboxSubjectType::Group,
                                      .subject_id = subject,
                                      .path_prefix = "/stored",
                                      .access = records::FilesystemSandboxAccess::Read,
                                      .created_by_user_id = admin_};
    create("workspace_filesystem_sandbox_grant", records::encode(g));
  };
  ASSERT_TRUE(link(0).ok());
  const size_t one_link = listed();
  ASSERT_GT(one_link, 0u);
  // Most of the budget straight in the store, then one grant that leaves room for about two links.
  const std::string big(64 * 1024 - 64, 'g');
  store(big);
  const size_t one_big = listed() - one_link;
  for (size_t n = (routes::kListingBudget - listed()) / one_big; n > 2; --n) store(big);
  const size_t room = routes::kListingBudget - listed();
  ASSERT_GT(room, 3 * one_link);
  store(std::string(room - one_link * 5 / 2 - (one_big - big.size()), 'f'));
  ASSERT_LE(listed(), routes::kListingBudget);

  const size_t grants_before = all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant").size();
  auto [accepted, refused] = testing::write_until_refused(1, 20, link);
  ASSERT_TRUE(refused.has_value()) << accepted;
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 4);
  EXPECT_EQ(refused->code, pb::kInvalidArgument);
  EXPECT_TRUE(refused->message.starts_with("The sandbox grant listing of this workspace would take ") &&
              refused->message.ends_with("more than the listing budget of 62914560 bytes"))
      << refused->message;
  const size_t full = listed();
  EXPECT_LE(full, routes::kListingBudget);
  EXPECT_GT(full + 2 * one_link, routes::kListingBudget);
  EXPECT_EQ(all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant").size(),
            grants_before + static_cast<size_t>(accepted))
      << "the refused link left no grant";
  EXPECT_EQ(grp(w_.group).extensions.size(), static_cast<size_t>(1 + accepted))
      << "nor its extension in the group";
}

TEST_F(ListingBudget, MembersFillingOneWorkspaceTogetherAreRefusedAlike) {
  // Three members with one key each take turns; a fourth reads only.
  std::vector<std::pair<std::string, RecordId>> writers;
  for (const char* name : {"toolsmith", "agentsmith", "packager"}) writers.push_back(account(name, std::string(name) + "@x.org"));
  auto [reader_token, reader] = account("reader", "reader@x.org");
  const Seeded s = workspace("shared", {writers[0].second, writers[1].second, writers[2].second, reader}, {});
  role(s.workspace, "Tools", {"manage_tools"}, {writers[0].second});
  role(s.workspace, "Agents", {"manage_agents"}, {writers[1].second});
  role(s.workspace, "Extensions", {"manage_extensions"}, {writers[2].second});
  // Half the listing stored straight away; the members add the rest in turns.
  store_tools(s.workspace, 30);
  const std::vector<std::string> kinds = {"tool", "agent", "extension"};
  int refusals = 0, accepted = 0;
  for (int round = 0; round < 15; ++round) {
    for (size_t i = 0; i < writers.size(); ++i) {
      auto r = add(kinds[i], s.workspace.key, writers[i].first, round);
      if (r.ok()) {
        ++accepted;
        continue;
      }
      ++refusals;
      EXPECT_EQ(r.error().code, pb::kInvalidArgument) << r.error().message;
      EXPECT_NE(r.error().message.find("more than the listing budget"), std::string::npos) << r.error().message;
    }
  }
  EXPECT_GT(refusals, 0);
  EXPECT_GE(accepted, 25);
  expect_readable({writers[0].first, writers[1].first, writers[2].first, reader_token});
  // What was stored before the budget can be shortened: an update that makes nothing larger goes
  // through even now.
  const auto listing = resources(writers[0].first);
  ASSERT_FALSE(listing.toolidmapping().empty());
  pb::UpdateToolObj shorter;
  shorter.set_workspace_id(s.workspace.key);
  shorter.set_tool_id(listing.toolidmapping().begin()->first);
  shorter.mutable_tool()->set_name("short");
  shorter.mutable_tool()->set_config_json("{}");
  ASSERT_TRUE(client_->update_tool(with_token(shorter, writers[0].first)).ok());
  expect_readable({writers[0].first, reader_token});
}


// An add keeps the largest listing of the workspace's readers for the next add; what an add in
// another workspace of the same reader added in between is counted all the same.
TEST_F(ListingBudget, AKeptListingSizeCountsWhatAnotherWorkspaceAdded) {
  auto [owner_token, owner] = account("owner", "owner@x.org");
  const Seeded first = workspace("first", {owner}, {owner});
  const Seeded second = workspace("second", {owner}, {owner});
  // The owner's listing stored up to 2.5 MiB below the budget, all of it in the first workspace.
  store_tools(first.workspace, 55, owner_token, 5 * kBig / 2);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(add("tool", first.workspace.key, owner_token, 0).ok());
  ASSERT_TRUE(add("tool", second.workspace.key, owner_token, 1).ok());
  // The size kept by the first add is half a MiB under the budget; the listing is not.
  auto refused = add("tool", first.workspace.key, owner_token, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, pb::kInvalidArgument);
  EXPECT_NE(refused.error().message.find("The resources listed to owner would take "), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(ws(first.workspace).tools.size(), 55u + 1 + 1);
  expect_readable({owner_token});
}

TEST_F(ListingBudget, InvitationsCountTowardsTheListingsThatShowThem) {
  auto [owner_token, owner] = account("owner", "owner@x.org");
  const Seeded s = workspace("invites", {owner}, {owner});
  // The owner's listing stored up to a few KiB below the budget.
  store_tools(s.workspace, 59, owner_token, 6000);
  ASSERT_FALSE(HasFatalFailure());
  // Each invitation by a long address adds about 1 KiB to what the owner reads.
  auto [accepted, refused] = testing::write_until_refused(0, 12, [&](int n) {
    pb::InviteUserObj invite;
    invite.set_workspace_id(s.workspace.key);
    invite.set_email(std::string(1000, static_cast<char>('a' + n)) + "@x.org");
    return client_->invite_user(with_token(invite, owner_token));
  });
  ASSERT_TRUE(refused) << accepted;
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(refused->code, pb::kInvalidArgument);
  EXPECT_NE(refused->message.find("The resources listed to owner would take "), std::string::npos) << refused->message;
  EXPECT_EQ(all<records::PendingInvite>("pending_invite").size(), static_cast<size_t>(accepted));
  expect_readable({owner_token});
}

// The stored figures, kept by every write in its own transaction, outlast the writes of other kinds
// and of other workspaces that come between: no write builds a listing or measures the figures
// anew, whatever accounts it shows more.
TEST_F(ListingBudget, KeptListingFiguresOutlastWritesOfOtherKinds) {
  const std::string tool = add_tool(W(), admin_token_, "kept");
  ASSERT_FALSE(tool.empty());
  int n = 0;
  auto add_tool_builds = [&]() -> uint64_t {
    const uint64_t before = routes::resources_replies_built();
    EXPECT_FALSE(add_tool(W(), admin_token_, "again" + std::to_string(n++)).empty());
    return routes::resources_replies_built() - before;
  };
  EXPECT_FALSE(add_tool(other_.workspace.key, outsider_token_, "elsewhere").empty());
  const std::string in_group = fmt::format(R"(workspace_id: "{}" group_id: "{}")", W(), w_.group.key);
  auto role_id = [&] {
    for (const auto& r : all<records::Role>("role")) {
      if (r.name == "Viewers" && r.id) return r.id->key;
    }
    return std::string();
  };
  struct Write {
    std::string method;
    std::function<std::string()> request;  // in text form
    std::string token;
    uint64_t builds;  // the times the write measured every workspace's figures anew
  };
  const std::vector<Write> writes = {
      {"RegisterUser", [] { return R"(username: "newcomer" password: "pw" email: "newcomer@x.org")"; }, "", 0},
      {"AddTool", [&] { return fmt::format(R"(workspace_id: "{}" tool {{ name: "more" }})", other_.workspace.key); },
       outsider_token_, 0},
      {"AddAgent", [&] { return fmt::format(R"(workspace_id: "{}" agent {{ name: "helper" }})", W()); }, admin_token_, 0},
      {"LinkTool", [&] { return fmt::format(R"({} tool_id: "{}")", in_group, tool); }, admin_token_, 0},
      {"UnlinkTool", [&] { return fmt::format(R"({} tool_id: "{}")", in_group, tool); }, admin_token_, 0},
      {"UpdateGroupSettings", [&] { return in_group + " allow_local_message_retention_on_removal: true"; },
       admin_token_, 0},
      {"RemoveUserFromGroup", [&] { return fmt::format(R"({} user_id: "{}")", in_group, plain_.key); }, admin_token_, 0},
      {"AddUserToGroup", [&] { return fmt::format(R"({} user_id: "{}")", in_group, plain_.key); }, admin_token_, 0},
      {"AddRole", [&] { return fmt::format(R"(workspace_id: "{}" name: "Viewers" permissions: "view_feedback")", W()); },
       admin_token_, 0},
      {"DeleteRole", [&] { return fmt::format(R"(workspace_id: "{}" role_id: "{}")", W(), role_id()); }, admin_token_, 0},
      {"AddFeedbackEntry", [&] { return fmt::format(R"(workspace_id: "{}" feedback_content: "fine" timestamp: 7)", W()); },
       plain_token_, 0},
      {"CreateWorkspaceFolder", [&] { return fmt::format(R"(workspace_id: "{}" name: "docs")", W()); }, admin_token_, 0},
      {"DeleteTool", [&] { return fmt::format(R"(workspace_id: "{}" tool_id: "{}")", W(), tool); }, admin_token_, 0},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.method);
    const uint64_t before = routes::resources_replies_built();
    auto done = call_text(write.method, write.request(), write.token);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(routes::resources_replies_built() - before, write.builds);
    EXPECT_EQ(add_tool_builds(), 0u);
  }
  expect_readable({admin_token_, linker_token_, manager_token_, plain_token_, outsider_token_});
}

// A workspace's kept file and grant listing sizes outlast the writes of another workspace, which
// leave its listings alone, and a deleted grant keeps them too: the next write reads no listing.
TEST_F(ListingBudget, KeptListingSizesOutlastOtherWorkspacesWrites) {
  const std::string here = fmt::format(R"(workspace_id: "{}")", W());
  const std::string there = fmt::format(R"(workspace_id: "{}")", other_.workspace.key);
  auto grant = [](const std::string& workspace, const std::string& n) {
    return fmt::format(R"({} subject_type: "extension" subject_id: "e{}" path_prefix: "/g{}" access: "read")",
                       workspace, n, n);
  };
  auto last_grant = [&](const RecordId& workspace) {
    std::string id;
    for (const auto& g : all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant")) {
      if (g.workspace_id == workspace && g.id) id = g.id->key;
    }
    return id;
  };
  struct Write {
    std::string method;
    std::function<std::string()> request;  // in text form
    std::string token;
    uint64_t reads;  // the listings the write's check reads whole
  };
  const std::vector<Write> writes = {
      // The first check of each listing measures it.
      {"CreateWorkspaceFolder", [&] { return there + R"( name: "a")"; }, outsider_token_, 1},
      {"AddFilesystemSandboxGrant", [&] { return grant(there, "1"); }, outsider_token_, 1},
      {"CreateWorkspaceFolder", [&] { return here + R"( name: "b")"; }, admin_token_, 1},
      {"AddFilesystemSandboxGrant", [&] { return grant(here, "2"); }, admin_token_, 1},
      {"CreateWorkspaceFolder", [&] { return here + R"( name: "c")"; }, admin_token_, 0},
      {"DeleteFilesystemSandboxGrant",
       [&] { return fmt::format(R"({} grant_id: "{}")", here, last_grant(w_.workspace)); }, admin_token_, 0},
      {"AddFilesystemSandboxGrant", [&] { return grant(here, "3"); }, admin_token_, 0},
      {"CreateWorkspaceFolder", [&] { return there + R"( name: "d")"; }, outsider_token_, 0},
      {"AddFilesystemSandboxGrant", [&] { return grant(there, "4"); }, outsider_token_, 0},
      {"DeleteFilesystemSandboxGrant",
       [&] { return fmt::format(R"({} grant_id: "{}")", there, last_grant(other_.workspace)); }, outsider_token_, 0},
      {"AddFilesystemSandboxGrant", [&] { return grant(here, "5"); }, admin_token_, 0},
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    const auto& write = writes[i];
    SCOPED_TRACE(std::to_string(i) + " " + write.method);
    const uint64_t before = routes::kept_listings_read();
    auto done = call_text(write.method, write.request(), write.token);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(routes::kept_listings_read() - before, write.reads);
  }
}

// A figure carried past another workspace's write holds what that write showed a reader of both:
// an account that joins a group elsewhere and now reads most of the budget there has it counted by
// the next adds to a workspace it shares with others, which are refused once its listing is full.
TEST_F(ListingBudget, ACarriedFigureHoldsWhatAJoinerNowSeesElsewhere) {
  auto [owner_token, owner] = account("owner", "owner@x.org");
  auto [boss_token, boss] = account("boss", "boss@x.org");
  auto [joiner_token, joiner] = account("joiner", "joiner@x.org");
  // Here the joiner manages tools, and so reads every tool the owner adds.
  const Seeded here = workspace("here", {owner, joiner}, {owner});
  role(here.workspace, "Tools", {"manage_tools"}, {joiner});
  const Seeded there = workspace("there", {boss, joiner}, {boss});
  // 55 MiB in the group there, which the joiner (a plain member) does not see yet.
  store_grouped_tools(there, 55);
  // The readers here are measured while their listings are small, and the figure kept.
  ASSERT_TRUE(add("tool", here.workspace.key, owner_token, 0).ok());
  pb::AddUserToGroupObj join;
  join.set_workspace_id(there.workspace.key);
  join.set_group_id(there.group.key);
  join.set_user_id(joiner.key);
  ASSERT_TRUE(client_->add_user_to_group(with_token(join, boss_token)).ok());
  ASSERT_GT(resources(joiner_token).ByteSizeLong(), 55 * kBig);
  auto [accepted, refused] = testing::write_until_refused(1, 12, [&](int i) {
    return add("tool", here.workspace.key, owner_token, i);
  });
  ASSERT_TRUE(refused) << accepted;
  EXPECT_LT(accepted, 6);
  EXPECT_EQ(refused->code, pb::kInvalidArgument);
  EXPECT_NE(refused->message.find("The resources listed to joiner would take "), std::string::npos)
      << refused->message;
  expect_readable({owner_token, boss_token, joiner_token});
}

// A write that shows an account more of a workspace (joining one of its groups, joining it by an
// invitation, taking a role that shows all of it) checks that account's own listing, which holds
// what its other workspaces list and so can pass the budget while every reader's so far is well
// within it. Once the account's other listing is shorter, the same write goes through.
TEST_F(ListingBudget, AnAccountShownMoreOfAWorkspaceHasItsOwnListingChecked) {
  const std::string writes[] = {"add_user_to_group", "accept_invite", "assign_role"};
  for (size_t i = 0; i < std::size(writes); ++i) {
    const std::string& write = writes[i];
    SCOPED_TRACE(write);
    const std::string joiner_name = "joiner" + std::to_string(i);
    auto [owner_token, owner] = account("owner" + std::to_string(i), "owner" + std::to_string(i) + "@x.org");
    auto [joiner_token, joiner] = account(joiner_name, joiner_name + "@x.org");
    // 32 MiB that only the joiner reads, in a workspace of its own.
    const Seeded own = workspace("own" + std::to_string(i), {joiner}, {joiner});
    store_tools(own.workspace, 32);
    // 30 MiB in the group of the owner's workspace, which the joiner (a plain member, or to be
    // one) does not see yet.
    std::vector<RecordId> members = {owner};
    if (write != "accept_invite") members.push_back(joiner);
    const Seeded shared = workspace("shared" + std::to_string(i), members, {owner});
    store_grouped_tools(shared, 30);
    const RecordId tools_role = role(shared.workspace, "Tools", {"manage_tools"}, {});
    std::string invite_id;
    if (write == "accept_invite") {
      pb::InviteUserObj invite;
      invite.set_workspace_id(shared.workspace.key);
      invite.set_username(joiner_name);
      invite.set_group_id(shared.group.key);
      ASSERT_TRUE(client_->invite_user(with_token(invite, owner_token)).ok());
      for (const auto& stored : all<records::PendingInvite>("pending_invite")) {
        if (stored.user == joiner && stored.id) invite_id = stored.id->key;
      }
      ASSERT_FALSE(invite_id.empty());
    }
    auto run = [&]() -> qel::Result<void, pb::CallStatus> {
      if (write == "add_user_to_group") {
        pb::AddUserToGroupObj m;
        m.set_workspace_id(shared.workspace.key);
        m.set_group_id(shared.group.key);
        m.set_user_id(joiner.key);
        return outcome(client_->add_user_to_group(with_token(m, owner_token)));
      }
      if (write == "accept_invite") {
        pb::AcceptInviteObj m;
        m.set_invite_id(invite_id);
        return outcome(client_->accept_invite(with_token(m, joiner_token)));
      }
      pb::AssignRoleToUserObj m;
      m.set_workspace_id(shared.workspace.key);
      m.set_role_id(tools_role.key);
      m.set_user_id(joiner.key);
      return outcome(client_->assign_role_to_user(with_token(m, owner_token)));
    };
    auto refused = run();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, pb::kInvalidArgument);
    EXPECT_NE(refused.error().message.find("The resources listed to " + joiner_name + " would take "),
              std::string::npos)
        << refused.error().message;
    EXPECT_EQ(count_of(grp(shared.group).members, joiner), 0u);
    EXPECT_EQ(count_of(ws(shared.workspace).members, joiner), write == "accept_invite" ? 0u : 1u);
    EXPECT_EQ(count_of(get<records::Role>(tools_role)->members, joiner), 0u);
    expect_readable({owner_token, joiner_token});
    // With the joiner's own workspace emptied the joiner's listing has room.
    auto emptied = ws(own.workspace);
    emptied.tools.clear();
    put(emptied);
    auto accepted = run();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    expect_readable({owner_token, joiner_token});
    EXPECT_GT(resources(joiner_token).ByteSizeLong(), 30 * kBig);
  }
}

// The SQLite table of a table of the store, as its catalog names it ("" when none).
std::string table_id(sqlite3* raw, const std::string& table) {
  sqlite3_stmt* st = nullptr;
  std::string id;
  if (sqlite3_prepare_v2(raw, "SELECT id FROM docdb_catalog WHERE kind = 'table' AND tbl = ?1", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) id = std::to_string(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  return id;
}

// The stored place of an account in its own large workspace, damaged while the program is stopped
// (bytes that are not UTF-8, which the store's table reads leave out; a field of the wrong type;
// fields that no longer hold what its key names), is measured again from the workspace's records:
// a join elsewhere that passes the budget only by what that place shows is refused as with the
// place undamaged.
TEST_F(ListingBudget, ADamagedPlaceFigureIsMeasuredAgain) {
  struct Damage {
    std::string name, set;
    bool at_start = true;  // false: edited while the server runs
  };
  const std::vector<Damage> damages = {
      {"undamaged", ""},
      {"not_utf8", "SET kind = 'marker-not-utf8'"},
      {"wrong_type", "SET whole = 42"},
      {"unknown_kind", "SET kind = 'no-such-kind'"},
      {"dangling_workspace", "SET ws = workspace:dangling"},
      {"missing_user", "SET user = NONE"},
      {"kind_and_user_edited", "SET kind = 'files', user = user:someone_else"},
      {"user_edited_running", "SET user = user:someone_else", false},
  };
  for (size_t i = 0; i < damages.size(); ++i) {
    const auto& [name, set, at_start] = damages[i];
    SCOPED_TRACE(name);
    const std::string n = std::to_string(i);
    auto [owner_token, owner] = account("d-owner" + n, "d-owner" + n + "@x.org");
    auto [joiner_token, joiner] = account("d-joiner" + n, "d-joiner" + n + "@x.org");
    // 32 MiB that only the joiner reads (all of its own workspace), then 30 MiB in a group of the
    // owner's workspace, of which the joiner is a plain member.
    const Seeded own = workspace("d-own" + n, {joiner}, {joiner});
    store_tools(own.workspace, 32);
    const Seeded shared = workspace("d-shared" + n, {owner, joiner}, {owner});
    store_grouped_tools(shared, 30);
    // A checked write in each: the figures are measured, in step with the store.
    ASSERT_TRUE(add("tool", own.workspace.key, joiner_token, 0).ok());
    ASSERT_TRUE(add("tool", shared.workspace.key, owner_token, 0).ok());
    const RecordId place{"listing_size", "seat/" + own.workspace.key + "/" + joiner.key};
    ASSERT_TRUE(db_->select(place).ok() && db_->select(place)->is_object());
    if (!set.empty()) {
      auto damaged = db_->query("UPDATE $id " + set + " RETURN NONE", {{"id", Value(place)}});
      ASSERT_TRUE(damaged.ok() && (*damaged)[0].ok());
      if (name == "not_utf8") {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((root_ / "db" / docdb::kStoreFileName).c_str(), &raw), SQLITE_OK);
        const std::string bad = "marker-\xff\xfe" "ot-utf8";
        const std::string sql = "UPDATE t" + table_id(raw, "listing_size") +
                                " SET doc = replace(doc, 'marker-not-utf8', ?1) WHERE key = ?2";
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_text(st, 1, bad.data(), static_cast<int>(bad.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, place.key.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        EXPECT_EQ(sqlite3_changes(raw), 1);
        sqlite3_finalize(st);
        sqlite3_close(raw);
        auto read = db_->select(place);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind, docdb::kDamagedRecordKind);
      }
      // As the next start finds the store.
      if (at_start) routes::listing_figures_as_at_start(*db_);
    }
    pb::AddUserToGroupObj join;
    join.set_workspace_id(shared.workspace.key);
    join.set_group_id(shared.group.key);
    join.set_user_id(joiner.key);
    expect_join_refused(outcome(client_->add_user_to_group(with_token(join, owner_token))), "d-joiner" + n,
                        shared.group, joiner);
    expect_readable({owner_token, joiner_token});
  }
}



// A member who joins a workspace's group again (having left it) is bounded by what its listing
// holds outside that workspace plus the workspace's figure, with no reply built. That bound counts
// the workspace whole, and it is not one for a join into another workspace (what the member sees
// of the first counts there too): a join that would pass the budget is refused either way, and a
// refused join leaves the group as it was.
TEST_F(ListingBudget, RepeatedJoinsAreBoundedByWhatTheMemberSeesElsewhere) {
  struct Case {
    std::string name;
    int own, first, second;  // MiB of the member's own tools, of the first group's and the second's
    int rejoin_adds;         // the member's own tools added through the service before joining again
  };
  // again: the first group again, after more tools of its own; elsewhere: the second group.
  const Case cases[] = {{"again", 2, 40, 0, 19}, {"elsewhere", 2, 30, 30, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [first_token, first_owner] = account(c.name + "first", c.name + "first@x.org");
    auto [second_token, second_owner] = account(c.name + "second", c.name + "second@x.org");
    auto [member_token, member] = account(c.name + "member", c.name + "member@x.org");
    const Seeded first = workspace(c.name + "-first", {first_owner, member}, {first_owner});
    store_grouped_tools(first, c.first);
    const Seeded second = workspace(c.name + "-second", {second_owner, member}, {second_owner});
    store_grouped_tools(second, c.second);
    const Seeded own = workspace(c.name + "-own", {member}, {member});
    store_tools(own.workspace, c.own);
    auto in_group = [&](const Seeded& s, const std::string& token, bool join) {
      return group_membership(s, member, token, join);
    };
    auto within = [&] { EXPECT_LE(resources(member_token).ByteSizeLong(), routes::kListingBudget); };
    ASSERT_TRUE(in_group(first, first_token, true).ok());
    within();
    Seeded joined = second;
    std::string joined_token = second_token;
    if (c.second == 0) {
      // Out and in again, by the bound alone.
      ASSERT_TRUE(in_group(first, first_token, false).ok());
      const uint64_t built = routes::resources_replies_built();
      ASSERT_TRUE(in_group(first, first_token, true).ok());
      EXPECT_EQ(routes::resources_replies_built() - built, 0u);
      within();
      ASSERT_TRUE(in_group(first, first_token, false).ok());
      for (int i = 0; i < c.rejoin_adds; ++i) ASSERT_TRUE(add("tool", own.workspace.key, member_token, i).ok());
      joined = first;
      joined_token = first_token;
    }
    auto refused = in_group(joined, joined_token, true);
    expect_join_refused(refused, c.name + "member", joined.group, member);
    within();
    expect_readable({first_token, second_token, member_token});
  }
}

// A member who joins a group is bounded by what it reads already plus what the workspace itself can
// show (its view), not plus the largest listing of the workspace's readers, which may hold far more
// of other workspaces: with the owner reading 45 MiB elsewhere, joining again builds no reply and
// reads nothing whole. Once the member's own listing leaves no room for the workspace, the join is
// refused all the same and leaves the group as it was.
TEST_F(ListingBudget, AJoinIsBoundedByTheWorkspacesViewNotByItsLargestReader) {
  auto [owner_token, owner] = account("owner", "owner@x.org");
  auto [member_token, member] = account("member", "member@x.org");
  const Seeded big = workspace("big", {owner}, {owner});
  store_tools(big.workspace, 45);
  const Seeded shared = workspace("shared", {owner, member}, {owner});
  store_grouped_tools(shared, 4);
  const Seeded own = workspace("own", {member}, {member});
  store_tools(own.workspace, 12);
  auto in_group = [&](bool join) { return group_membership(shared, member, owner_token, join); };
  // The first join measures what the later ones are bounded by.
  ASSERT_TRUE(in_group(true).ok());
  ASSERT_TRUE(in_group(false).ok());
  const uint64_t built = routes::resources_replies_built();
  const uint64_t read = routes::kept_listings_read();
  ASSERT_TRUE(in_group(true).ok());
  EXPECT_EQ(routes::resources_replies_built() - built, 0u);
  EXPECT_EQ(routes::kept_listings_read() - read, 0u);
  EXPECT_LE(resources(member_token).ByteSizeLong(), routes::kListingBudget);
  ASSERT_TRUE(in_group(false).ok());
  // 57 MiB of the member's own, and the group's 4 MiB no longer fit beside them.
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(add("tool", own.workspace.key, member_token, i).ok()) << i;
  auto refused = in_group(true);
  expect_join_refused(refused, "member", shared.group, member);
  expect_readable({owner_token, member_token});
}

// The workspace's view kept by one join is carried past the writes that add to the workspace: with
// 28 MiB added to the group since, joining again is refused once the group passes the budget beside
// the member's own listing.
TEST_F(ListingBudget, AKeptViewCountsWhatTheWorkspaceGainedSince) {
  auto [owner_token, owner] = account("owner", "owner@x.org");
  auto [member_token, member] = account("member", "member@x.org");
  const Seeded shared = workspace("shared", {owner, member}, {owner});
  store_grouped_tools(shared, 2);
  const Seeded own = workspace("own", {member}, {member});
  store_tools(own.workspace, 32);
  const std::string in_group =
      fmt::format(R"(workspace_id: "{}" group_id: "{}")", shared.workspace.key, shared.group.key);
  const std::string member_in_group = fmt::format(R"({} user_id: "{}")", in_group, member.key);
  ASSERT_TRUE(call_text("AddUserToGroup", member_in_group, owner_token).ok());
  ASSERT_TRUE(call_text("RemoveUserFromGroup", member_in_group, owner_token).ok());
  for (int i = 0; i < 28; ++i) {
    ASSERT_TRUE(add("tool", shared.workspace.key, owner_token, i).ok()) << i;
    const RecordId tool = ws(shared.workspace).tools.back();
    ASSERT_TRUE(call_text("LinkTool", fmt::format(R"({} tool_id: "{}")", in_group, tool.key), owner_token).ok()) << i;
  }
  auto refused = call_text("AddUserToGroup", member_in_group, owner_token);
  expect_join_refused(refused, "member", shared.group, member);
  expect_readable({owner_token, member_token});
}

// Random writes of every kind that shows members more (adds, renames and new workspaces, joins by
// invitation and into a group, a role that shows a member the whole workspace) and of kinds that
// show less (deletions, leaving), near the budget: every accepted write leaves each account's
// listing, as the store now makes it, within the budget, and every refused one is refused for the
// budget, names an account whose listing it would have passed, and leaves every listing as it was.
TEST_F(ListingBudget, RandomWritesNearTheBudgetLeaveEveryListingWithinIt) {
  struct Member {
    std::string name, token;
    RecordId id;
    std::vector<std::string> workspaces;  // made by this account
  };
  std::vector<Member> people;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "p" + std::to_string(i);
    auto [token, id] = account(name, name + "@x.org");
    people.push_back({name, token, id, {}});
  }
  Member& owner = people[0];
  const Seeded near = workspace("near", {owner.id}, {owner.id});
  const RecordId tools_role = role(near.workspace, "Tools", {"manage_tools"}, {});
  // 56 MiB that the group's members read, and the owner's listing 8 KiB below the budget.
  store_grouped_tools(near, 56);
  store_tools(near.workspace, 0, owner.token, 8 * 1024);
  ASSERT_FALSE(HasFatalFailure());
  auto config = objects::server_config::server_config();
  ASSERT_TRUE(config.ok());
  auto sizes = [&] {
    std::vector<size_t> out;
    for (const auto& p : people) {
      auto reply = routes::get_available_resources(*db_, p.id, **config);
      EXPECT_TRUE(reply.ok());
      out.push_back(reply.ok() ? reply->ByteSizeLong() : 0);
    }
    return out;
  };
  auto holds = [](const std::vector<RecordId>& ids, const RecordId& id) { return count_of(ids, id) > 0; };
  struct Tool {
    std::string workspace, id;
    size_t admin;
  };
  std::vector<Tool> tools;
  std::mt19937 rng(20261229);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int accepted = 0, refused = 0, serial = 0;
  std::map<std::string, int> tally;
  std::vector<size_t> listed = sizes();
  for (int step = 0; step < 200; ++step) {
    // The owner, whose listing is the fullest, writes as often as the others together.
    const size_t who = pick(2) ? 0 : 1 + pick(people.size() - 1);
    Member& actor = people[who];
    const auto w = ws(near.workspace);
    const auto g = grp(near.group);
    std::string method, text, token = actor.token;
    std::function<void(const std::string& created)> on_success = [](const std::string&) {};
    // The owner adds, renames and deletes; the others also join, leave and take the role.
    static constexpr int kOwners[] = {0, 2, 3, 8};
    static constexpr int kOthers[] = {0, 2, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8};
    switch (who == 0 ? kOwners[pick(std::size(kOwners))] : kOthers[pick(std::size(kOthers))]) {
      case 0:
      case 1: {  // a tool, small or of 1 MiB, in a workspace the actor made (or near, for its owner)
        std::vector<std::string> mine = actor.workspaces;
        if (who == 0) mine.push_back(near.workspace.key);
        if (mine.empty()) continue;
        const std::string in = mine[pick(mine.size())];
        const size_t size = pick(2) == 0 ? kBig : pick(12000);
        method = "AddTool";
        text = fmt::format(R"(workspace_id: "{}" tool {{ name: "t{}" config_json: "{}" }})", in, ++serial,
                           std::string(size, 'c'));
        on_success = [&, in, who](const std::string& id) { tools.push_back({in, id, who}); };
        break;
      }
      case 2: {
        method = "AddWorkspace";
        const std::string name = "w" + std::to_string(++serial);
        text = fmt::format(R"(name: "{}")", name);
        on_success = [&actor](const std::string& id) { actor.workspaces.push_back(id); };
        break;
      }
      case 3: {  // a longer name
        std::vector<std::string> mine = actor.workspaces;
        if (who == 0) mine.push_back(near.workspace.key);
        if (mine.empty()) continue;
        method = "RenameWorkspace";
        text = fmt::format(R"(workspace_id: "{}" new_name: "n{}{}")", mine[pick(mine.size())], ++serial,
                           std::string(pick(1000), 'n'));
        break;
      }
      case 4: {  // joins near by an invitation (into its group or not): invited first, then accepting
        if (who == 0 || holds(w.members, actor.id)) continue;
        std::string invite_id;
        for (const auto& stored : all<records::PendingInvite>("pending_invite")) {
          if (stored.user == actor.id && stored.id) invite_id = stored.id->key;
        }
        if (invite_id.empty()) {
          method = "InviteUser";
          token = owner.token;
          text = fmt::format(R"(workspace_id: "{}" username: "{}"{})", near.workspace.key, actor.name,
                             pick(2) ? fmt::format(R"( group_id: "{}")", near.group.key) : "");
        } else {
          method = "AcceptInvite";
          text = fmt::format(R"(invite_id: "{}")", invite_id);
        }
        break;
      }
      case 5: {  // into near's group, or out of it (to join again, bounded by what its listing held before)
        if (who == 0 || !holds(w.members, actor.id)) continue;
        method = holds(g.members, actor.id) ? "RemoveUserFromGroup" : "AddUserToGroup";
        token = owner.token;
        text = fmt::format(R"(workspace_id: "{}" group_id: "{}" user_id: "{}")", near.workspace.key, near.group.key,
                           actor.id.key);
        break;
      }
      case 6: {  // the whole of near shown by a key
        if (who == 0 || !holds(w.members, actor.id)) continue;
        if (holds(get<records::Role>(tools_role)->members, actor.id)) {
          method = "RemoveRoleFromUser";
        } else {
          method = "AssignRoleToUser";
        }
        token = owner.token;
        text = fmt::format(R"(workspace_id: "{}" role_id: "{}" user_id: "{}")", near.workspace.key, tools_role.key,
                           actor.id.key);
        break;
      }
      case 7: {
        if (who == 0 || !holds(w.members, actor.id)) continue;
        method = "LeaveWorkspace";
        text = fmt::format(R"(workspace_id: "{}")", near.workspace.key);
        break;
      }
      default: {  // a deletion: a tool, or a workspace the actor made
        if (!tools.empty() && pick(2)) {
          const size_t i = pick(tools.size());
          const Tool t = tools[i];
          tools.erase(tools.begin() + static_cast<std::ptrdiff_t>(i));
          method = "DeleteTool";
          token = people[t.admin].token;
          text = fmt::format(R"(workspace_id: "{}" tool_id: "{}")", t.workspace, t.id);
        } else {
          if (actor.workspaces.empty()) continue;
          const std::string gone = actor.workspaces.back();
          actor.workspaces.pop_back();
          std::erase_if(tools, [&](const Tool& t) { return t.workspace == gone; });
          method = "DeleteWorkspace";
          text = fmt::format(R"(workspace_id: "{}")", gone);
        }
      }
    }
    SCOPED_TRACE(fmt::format("step {}: {} by {}", step, method, actor.name));
    // Only the writes below change the store.
    const std::vector<size_t> before = listed;
    const pb::MethodInfo* info = pb::find_method(method);
    ASSERT_NE(info, nullptr);
    std::unique_ptr<google::protobuf::Message> request(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(info->request)->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, request.get()));
    std::unique_ptr<google::protobuf::Message> reply(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(info->reply)->New());
    pb::Metadata md;
    ASSERT_TRUE(pb::authorize_request(md, token).ok());
    auto done = client_->call(*info, *request, md, reply.get());
    const std::vector<size_t> after = sizes();
    listed = after;
    tally[method + (done.ok() ? " accepted" : " refused")]++;
    if (done.ok()) {
      ++accepted;
      const auto* created = reply->GetDescriptor()->FindFieldByName("created_id");
      on_success(created ? reply->GetReflection()->GetString(*reply, created) : "");
      for (size_t i = 0; i < people.size(); ++i) {
        ASSERT_LE(after[i], routes::kListingBudget) << people[i].name;
      }
      continue;
    }
    ++refused;
    ASSERT_EQ(done.error().code, pb::kInvalidArgument) << done.error().message;
    EXPECT_EQ(after, before);
    // "The resources listed to <name> would take N bytes, more than the listing budget of B bytes"
    const std::string& message = done.error().message;
    const std::string lead = "The resources listed to ";
    ASSERT_TRUE(message.starts_with(lead)) << message;
    const size_t take = message.find(" would take ");
    ASSERT_NE(take, std::string::npos) << message;
    const std::string named = message.substr(lead.size(), take - lead.size());
    EXPECT_TRUE(std::any_of(people.begin(), people.end(), [&](const Member& p) { return p.name == named; }))
        << message;
    EXPECT_GT(std::stoull(message.substr(take + 12)), routes::kListingBudget) << message;
  }
  // Both ways were taken, many times.
  std::string taken;
  for (const auto& [what, n] : tally) taken += fmt::format("{} {}\n", what, n);
  EXPECT_GT(accepted, 40) << taken;
  EXPECT_GT(refused, 5) << taken;
  std::printf("%s", taken.c_str());
}

// The stored figures against the listings built whole. After each of many random writes of every
// kind that changes what GetAvailableResources shows (adds, updates, deletions, links and unlinks
// of tools; groups, their names, settings and members; roles given and taken; invitations by name
// and by address, accepted or declined, and a registration they wait for; renames; leaving; new and
// deleted workspaces), with records written straight into the store and a restart of the server on
// the way, every account's bound from the figures is no less than its listing and every
// workspace's stored view no less than its view built whole. Only the write after a straight write
// measures the figures anew.
TEST_F(ListingBudget, StoredFiguresBoundTheListingsBuiltWholeAfterRandomWrites) {
  struct Person {
    std::string name, token;
    RecordId id;
  };
  std::vector<Person> people;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "r" + std::to_string(i);
    auto [token, id] = account(name, name + "@x.org");
    people.push_back({name, token, id});
  }
  auto config = objects::server_config::server_config();
  ASSERT_TRUE(config.ok());
  std::mt19937 rng(20261230);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto holds = [](const std::vector<RecordId>& ids, const RecordId& id) { return count_of(ids, id) > 0; };
  // The workspaces made through the service, each with the account that made it.
  std::vector<std::pair<RecordId, size_t>> made;
  int serial = 0;
  auto add_workspace = [&](size_t who) {
    const std::string id = created("AddWorkspace", fmt::format(R"(name: "w{}")", ++serial), people[who].token);
    if (!id.empty()) made.push_back({RecordId{"workspace", id}, who});
  };
  add_workspace(0);
  add_workspace(1);
  ASSERT_EQ(made.size(), 2u);
  const uint64_t rebuilt_at_start = routes::resources_replies_built();
  uint64_t straight_writes = 0;
  auto check = [&](const std::string& after) {
    SCOPED_TRACE(after);
    for (const auto& p : people) {
      auto listed = routes::get_available_resources(*db_, p.id, **config);
      ASSERT_TRUE(listed.ok()) << listed.error().message;
      auto bound = routes::stored_reader_bound(*db_, p.id);
      ASSERT_TRUE(bound.ok()) << bound.error().message;
      EXPECT_GE(*bound, listed->ByteSizeLong()) << p.name;
    }
    for (const auto& w : all<records::Workspace>("workspace")) {
      auto stored = routes::stored_resource_figures(*db_, *w.id);
      ASSERT_TRUE(stored.ok());
      ASSERT_TRUE(stored->view.has_value()) << w.name;
      auto whole = routes::workspace_view_size(*db_, *w.id);
      ASSERT_TRUE(whole.ok());
      EXPECT_GE(*stored->view, *whole) << w.name;
    }
    for (const auto& g : all<records::Group>("group")) {
      auto stored = routes::stored_group_figure(*db_, *g.id);
      ASSERT_TRUE(stored.ok());
      EXPECT_TRUE(stored->has_value()) << g.name;
    }
    EXPECT_EQ(routes::resources_replies_built(), rebuilt_at_start + straight_writes);
  };
  std::map<std::string, int> tally;
  for (int step = 0; step < 320; ++step) {
    if (step == 120) {
      restart_server();
      ASSERT_FALSE(HasFatalFailure());
    }
    const auto [workspace, owner] = made[pick(made.size())];
    const auto w = ws(workspace);
    const Person& boss = people[owner];
    const std::string in = fmt::format(R"(workspace_id: "{}")", workspace.key);
    auto groups = [&] {
      std::vector<records::Group> out;
      for (auto& g : all<records::Group>("group")) {
        if (g.workspace_id == workspace) out.push_back(std::move(g));
      }
      return out;
    };
    auto others = [&](bool members) {
      std::vector<size_t> out;
      for (size_t i = 0; i < people.size(); ++i) {
        if (i != owner && holds(w.members, people[i].id) == members) out.push_back(i);
      }
      return out;
    };
    std::string method, text, token = boss.token;
    // Invitations, joins and keys more often than the rest, so that members come and go.
    static constexpr int kCases[] = {0, 1, 2, 3, 4, 5, 6, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 10, 11, 12, 13, 14, 15};
    switch (kCases[pick(std::size(kCases))]) {
      case 0:
      case 1:
        method = "AddTool";
        text = fmt::format(R"({} tool {{ name: "t{}" config_json: "{}" }})", in, ++serial,
                           std::string(pick(3000), 'c'));
        break;
      case 2: {
        if (w.tools.empty()) continue;
        method = pick(3) ? "UpdateTool" : "DeleteTool";
        text = fmt::format(R"({} tool_id: "{}")", in, w.tools[pick(w.tools.size())].key);
        if (method == "UpdateTool") {
          text += fmt::format(R"( tool {{ name: "u{}" config_json: "{}" }})", ++serial, std::string(pick(4000), 'u'));
        }
        break;
      }
      case 3: {
        const auto gs = groups();
        if (w.tools.empty() || gs.empty()) continue;
        const auto& g = gs[pick(gs.size())];
        const RecordId tool = w.tools[pick(w.tools.size())];
        method = holds(g.tools, tool) ? "UnlinkTool" : "LinkTool";
        text = fmt::format(R"({} group_id: "{}" tool_id: "{}")", in, g.id->key, tool.key);
        break;
      }
      case 4:
        method = "AddGroup";
        text = fmt::format(R"(workspaceId: "{}" name: "g{}")", workspace.key, ++serial);
        break;
      case 5: {
        const auto gs = groups();
        if (gs.empty()) continue;
        const auto& g = gs[pick(gs.size())];
        if (pick(2)) {
          method = "RenameGroup";
          text = fmt::format(R"({} group_id: "{}" new_name: "n{}{}")", in, g.id->key, ++serial,
                             std::string(pick(900), 'n'));
        } else {
          method = "UpdateGroupSettings";
          text = fmt::format(R"({} group_id: "{}" allow_local_message_retention_on_removal: {})", in, g.id->key,
                             pick(2) ? "true" : "false");
        }
        break;
      }
      case 6: {  // an invitation by name, into a group or not; its answer on a later turn
        const auto outside = others(false);
        if (outside.empty()) continue;
        const Person& guest = people[outside[pick(outside.size())]];
        const std::string invite = invite_of(guest.id);
        if (invite.empty()) {
          const auto gs = groups();
          method = "InviteUser";
          text = fmt::format(R"({} username: "{}"{})", in, guest.name,
                             !gs.empty() && pick(2) ? fmt::format(R"( group_id: "{}")", gs[0].id->key) : "");
        } else {
          method = pick(5) ? "AcceptInvite" : "RejectInvite";
          text = fmt::format(R"(invite_id: "{}")", invite);
          token = guest.token;
        }
        break;
      }
      case 7: {
        const auto inside = others(true);
        const auto gs = groups();
        if (inside.empty() || gs.empty()) continue;
        const Person& member = people[inside[pick(inside.size())]];
        const auto& g = gs[pick(gs.size())];
        method = holds(g.members, member.id) ? "RemoveUserFromGroup" : "AddUserToGroup";
        text = fmt::format(R"({} group_id: "{}" user_id: "{}")", in, g.id->key, member.id.key);
        break;
      }
      case 8: {  // a key that shows the whole workspace, given or taken, by the member's roles or the role's keys
        const auto inside = others(true);
        if (inside.empty()) continue;
        const Person& member = people[inside[pick(inside.size())]];
        std::optional<RecordId> tools_role;
        for (const auto& r : all<records::Role>("role")) {
          if (r.workspace_id == workspace && r.name == "Tools") tools_role = r.id;
        }
        if (!tools_role) {
          method = "AddRole";
          text = in + R"( name: "Tools" permissions: "manage_tools")";
        } else if (pick(3) == 0) {
          // Its keys replaced: by keys that show the whole workspace as well, or by none.
          static constexpr const char* kKeys[] = {R"(permissions: "manage_tools")", R"(permissions: "view_feedback")", ""};
          method = "UpdateRole";
          text = fmt::format(R"({} role_id: "{}" name: "Tools" {})", in, tools_role->key, kKeys[pick(3)]);
        } else {
          method = holds(get<records::Role>(*tools_role)->members, member.id) ? "RemoveRoleFromUser" : "AssignRoleToUser";
          text = fmt::format(R"({} role_id: "{}" user_id: "{}")", in, tools_role->key, member.id.key);
        }
        break;
      }
      case 9:
        method = "RenameWorkspace";
        text = fmt::format(R"({} new_name: "w{}{}")", in, ++serial, std::string(pick(900), 'w'));
        break;
      case 10: {
        const auto inside = others(true);
        if (inside.empty()) continue;
        const Person& member = people[inside[pick(inside.size())]];
        method = "LeaveWorkspace";
        text = in;
        token = member.token;
        break;
      }
      case 11:
        if (made.size() >= 5) continue;
        add_workspace(pick(people.size()));
        tally["AddWorkspace"]++;
        check("AddWorkspace");
        continue;
      case 12: {  // a workspace made later goes
        if (made.size() <= 2 || pick(2)) continue;
        const auto [gone, by] = made.back();
        made.pop_back();
        ASSERT_TRUE(call_text("DeleteWorkspace", fmt::format(R"(workspace_id: "{}")", gone.key), people[by].token).ok());
        tally["DeleteWorkspace"]++;
        check("DeleteWorkspace");
        continue;
      }
      case 13: {  // an invitation by address to an account registered afterwards
        const std::string name = "late" + std::to_string(++serial);
        ASSERT_TRUE(call_text("InviteUser", fmt::format(R"({} email: "{}@x.org")", in, name), boss.token).ok());
        auto [late_token, late] = account(name, name + "@x.org");
        people.push_back({name, late_token, late});
        tally["InviteUser by address, then RegisterUser"]++;
        check("RegisterUser");
        continue;
      }
      case 14: {  // a tool put straight into the store: the next write measures the figures anew
        if (pick(3)) continue;
        auto changed = w;
        records::Tool stored{.name = "straight", .config_json = std::string(pick(2000), 's')};
        changed.tools.push_back(create("tool", records::encode(stored)));
        put(changed);
        ++straight_writes;
        ASSERT_TRUE(call_text("AddTool", in + R"( tool { name: "after" })", boss.token).ok());
        tally["straight write"]++;
        check("AddTool after a straight write");
        continue;
      }
      default:
        method = "AddAgent";
        text = fmt::format(R"({} agent {{ name: "a{}" instructions: "{}" }})", in, ++serial,
                           std::string(pick(2000), 'a'));
    }
    auto done = call_text(method, text, token);
    tally[method + (done.ok() ? "" : " refused")]++;
    // An invitation into a workspace deleted since is answered so, and removed.
    const bool gone = !done.ok() && method == "AcceptInvite" && done.error().message == "Workspace does not exist";
    ASSERT_TRUE(done.ok() || gone) << method << ": " << done.error().message;
    check(fmt::format("step {}: {}", step, method));
    ASSERT_FALSE(HasFatalFailure());
  }
  std::string taken;
  for (const auto& [what, n] : tally) taken += fmt::format("{} {}\n", what, n);
  EXPECT_GE(tally.size(), 18u) << taken;
  std::printf("%s", taken.c_str());
}

// A record of one workspace damaged in the store, as an edit of its file while the program is
// stopped leaves it, fails no write of another workspace, whoever reads both: account C's AddTool
// and RenameWorkspace in its own workspace WC go through while account B, a member of WC, also
// reads A's workspace WA, whose tool no longer decodes; they read the stored figures and build no
// listing. The same holds when the record is damaged while the server runs (the next write then
// measures the figures anew, counting the damaged record by what the store holds of it).
TEST_F(ListingBudget, ADamagedRecordOfAnotherWorkspaceFailsNoWriteOfOthers) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "edited while stopped" : "edited while running");
    const std::string n = stopped ? "1" : "2";
    auto [a_token, a] = account("a" + n, "a" + n + "@x.org");
    auto [b_token, b] = account("b" + n, "b" + n + "@x.org");
    auto [c_token, c] = account("c" + n, "c" + n + "@x.org");
    const std::string wa = created("AddWorkspace", R"(name: "WA)" + n + R"(")", a_token);
    const std::string wc = created("AddWorkspace", R"(name: "WC)" + n + R"(")", c_token);
    const std::string tool = created("AddTool", fmt::format(R"(workspace_id: "{}" tool {{ name: "t" }})", wa), a_token);
    ASSERT_FALSE(tool.empty());
    for (const auto& [w, token] : {std::pair{wa, a_token}, std::pair{wc, c_token}}) {
      ASSERT_TRUE(call_text("InviteUser", fmt::format(R"(workspace_id: "{}" username: "b{}")", w, n), token).ok());
      ASSERT_TRUE(call_text("AcceptInvite", fmt::format(R"(invite_id: "{}")", invite_of(b)), b_token).ok());
    }
    // The tool's name of the wrong type, straight in the store.
    const RecordId damaged{"tool", tool};
    auto stored = db_->select(damaged);
    ASSERT_TRUE(stored.ok());
    docdb::Value edited = *stored;
    edited.as_object()["name"] = docdb::Value(int64_t{5});
    ASSERT_TRUE(db_->update(damaged, edited).ok());
    ASSERT_FALSE(records::decode<records::Tool>(*db_->select(damaged)).ok());
    if (stopped) {
      restart_server();
      ASSERT_FALSE(HasFatalFailure());
    }
    const uint64_t built = routes::resources_replies_built();
    const size_t tools_before = ws(RecordId{"workspace", wc}).tools.size();
    const std::string in_wc = fmt::format(R"(workspace_id: "{}")", wc);
    auto added = call_text("AddTool", in_wc + R"( tool { name: "mine" })", c_token);
    EXPECT_TRUE(added.ok()) << added.error().message;
    auto renamed = call_text("RenameWorkspace", in_wc + R"( new_name: "WC renamed)" + n + R"(")", c_token);
    EXPECT_TRUE(renamed.ok()) << renamed.error().message;
    EXPECT_EQ(routes::resources_replies_built() - built, stopped ? 0u : 1u);
    EXPECT_EQ(ws(RecordId{"workspace", wc}).tools.size(), tools_before + 1);
  }
}

}  // namespace
}  // namespace qel::dashboard_server
