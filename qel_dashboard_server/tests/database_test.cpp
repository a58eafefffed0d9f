// The database folder checks and the opening of the dashboard store with its schema.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::database {
namespace {
namespace fs = std::filesystem;

class DatabaseFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qel-dash-db-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DatabaseFolder, LegacyNamesAreRecognisedOnlyAtTheTopLevel) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"CURRENT", true},          {"MANIFEST-000005", true}, {"OPTIONS-000007", true}, {"LOG", true},
      {"LOG.old.1700000000", true}, {"000012.sst", true},    {"LOGO.png", true},       {"current", false},
      {"MANIFEST", false},        {"OPTIONS", false},        {"LO", false},            {"file.sst.bak", false},
  };
  int n = 0;
  for (const auto& [name, legacy] : names) {
    fs::path dir = root_ / ("f" + std::to_string(n++));
    fs::create_directories(dir);
    std::ofstream(dir / name) << "x";
    EXPECT_EQ(*has_legacy_rocksdb_data(dir), legacy) << name;
  }
  fs::create_directories(root_ / "nested" / "sub");
  std::ofstream(root_ / "nested" / "sub" / "CURRENT") << "x";
  EXPECT_FALSE(*has_legacy_rocksdb_data(root_ / "nested"));
  EXPECT_FALSE(*has_legacy_rocksdb_data(root_ / "missing"));
  EXPECT_FALSE(*remove_legacy_rocksdb_data(root_ / "missing"));
  EXPECT_TRUE(ensure_no_legacy_rocksdb_data(root_ / "missing").ok());
}

TEST_F(DatabaseFolder, TheWholeFolderIsKeptAsideAndTheRefusalNamesIt) {
  fs::path dir = root_ / "store";
  fs::create_directories(dir / "keep");
  std::ofstream(dir / "000012.sst") << "x";
  auto refused = ensure_no_legacy_rocksdb_data(dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("Old RocksDB dashboard data detected at " + dir.string() +
                                              ". Reset or migrate the local dashboard database before starting ",
                                          0),
            0u)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.back(), '.');
  EXPECT_TRUE(*remove_legacy_rocksdb_data(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(ensure_no_legacy_rocksdb_data(dir).ok());
  // Nothing was deleted: the folder is beside itself under a dated name, whole.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().filename().string().starts_with("store.set-aside-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(aside[0] / "000012.sst"));
  EXPECT_TRUE(fs::is_directory(aside[0] / "keep"));
}

TEST_F(DatabaseFolder, AFileInPlaceOfTheFolderIsAnIoError) {
  std::ofstream(root_ / "plain") << "x";
  EXPECT_FALSE(has_legacy_rocksdb_data(root_ / "plain").ok());
  EXPECT_FALSE(remove_legacy_rocksdb_data(root_ / "plain").ok());
  EXPECT_FALSE(ensure_no_legacy_rocksdb_data(root_ / "plain").ok());
  EXPECT_FALSE(open_dashboard_database(root_ / "plain").ok());
}

TEST(MissingUserTable, PhraseAnywhereCaseSensitive) {
  EXPECT_TRUE(is_missing_user_table_error("The table 'user' does not exist"));
  EXPECT_TRUE(is_missing_user_table_error("x: The table 'user' does not exist (y)"));
  EXPECT_FALSE(is_missing_user_table_error("The table 'users' does not exist"));
  EXPECT_FALSE(is_missing_user_table_error("the table 'user' does not exist"));
}

TEST(Schema, IsTheTextTheServerRuns) {
  EXPECT_EQ(kSchema.size(), 4167u);
  EXPECT_EQ(kSchema.front(), '\n');
  EXPECT_EQ(kSchema.back(), '\t');
}

// Our own store, written and closed, is never taken for the earlier engine's data, and a second
// start on it runs the schema again without harm.
TEST_F(DatabaseFolder, StartTwiceOnOneFolderKeepsDataAndDefaultsOnlyGroupsLackingTheField) {
  fs::path dir = root_ / "main_db_local_dashboard";
  {
    auto db = open_dashboard_database(dir);
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    auto groups = db->query("SELECT * FROM group");
    ASSERT_TRUE(groups.ok());
    EXPECT_TRUE((*groups)[0]->as_array().empty());  // a fresh store: the update changed nothing
    ASSERT_TRUE(db->query("CREATE group:lacking CONTENT {name: 'a'}; "
                          "CREATE group:keeps CONTENT {name: 'b', allow_local_message_retention_on_removal: true}; "
                          "CREATE user:u CONTENT {username: 'ann'};")
                    .ok());
  }
  EXPECT_FALSE(*has_legacy_rocksdb_data(dir));
  auto again = open_dashboard_database(dir);
  ASSERT_TRUE(again.ok()) << again.error().message;
  auto lacking = again->select({"group", "lacking"});
  auto keeps = again->select({"group", "keeps"});
  EXPECT_EQ(lacking->get("allow_local_message_retention_on_removal"), docdb::Value(false));
  EXPECT_EQ(keeps->get("allow_local_message_retention_on_removal"), docdb::Value(true));
  EXPECT_EQ(again->select({"user", "u"})->get("username"), docdb::Value("ann"));
  EXPECT_FALSE(*has_legacy_rocksdb_data(dir));
}

TEST_F(DatabaseFolder, LegacyDataIsClearedBeforeTheStoreOpens) {
  fs::path dir = root_ / "db";
  fs::create_directories(dir);
  std::ofstream(dir / "CURRENT") << "MANIFEST-000001";
  std::ofstream(dir / "MANIFEST-000001") << "x";
  auto db = open_dashboard_database(dir);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_FALSE(fs::exists(dir / "CURRENT"));
  EXPECT_FALSE(*has_legacy_rocksdb_data(dir));
}


// The lookups that writes make are served by indexes, so a write costs the same however many
// accounts and workspace entries the store holds.
TEST_F(DatabaseFolder, TheLookupsOfWritesUseIndexes) {
  auto db = open_dashboard_database(root_ / "db");
  ASSERT_TRUE(db.ok()) << db.error().message;
  // The plan of `read` names `uses` and not `avoids` (when given).
  auto expect_plan = [&](const char* read, const docdb::Params& params, std::string_view uses,
                         std::string_view avoids = {}) {
    auto plan = db->explain(read, params);
    ASSERT_TRUE(plan.ok()) << read << ": " << plan.error().message;
    EXPECT_NE(plan->find(uses), std::string::npos) << read << "\n" << *plan;
    if (!avoids.empty()) {
      EXPECT_EQ(plan->find(avoids), std::string::npos) << read << "\n" << *plan;
    }
  };
  const docdb::Params params{{"username", docdb::Value("ann")},
                             {"email", docdb::Value("ann@x.org")},
                             {"workspace_id", docdb::Value(docdb::RecordId{"workspace", "w"})},
                             {"path", docdb::Value("/a")},
                             {"from", docdb::Value("/a/")},
                             {"to", docdb::Value("/a0")},
                             {"file_id", docdb::Value(docdb::RecordId{"workspace_file", "f"})},
                             {"artifact_id", docdb::Value(docdb::RecordId{"artifact", "a"})},
                             {"upload_id", docdb::Value("u")},
                             {"ts_last_week", docdb::Value(int64_t{1000})},
                             {"account", docdb::Value(docdb::RecordId{"user", "ann"})},
                             {"user_id", docdb::Value("ann")},
                             {"subject_ids", docdb::Value(docdb::Array{docdb::Value("ann"), docdb::Value("g")})},
                             {"folder_ids", docdb::Value(docdb::Array{docdb::Value(docdb::RecordId{"workspace_file", "f"})})},
                             {"key", docdb::Value("a")}};
  for (const char* read : {
           "SELECT id FROM user WHERE username = $username",
           "SELECT id FROM user WHERE email_normalized = $email LIMIT 1",
           "SELECT * FROM workspace_file WHERE workspace_id = $workspace_id AND path = $path",
           "SELECT * FROM workspace_file WHERE workspace_id = $workspace_id AND path >= $from AND path < $to "
           "ORDER BY path ASC",
           "SELECT * FROM workspace_file WHERE workspace_id = $workspace_id ORDER BY path ASC",
           "SELECT * FROM workspace_file WHERE workspace_id = $workspace_id AND path >= $from AND path < $to LIMIT 1",
           "SELECT * FROM workspace_folder_group_link WHERE folder_id IN $folder_ids AND workspace_id = $workspace_id",
           "SELECT count() FROM workspace_file WHERE parent_id = $file_id GROUP ALL",
           "SELECT * FROM workspace_file WHERE artifact_id = $artifact_id LIMIT 1",
           "SELECT * FROM artifact WHERE upload_id = $upload_id AND user_id = $user_id LIMIT 1",
           "SELECT id, username FROM user WHERE is_activated = false AND timestamp_created < $ts_last_week",
           "SELECT * FROM activation_token WHERE user_id = $account",
           "SELECT id FROM workspace_filesystem_sandbox_grant WHERE subject_type.User != NONE AND "
           "subject_id = $user_id",
           "SELECT id FROM model WHERE entry.dashboardArtifact.artifactId = $key "
           "OR entry.dashboardArtifact.mmprojArtifactId = $key",
       }) {
    expect_plan(read, params, "USING INDEX");
  }
  // A member's permission check, an added extension's package id, a member test and an endpoint's
  // artifacts.
  const docdb::Params lookups{{"workspace_id", docdb::Value(docdb::RecordId{"workspace", "w"})},
                              {"user_id", docdb::Value(docdb::RecordId{"user", "ann"})},
                              {"package_id", docdb::Value("com.example.notes")},
                              {"endpoint_id", docdb::Value(docdb::RecordId{"artifact_endpoint", "e"})}};
  for (const char* read : {
           "SELECT permissions FROM role WHERE workspace_id = $workspace_id AND $user_id IN members",
           "SELECT id FROM extension WHERE extension_id = $package_id",
           "SELECT id FROM workspace WHERE id = $workspace_id AND $user_id IN members",
           "SELECT * FROM artifact WHERE artifact_endpoint_id = $endpoint_id LIMIT 1",
       }) {
    expect_plan(read, lookups, "USING", "SCAN t");
  }
  // The checks pairing a workspace with a list's element: one range of the index over both.
  for (const char* read : {
           "SELECT permissions FROM role WHERE workspace_id = $workspace_id AND $user_id IN members",
           "SELECT members FROM role WHERE workspace_id = $workspace_id AND $package_id IN permissions",
           "SELECT id, member_permissions[WHERE user_id = $user_id] AS held FROM group WHERE workspace_id = "
           "$workspace_id AND array::len(member_permissions[WHERE user_id = $user_id]) > 0",
       }) {
    expect_plan(read, lookups, "_by (g=? AND val=?)", "IN STEP WITH");
  }
  // A new or renamed workspace's name check: the workspaces of that name and the caller's, stepped
  // through together (a rename then rewrites no member's row of an index over both).
  expect_plan("SELECT id FROM workspace WHERE name_lowercase = string::lowercase($package_id) AND $user_id IN members "
              "AND id != $workspace_id LIMIT 1",
              lookups, "IN STEP WITH", "_by (g=? AND val=?)");
  // A workspace's feedback from a page's time on: its own entries after that time, not every entry.
  auto feedback = db->explain(
      "SELECT id, timestamp FROM feedback_entry WHERE workspace_id = $workspace_id AND timestamp > $since "
      "ORDER BY timestamp DESC",
      {{"workspace_id", docdb::Value("w")}, {"since", docdb::Value(int64_t{5})}});
  ASSERT_TRUE(feedback.ok()) << feedback.error().message;
  EXPECT_NE(feedback->find("USING INDEX"), std::string::npos) << *feedback;
  EXPECT_NE(feedback->find("=? AND <expr>>?"), std::string::npos) << *feedback;
  // A caller's grants by workspace and subject together, not every grant of the workspace.
  auto grants = db->explain(
      "SELECT * FROM workspace_filesystem_sandbox_grant WHERE workspace_id = $workspace_id AND subject_id IN $subject_ids",
      params);
  ASSERT_TRUE(grants.ok()) << grants.error().message;
  EXPECT_NE(grants->find("USING INDEX"), std::string::npos) << *grants;
  EXPECT_NE(grants->find("=? AND "), std::string::npos) << *grants;
}

// A store written before the lists of workspaces, groups and roles were kept as rows (its lists
// inside the documents, as the schema without those definitions leaves them) opens with every
// record reading as it was written, and its lists are then tested and changed in place.
TEST_F(DatabaseFolder, AStoreWithListsInsideItsDocumentsReadsTheSameOnceTheyAreRows) {
  fs::path dir = root_ / "db";
  const docdb::RecordId ann{"user", "ann"}, bob{"user", "bob"}, cid{"user", "123"};
  const docdb::RecordId workspace_id{"workspace", "w"}, group_id{"group", "42"}, role_id{"role", "r"};
  records::Workspace workspace{.name = "Team",
                               .models = {{"model", "m1"}, {"model", "m2"}},
                               .tools = {{"tool", "t"}, {"tool", "t"}},
                               .members = {bob, ann, cid, bob},
                               .active_artifact_endpoint_id = docdb::RecordId{"artifact_endpoint", "e"}};
  records::Group group{.workspace_id = workspace_id, .name = "G", .extensions = {{"extension", "x"}},
                       .members = {cid, ann},
                       .member_permissions = {{.user_id = ann, .permissions = {"invite_users"}},
                                              {.user_id = cid, .permissions = {"manage_resources", "invite_users"}}}};
  records::Role role{.workspace_id = workspace_id, .name = "Admin", .permissions = {"b", "a", "b"},
                     .members = {ann}};
  records::Role empty_role{.workspace_id = workspace_id, .name = "Nobody"};
  {
    // The schema as it was before the definitions of the lists: every line but theirs.
    std::string before;
    std::istringstream lines{std::string(kSchema)};
    for (std::string line; std::getline(lines, line);) {
      if (line.find("AS ROWS") == std::string::npos) before += line + "\n";
    }
    ASSERT_EQ(before.find("AS ROWS"), std::string::npos);
    auto db = docdb::Database::open(dir);
    ASSERT_TRUE(db.ok()) << db.error().message;
    db->use(kNamespace, kDatabase);
    ASSERT_TRUE(db->query(before).ok());
    ASSERT_TRUE(db->create(workspace_id, records::encode(workspace)).ok());
    ASSERT_TRUE(db->create(group_id, records::encode(group)).ok());
    ASSERT_TRUE(db->create(role_id, records::encode(role)).ok());
    ASSERT_TRUE(db->create(docdb::RecordId{"role", "empty"}, records::encode(empty_role)).ok());
  }
  std::optional<docdb::Database> db;
  {
    auto opened = open_dashboard_database(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = *opened;
  }
  auto read = [&]<class T>(const docdb::RecordId& id, const T&) {
    auto stored = db->select(id);
    EXPECT_TRUE(stored.ok() && !stored->is_none()) << id.key;
    auto record = records::decode<T>(*stored);
    EXPECT_TRUE(record.ok()) << record.error().message;
    return record.ok() ? *record : T{};
  };
  workspace.id = workspace_id;
  group.id = group_id;
  role.id = role_id;
  empty_role.id = docdb::RecordId{"role", "empty"};
  EXPECT_EQ(read(workspace_id, workspace), workspace);
  EXPECT_EQ(read(group_id, group), group);
  EXPECT_EQ(read(role_id, role), role);
  EXPECT_EQ(read(*empty_role.id, empty_role), empty_role);
  auto rows = db->query("SELECT * FROM workspace WHERE $user IN members", {{"user", docdb::Value(cid)}});
  ASSERT_TRUE(rows.ok());
  auto listed = records::take_list<records::Workspace>(*rows, 0);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(*listed, std::vector<records::Workspace>{workspace});

  // In place: appended at the end, every equal element removed, the others in their order.
  ASSERT_TRUE(db->query("UPDATE workspace SET members += $user WHERE id = $w RETURN NONE; "
                        "UPDATE workspace SET members -= $bob WHERE id = $w RETURN NONE",
                        {{"user", docdb::Value(ann)}, {"bob", docdb::Value(bob)}, {"w", docdb::Value(workspace_id)}})
                  .ok());
  workspace.members = {ann, cid, ann};
  EXPECT_EQ(read(workspace_id, workspace), workspace);

  // Opened once more, the definitions change nothing.
  db.reset();
  {
    auto opened = open_dashboard_database(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = *opened;
  }
  EXPECT_EQ(read(workspace_id, workspace), workspace);
  EXPECT_EQ(read(group_id, group), group);
}

// Accounts stored before the compared form of their address was kept get it at the next start;
// one without an address is left as it is.
TEST_F(DatabaseFolder, AccountsFromBeforeGetTheComparedFormOfTheirAddress) {
  fs::path dir = root_ / "db";
  {
    auto db = open_dashboard_database(dir);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->query("CREATE user:a CONTENT {username: 'a', email: ' Ann@Example.ORG '}; "
                          "CREATE user:b CONTENT {username: 'b'}; "
                          "CREATE user:c CONTENT {username: 'c', email: 'C@x.org', email_normalized: 'kept'};")
                    .ok());
  }
  auto again = open_dashboard_database(dir);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->select({"user", "a"})->get("email_normalized"), docdb::Value("ann@example.org"));
  EXPECT_EQ(again->select({"user", "a"})->get("email"), docdb::Value(" Ann@Example.ORG "));
  EXPECT_TRUE(again->select({"user", "b"})->get("email_normalized").is_none());
  EXPECT_EQ(again->select({"user", "c"})->get("email_normalized"), docdb::Value("kept"));
}

// A store written without the workspaces' lower-case names, or with one that no longer matches the
// name (as a build that did not keep them leaves a renamed workspace), gets them as it opens, and
// the name check of new and renamed workspaces then finds those workspaces.
TEST_F(DatabaseFolder, WorkspacesFromBeforeGetTheLowerCaseOfTheirNames) {
  fs::path dir = root_ / "db";
  {
    std::string before;
    std::istringstream lines{std::string(kSchema)};
    for (std::string line; std::getline(lines, line);) {
      if (line.find("name_lowercase") == std::string::npos) before += line + "\n";
    }
    auto db = docdb::Database::open(dir);
    ASSERT_TRUE(db.ok()) << db.error().message;
    db->use(kNamespace, kDatabase);
    ASSERT_TRUE(db->query(before).ok());
    auto made = db->query(
        "CREATE workspace:team CONTENT {name: 'Team', members: [user:ann]}; "
        "CREATE workspace:sigma CONTENT {name: '\u03a3\u0391\u03a3', members: [user:bob, user:ann]}; "
        "CREATE workspace:renamed CONTENT {name: 'Renamed', name_lowercase: 'old', members: [user:ann]}; "
        "CREATE workspace:elsewhere CONTENT {name: 'Other', members: [user:bob]};");
    ASSERT_TRUE(made.ok()) << made.error().message;
    for (const auto& r : *made) ASSERT_TRUE(r.ok()) << r.error().message;
  }
  auto db = open_dashboard_database(dir);
  ASSERT_TRUE(db.ok()) << db.error().message;
  const std::pair<const char*, const char*> stored[] = {
      {"team", "team"}, {"sigma", "\u03c3\u03b1\u03c2"}, {"renamed", "renamed"}, {"elsewhere", "other"}};
  for (const auto& [key, lower] : stored) {
    EXPECT_EQ(db->select({"workspace", key})->get("name_lowercase"), docdb::Value(lower)) << key;
  }
  const docdb::RecordId ann{"user", "ann"};
  const struct {
    const char* name;
    std::optional<docdb::RecordId> except;
    bool taken;
  } checks[] = {
      {"TEAM", std::nullopt, true},
      {"team", docdb::RecordId{"workspace", "team"}, false},  // a workspace may take its own name
      {"\u03a3\u03b1\u03c2", std::nullopt, true},
      {"RENAMED", std::nullopt, true},
      {"old", std::nullopt, false},
      {"other", std::nullopt, false},  // a workspace ann is no member of
  };
  for (const auto& c : checks) {
    auto free = routes::ensure_workspace_name_free(*db, ann, c.name, c.except);
    EXPECT_EQ(!free.ok(), c.taken) << c.name;
    if (!free.ok()) {
      EXPECT_EQ(free.error().code, qel_dashboard::kAlreadyExists) << c.name;
      EXPECT_EQ(free.error().message, std::string("Workspace name '") + c.name + "' already exists");
    }
  }
}

// A store whose name index still ran over the name and the members (as stores written before
// keep it) opens with the index over the name alone, twice, and the name check reads it.
TEST_F(DatabaseFolder, AStoreWithTheNameIndexOverTheMembersOpensWithTheNameAlone) {
  fs::path dir = root_ / "db";
  const std::string now = "DEFINE INDEX workspace_name_members ON TABLE workspace FIELDS name_lowercase;";
  std::string before(kSchema);
  ASSERT_NE(before.find(now), std::string::npos);
  before.replace(before.find(now), now.size(),
                 "DEFINE INDEX workspace_name_members ON TABLE workspace FIELDS name_lowercase, members;");
  {
    auto db = docdb::Database::open(dir);
    ASSERT_TRUE(db.ok()) << db.error().message;
    db->use(kNamespace, kDatabase);
    ASSERT_TRUE(db->query(before).ok());
    auto made = db->query(
        "CREATE workspace:team CONTENT {name: 'Team', members: [user:ann, user:bob]}; "
        "CREATE workspace:other CONTENT {name: 'Team', members: [user:bob]};");
    ASSERT_TRUE(made.ok()) << made.error().message;
    for (const auto& r : *made) ASSERT_TRUE(r.ok()) << r.error().message;
  }
  for (int start = 0; start < 2; ++start) {
    auto db = open_dashboard_database(dir);
    ASSERT_TRUE(db.ok()) << db.error().message;
    const docdb::RecordId ann{"user", "ann"}, bob{"user", "bob"}, cid{"user", "cid"};
    EXPECT_FALSE(routes::ensure_workspace_name_free(*db, ann, "TEAM", std::nullopt).ok()) << start;
    EXPECT_FALSE(routes::ensure_workspace_name_free(*db, bob, "team", docdb::RecordId{"workspace", "team"}).ok())
        << start;  // bob's other workspace holds the name
    EXPECT_TRUE(routes::ensure_workspace_name_free(*db, ann, "team", docdb::RecordId{"workspace", "team"}).ok())
        << start;
    EXPECT_TRUE(routes::ensure_workspace_name_free(*db, cid, "team", std::nullopt).ok()) << start;
    auto renamed = db->query("UPDATE workspace:other SET name = 'Else' RETURN NONE");
    ASSERT_TRUE(renamed.ok() && (*renamed)[0].ok());
    EXPECT_TRUE(routes::ensure_workspace_name_free(*db, bob, "team", docdb::RecordId{"workspace", "team"}).ok())
        << start;  // renamed, the other workspace no longer holds it
    ASSERT_TRUE(db->query("UPDATE workspace:other SET name = 'Team' RETURN NONE").ok());
  }
}

}  // namespace
}  // namespace qel::dashboard_server::database
