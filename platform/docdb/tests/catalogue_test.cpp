// Every statement form the system sends, run through the text interface against a small data
// set: statement, parameters, expected answer, and for writes a follow-up read with its answer.
#include <gtest/gtest.h>

#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {
namespace {

using testing::as_value;
using testing::json_of;
using testing::rid;
using testing::run_ok;
using testing::TempDir;

// The dashboard server's schema: one text, the 18 definitions and the migration UPDATE.
const char* kDashboardSchema =
    "\nDEFINE TABLE user SCHEMALESS;\nDEFINE TABLE workspace SCHEMALESS;\nDEFINE TABLE group SCHEMALESS;\n"
    "DEFINE TABLE role SCHEMALESS;\nDEFINE TABLE model SCHEMALESS;\nDEFINE TABLE agent SCHEMALESS;\n"
    "DEFINE TABLE tool SCHEMALESS;\nDEFINE TABLE extension SCHEMALESS;\nDEFINE TABLE server SCHEMALESS;\n"
    "DEFINE TABLE pending_invite SCHEMALESS;\nDEFINE TABLE activation_token SCHEMALESS;\n"
    "DEFINE TABLE password_reset SCHEMALESS;\nDEFINE TABLE artifact SCHEMALESS;\n"
    "DEFINE TABLE artifact_endpoint SCHEMALESS;\nDEFINE TABLE feedback_entry SCHEMALESS;\n"
    "DEFINE TABLE workspace_file SCHEMALESS;\nDEFINE TABLE workspace_folder_group_link SCHEMALESS;\n"
    "DEFINE TABLE workspace_filesystem_sandbox_grant SCHEMALESS;\n"
    "UPDATE group SET allow_local_message_retention_on_removal = false\n"
    "WHERE allow_local_message_retention_on_removal = NONE RETURN NONE;\n\t";

// The application's schema, as sent on every start.
const char* kAppSchema =
    "\nDEFINE FIELD embedding\n    ON TABLE text_embedding_chunk\n    TYPE array<float>;\n"
    "DEFINE INDEX idx_text_embedding_chunk ON text_embedding_chunk FIELDS embedding HNSW DIMENSION 768 DIST COSINE "
    "TYPE F32 EFC 150 M 8;\n"
    "DEFINE TABLE feedback_entry SCHEMALESS;\nDEFINE FIELD id ON TABLE feedback_entry TYPE string;\n"
    "DEFINE INDEX unique_id ON TABLE feedback_entry FIELDS id UNIQUE;\nDEFINE TABLE thread SCHEMALESS;\n"
    "DEFINE FIELD id ON TABLE thread TYPE string;\nDEFINE INDEX unique_id ON TABLE thread FIELDS id UNIQUE;\n"
    "DEFINE INDEX created_at ON TABLE thread FIELDS timestamp_created;\n"
    "DEFINE INDEX updated_at ON TABLE thread FIELDS timestamp_updated;\nDEFINE TABLE agent SCHEMALESS;\n"
    "DEFINE FIELD id ON TABLE agent TYPE string;\nDEFINE INDEX unique_id ON TABLE agent FIELDS id UNIQUE;\n"
    "DEFINE INDEX created_at ON TABLE agent FIELDS timestamp_created;\n"
    "DEFINE INDEX updated_at ON TABLE agent FIELDS timestamp_updated;\n"
    "DEFINE TABLE dashboard_synced_state SCHEMALESS;\nDEFINE TABLE extension_storage SCHEMALESS;\n"
    "DEFINE FIELD extension_id ON TABLE extension_storage TYPE string;\n"
    "DEFINE FIELD key ON TABLE extension_storage TYPE string;\nDEFINE TABLE secrets SCHEMALESS;\n";

// The seed records are shaped so that a wrong answer shows. In several tables the sort member runs
// against the ids (workspace_file:wf1 has path "/b" and wf2 "/a", artifact_endpoint:e1 has 5 and
// e2 has 3), so a missing sort would be noticed. The invites p1 and p3 hold one address in
// different case: a lowercased comparison finds both, an exact one finds only one. group:g2 has no
// retention flag, which gives the migration UPDATE something to change, while g1 holds true and
// must keep it. Changing a value here can alter the expected answer of many cases.
const char* kDashboardData = R"(
CREATE user:u1 CONTENT {username: "ann", full_name: "Ann", email: "ann@x.org", hashed_password: "h1", is_activated: false, timestamp_created: 100};
CREATE user:u2 CONTENT {username: "bob", full_name: "Bob", email: "bob@x.org", hashed_password: "h2", is_activated: true, timestamp_created: 50};
CREATE user:u3 CONTENT {username: "cy", email: "cy@x.org", is_activated: false, timestamp_created: 500};
CREATE workspace:w1 CONTENT {name: "Main", members: [user:u1, user:u2], agents: [agent:a1], tools: [tool:t1, tool:t2], models: [model:m1], servers: [server:s1], extensions: [extension:e1]};
CREATE workspace:w2 CONTENT {name: "Spare", members: []};
CREATE group:g1 CONTENT {workspace_id: workspace:w1, members: [user:u1], tools: [tool:t1, tool:t2], agents: [agent:a1], models: [model:m1], extensions: [extension:e1], allow_local_message_retention_on_removal: true};
CREATE group:g2 CONTENT {workspace_id: workspace:w2, members: [], tools: [tool:t1]};
CREATE role:r1 CONTENT {workspace_id: workspace:w1, name: "admin"};
CREATE role:r2 CONTENT {workspace_id: workspace:w2, name: "viewer"};
CREATE pending_invite:p1 CONTENT {email: "Dee@X.org", workspace_id: workspace:w1};
CREATE pending_invite:p2 CONTENT {user: user:u3, workspace_id: workspace:w1};
CREATE pending_invite:p3 CONTENT {email: "dee@x.org", workspace_id: workspace:w2};
CREATE feedback_entry:f1 CONTENT {user_id: user:u1, workspace_id: workspace:w1, feedback_content: "good", timestamp: 10};
CREATE feedback_entry:f2 CONTENT {user_id: user:u2, workspace_id: workspace:w1, feedback_content: "bad", timestamp: 20};
CREATE feedback_entry:f3 CONTENT {user_id: user:u2, workspace_id: workspace:w2, feedback_content: "meh", timestamp: 30};
CREATE artifact:x1 CONTENT {upload_id: "up1", user_id: user:u1, workspace_id: workspace:w1, created_at: 1, artifact_endpoint_id: artifact_endpoint:e1};
CREATE artifact:x2 CONTENT {upload_id: "up2", user_id: user:u1, workspace_id: workspace:w1, created_at: 2, artifact_endpoint_id: artifact_endpoint:e1};
CREATE artifact_endpoint:e1 CONTENT {workspace_id: workspace:w1, timestamp_created: 5};
CREATE artifact_endpoint:e2 CONTENT {workspace_id: workspace:w1, timestamp_created: 3};
CREATE workspace_file:root CONTENT {workspace_id: workspace:w1, path: "/"};
CREATE workspace_file:wf1 CONTENT {workspace_id: workspace:w1, path: "/b", parent_id: workspace_file:root, artifact_id: artifact:x1};
CREATE workspace_file:wf2 CONTENT {workspace_id: workspace:w1, path: "/a", parent_id: workspace_file:root};
CREATE workspace_folder_group_link:l1 CONTENT {workspace_id: workspace:w1, folder_id: workspace_file:wf1, group_id: group:g1};
CREATE workspace_folder_group_link:l2 CONTENT {workspace_id: workspace:w1, folder_id: workspace_file:wf2, group_id: group:g1};
CREATE workspace_filesystem_sandbox_grant:s1 CONTENT {workspace_id: workspace:w1, path_prefix: "/z", subject_type: {Extension: {}}, subject_id: "ext1"};
CREATE workspace_filesystem_sandbox_grant:s2 CONTENT {workspace_id: workspace:w1, path_prefix: "/a", subject_type: {User: {}}, subject_id: "ext1"};
CREATE activation_token:at1 CONTENT {user_id: user:u1};
CREATE activation_token:at2 CONTENT {user_id: user:u2};
CREATE agent:a1 CONTENT {name: "A"}; CREATE agent:a2 CONTENT {name: "B"};
CREATE tool:t1 CONTENT {name: "T1"}; CREATE tool:t2 CONTENT {name: "T2"};
CREATE model:m1 CONTENT {name: "M1"}; CREATE model:m2 CONTENT {name: "M2"};
CREATE server:s1 CONTENT {name: "S1"};
CREATE extension:e1 CONTENT {name: "E1"}; CREATE extension:e2 CONTENT {name: "E2"};
)";

// One row of the catalogue. A read needs only the first three members. A write with RETURN NONE
// answers "[]" whether or not it touched anything, so it also carries a check, without which the
// case would pass even if the write did nothing.
struct Case {
  const char* statement;
  // Names are given without the $ that the statement puts before them. The same set is passed to
  // the check, so a follow-up read may use the write's parameters, as the read of members after
  // "members += $user_id" does with $workspace_id.
  Params params;
  const char* expected;               // JSON of the statement's answer
  const char* check = nullptr;        // a read that shows the effect of a write
  // Must be set whenever check is set, because run_case hands it straight to the JSON parser.
  const char* check_expected = nullptr;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter,
// so a failing case is shown by its statement instead of a dump of the struct's bytes. It has to
// stay in the same namespace as Case for that lookup to work.
void PrintTo(const Case& c, std::ostream* os) { *os << c.statement; }

// Holds no state of its own: each test body opens its own database, so a case that deletes or
// updates records cannot influence another and the cases may run in any order.
class CatalogueTest : public ::testing::TestWithParam<Case> {};

// Runs one case and compares answers as parsed JSON. Member order inside an object therefore does
// not matter, but the order of rows does, even for statements without ORDER BY. Record ids appear
// as text such as "user:u2" in that JSON, so the comparison cannot tell a record id from an equal
// string. The function returns void because the ASSERT macros leave it with a bare return.
void run_case(Database& db, const Case& c) {
  auto r = db.query(c.statement, c.params);
  // Errors come at two levels: the outer result covers the text as a whole, and each statement in
  // it has a result of its own. Both are checked before the value is read.
  ASSERT_TRUE(r.ok()) << c.statement << ": " << r.error().message;
  // A case holds exactly one statement. The size is asserted before indexing, so an empty answer
  // list ends the case here instead of reading past its end.
  ASSERT_EQ(r->size(), 1u) << c.statement;
  ASSERT_TRUE((*r)[0].ok()) << c.statement << ": " << (*r)[0].error().message;
  EXPECT_EQ(to_json(*(*r)[0]), nlohmann::json::parse(c.expected)) << c.statement << "\n got: " << json_of(*(*r)[0]);
  if (c.check) {
    // Reads the same database after the write, with the same parameters. For the DELETE of
    // feedback_entry:f3 under workspace:w1 the condition matches nothing, since f3 belongs to w2,
    // and the check must still count 3 records; for f1 it must count 2.
    const Value after = run_ok(db, c.check, c.params);
    EXPECT_EQ(to_json(after), nlohmann::json::parse(c.check_expected)) << c.check << "\n got: " << json_of(after);
  }
}

// The record id lists of workspaces, groups and roles kept as rows.
const char* kArraysAsRows =
    "DEFINE FIELD models ON TABLE workspace TYPE array AS ROWS; DEFINE FIELD agents ON TABLE workspace TYPE array AS "
    "ROWS;"
    "DEFINE FIELD tools ON TABLE workspace TYPE array AS ROWS; DEFINE FIELD extensions ON TABLE workspace TYPE array "
    "AS "
    "ROWS; DEFINE FIELD servers ON TABLE workspace TYPE array AS ROWS; DEFINE FIELD members ON TABLE workspace TYPE "
    "array AS ROWS; DEFINE FIELD models ON TABLE group TYPE array AS ROWS; DEFINE FIELD agents ON TABLE group TYPE "
    "array AS ROWS; DEFINE FIELD tools ON TABLE group TYPE array AS ROWS; DEFINE FIELD extensions ON TABLE group TYPE "
    "array AS ROWS; DEFINE FIELD members ON TABLE group TYPE array AS ROWS; DEFINE FIELD member_permissions ON TABLE "
    "group TYPE array AS ROWS; DEFINE FIELD members ON TABLE role TYPE array AS ROWS;";

// Builds the database that every dashboard case starts from, in the order of a real life cycle:
// schema on an empty store, then data, then the schema again. The field definitions for rows go in
// before the data so that the lists are written under them. The directory is only borrowed, so the
// caller's TempDir has to outlive the returned database.
Database dashboard(const TempDir& dir, bool arrays_as_rows = false) {
  auto db = Database::open(dir.path());
  EXPECT_TRUE(db.ok());
  db->use("dashboard", "default");
  const std::string schema = std::string(kDashboardSchema) + (arrays_as_rows ? kArraysAsRows : "");
  run_ok(*db, schema);
  // BEGIN and COMMIT wrap the whole seed text, so the records are written as one transaction. The
  // data string ends with a semicolon and a newline, which is what lets COMMIT be appended
  // directly.
  run_ok(*db, std::string("BEGIN;") + kDashboardData + "COMMIT;");
  // On the first run the UPDATE in the schema found an empty group table. Now it meets g1, whose
  // flag is true and stays so, and g2, whose flag is absent and becomes false. The case that
  // selects allow_local_message_retention_on_removal from group relies on this second run. The
  // definitions are repeated too, so they have to be accepted when they already exist.
  run_ok(*db, schema);  // a later start: the migration meets the records
  // The local variable is a result wrapper, so the Database is moved out of it instead of being
  // returned by name.
  return std::move(db).value();
}

// Plain storage of the lists: the schema without the AS ROWS definitions. The next test runs the
// same parameters against the other layout, so a case that fails in only one of the two points at
// the storage form and not at the statement.
TEST_P(CatalogueTest, Dashboard) {
  TempDir dir;
  Database db = dashboard(dir);
  run_case(db, GetParam());
}

// Every statement answers the same when the lists are kept as rows.
TEST_P(CatalogueTest, DashboardWithArraysAsRows) {
  // Declared before the database so that it is destroyed after it: the database closes while its
  // directory is still there.
  TempDir dir;
  Database db = dashboard(dir, true);
  run_case(db, GetParam());
}

// Record id values for the parameters, naming records of the seed data. They are not
// interchangeable with text: the case that passes the string "user:u2" for $user_id expects no
// rows. user:u3 is a member of no workspace or group and appears in the other seed tables only
// through pending_invite:p2, which makes it the right user for adding a member or finding an
// invite by user.
const Value W1 = rid("workspace", "w1");
const Value W2 = rid("workspace", "w2");
const Value U1 = rid("user", "u1");
const Value U2 = rid("user", "u2");
const Value U3 = rid("user", "u3");

// Several cases fix behaviour at the edges. An id list may hold an id of another table, as
// group:u2 does among users, and it simply matches nothing; an empty list gives no rows. count()
// with GROUP ALL still answers one row when nothing matches, with count 0. A selected member that
// a record lacks is left out, as group_id is for the feedback entries. The UPDATE of group tools
// for workspace:w1 must leave g2 alone, although g2 holds tool:t1 as well.
INSTANTIATE_TEST_SUITE_P(
    Statements, CatalogueTest,
    ::testing::Values(
        Case{"SELECT * FROM user WHERE id = $user_id", {{"user_id", U2}},
             R"([{"id":"user:u2","username":"bob","full_name":"Bob","email":"bob@x.org","hashed_password":"h2","is_activated":true,"timestamp_created":50}])"},
        Case{"SELECT * FROM user WHERE id = $user_id", {{"user_id", Value("user:u2")}}, "[]"},
        Case{"SELECT id, username FROM user WHERE is_activated = false AND timestamp_created < $ts_last_week",
             {{"ts_last_week", Value(200)}}, R"([{"id":"user:u1","username":"ann"}])"},
        Case{"SELECT id FROM user WHERE id IN $user_ids", {{"user_ids", Value(Array{U1, U3, rid("group", "u2")})}},
             R"([{"id":"user:u1"},{"id":"user:u3"}])"},
        Case{"SELECT id, full_name, hashed_password, email FROM user WHERE email = $email", {{"email", Value("ann@x.org")}},
             R"([{"id":"user:u1","full_name":"Ann","hashed_password":"h1","email":"ann@x.org"}])"},
        Case{"SELECT id, email FROM user WHERE username = $username", {{"username", Value("cy")}},
             R"([{"id":"user:u3","email":"cy@x.org"}])"},
        Case{"SELECT id FROM user WHERE username = $username", {{"username", Value("nobody")}}, "[]"},
        Case{"SELECT id FROM workspace WHERE array::is_empty(members)", {}, R"([{"id":"workspace:w2"}])"},
        Case{"SELECT id FROM group WHERE workspace_id IN $orphan_workspace_ids", {{"orphan_workspace_ids", Value(Array{W2})}},
             R"([{"id":"group:g2"}])"},
        Case{"DELETE role WHERE workspace_id IN $orphan_workspace_ids RETURN NONE", {{"orphan_workspace_ids", Value(Array{W2})}},
             "[]", "SELECT id FROM role", R"([{"id":"role:r1"}])"},
        Case{"SELECT id, name FROM role WHERE workspace_id = $workspace_id", {{"workspace_id", W1}},
             R"([{"id":"role:r1","name":"admin"}])"},
        Case{"SELECT id FROM group WHERE workspace_id = $workspace_id AND $user_id IN members",
             {{"workspace_id", W1}, {"user_id", U1}}, R"([{"id":"group:g1"}])"},
        Case{"SELECT id FROM group WHERE workspace_id = $workspace_id AND $user_id IN members",
             {{"workspace_id", W1}, {"user_id", U2}}, "[]"},
        Case{"SELECT id FROM workspace WHERE $user_id IN members", {{"user_id", U2}}, R"([{"id":"workspace:w1"}])"},
        Case{"SELECT id, path_prefix FROM workspace_filesystem_sandbox_grant WHERE workspace_id = $workspace_id ORDER BY path_prefix ASC",
             {{"workspace_id", W1}},
             R"([{"id":"workspace_filesystem_sandbox_grant:s2","path_prefix":"/a"},{"id":"workspace_filesystem_sandbox_grant:s1","path_prefix":"/z"}])"},
        Case{"SELECT id FROM workspace_filesystem_sandbox_grant WHERE workspace_id = $workspace_id AND subject_type = { Extension: {} } AND subject_id = $subject_id AND path_prefix = $path_prefix LIMIT 1",
             {{"workspace_id", W1}, {"subject_id", Value("ext1")}, {"path_prefix", Value("/z")}},
             R"([{"id":"workspace_filesystem_sandbox_grant:s1"}])"},
        Case{"SELECT id FROM workspace_folder_group_link WHERE workspace_id = $workspace_id AND folder_id = $folder_id AND group_id = $group_id",
             {{"workspace_id", W1}, {"folder_id", rid("workspace_file", "wf2")}, {"group_id", rid("group", "g1")}},
             R"([{"id":"workspace_folder_group_link:l2"}])"},
        Case{"DELETE workspace_folder_group_link WHERE folder_id IN $file_ids RETURN NONE",
             {{"file_ids", Value(Array{rid("workspace_file", "wf1")})}}, "[]",
             "SELECT id FROM workspace_folder_group_link", R"([{"id":"workspace_folder_group_link:l2"}])"},
        Case{"DELETE workspace_folder_group_link WHERE workspace_id = $workspace_id AND folder_id = $folder_id AND group_id = $group_id RETURN NONE",
             {{"workspace_id", W1}, {"folder_id", rid("workspace_file", "wf1")}, {"group_id", rid("group", "g1")}}, "[]",
             "SELECT id FROM workspace_folder_group_link", R"([{"id":"workspace_folder_group_link:l2"}])"},
        Case{"SELECT id FROM model WHERE id IN $model_ids", {{"model_ids", Value(Array{rid("model", "m2")})}},
             R"([{"id":"model:m2"}])"},
        Case{"SELECT id FROM extension WHERE id IN $extension_ids", {{"extension_ids", Value(Array{})}}, "[]"},
        Case{"DELETE feedback_entry WHERE id = $feedback_id AND workspace_id = $workspace_id RETURN NONE",
             {{"feedback_id", rid("feedback_entry", "f3")}, {"workspace_id", W1}}, "[]",
             "SELECT count() FROM feedback_entry GROUP ALL", R"([{"count":3}])"},
        Case{"DELETE feedback_entry WHERE id = $feedback_id AND workspace_id = $workspace_id RETURN NONE",
             {{"feedback_id", rid("feedback_entry", "f1")}, {"workspace_id", W1}}, "[]",
             "SELECT count() FROM feedback_entry GROUP ALL", R"([{"count":2}])"},
        Case{"SELECT id, user_id, workspace_id, group_id, feedback_content, timestamp, (SELECT username FROM user WHERE id = $parent.user_id)[0].username AS username FROM feedback_entry WHERE workspace_id = $workspace_id ORDER BY timestamp DESC",
             {{"workspace_id", W1}},
             R"([{"id":"feedback_entry:f2","user_id":"user:u2","workspace_id":"workspace:w1","feedback_content":"bad","timestamp":20,"username":"bob"},
                 {"id":"feedback_entry:f1","user_id":"user:u1","workspace_id":"workspace:w1","feedback_content":"good","timestamp":10,"username":"ann"}])"},
        Case{"\n        SELECT\n            id,\n            user_id,\n            workspace_id,\n            group_id,\n            feedback_content,\n            timestamp,\n            (SELECT username FROM user WHERE id = $parent.user_id)[0].username AS username\n        FROM feedback_entry\n        WHERE workspace_id = $workspace_id\n         AND timestamp > $since_timestamp ORDER BY timestamp DESC LIMIT $limit",
             {{"workspace_id", W1}, {"since_timestamp", Value(5)}, {"limit", Value(1)}},
             R"([{"id":"feedback_entry:f2","user_id":"user:u2","workspace_id":"workspace:w1","feedback_content":"bad","timestamp":20,"username":"bob"}])"},
        Case{"SELECT id FROM artifact WHERE upload_id = $upload_id AND user_id = $user_id LIMIT 1",
             {{"upload_id", Value("up2")}, {"user_id", U1}}, R"([{"id":"artifact:x2"}])"},
        Case{"SELECT id FROM artifact WHERE workspace_id = $workspace_id ORDER BY created_at DESC", {{"workspace_id", W1}},
             R"([{"id":"artifact:x2"},{"id":"artifact:x1"}])"},
        Case{"SELECT id FROM artifact WHERE artifact_endpoint_id = $endpoint_id", {{"endpoint_id", rid("artifact_endpoint", "e1")}},
             R"([{"id":"artifact:x1"},{"id":"artifact:x2"}])"},
        Case{"SELECT id FROM artifact_endpoint WHERE workspace_id = $workspace_id ORDER BY timestamp_created ASC",
             {{"workspace_id", W1}}, R"([{"id":"artifact_endpoint:e2"},{"id":"artifact_endpoint:e1"}])"},
        Case{"SELECT id FROM pending_invite WHERE (email != NONE AND string::lowercase(email) = $email) OR user = $user_id",
             {{"email", Value("dee@x.org")}, {"user_id", U3}},
             R"([{"id":"pending_invite:p1"},{"id":"pending_invite:p2"},{"id":"pending_invite:p3"}])"},
        Case{"SELECT id FROM pending_invite WHERE ((email != NONE AND string::lowercase(email) = $email) OR user = $invitee_id) AND workspace_id = $workspace_id LIMIT 1",
             {{"email", Value("dee@x.org")}, {"invitee_id", U1}, {"workspace_id", W2}}, R"([{"id":"pending_invite:p3"}])"},
        Case{"SELECT id FROM pending_invite WHERE id = $invite_id AND (user = $user_id OR (email != NONE AND string::lowercase(email) = $email))",
             {{"invite_id", rid("pending_invite", "p2")}, {"user_id", U3}, {"email", Value("x")}}, R"([{"id":"pending_invite:p2"}])"},
        Case{"DELETE pending_invite WHERE  (email = $email OR user = $invitee_id) RETURN NONE",
             {{"email", Value("Dee@X.org")}, {"invitee_id", U3}}, "[]", "SELECT id FROM pending_invite",
             R"([{"id":"pending_invite:p3"}])"},
        Case{"UPDATE workspace SET members += $user_id WHERE id = $workspace_id RETURN NONE",
             {{"user_id", U3}, {"workspace_id", W1}}, "[]", "SELECT members FROM workspace WHERE id = $workspace_id",
             R"([{"members":["user:u1","user:u2","user:u3"]}])"},
        Case{"UPDATE group SET tools -= $tool_id WHERE workspace_id = $workspace_id RETURN NONE",
             {{"tool_id", rid("tool", "t1")}, {"workspace_id", W1}}, "[]", "SELECT id, tools FROM group ORDER BY id",
             R"([{"id":"group:g1","tools":["tool:t2"]},{"id":"group:g2","tools":["tool:t1"]}])"},
        Case{"UPDATE workspace SET agents -= $agent_id WHERE id = $workspace_id RETURN NONE",
             {{"agent_id", rid("agent", "a1")}, {"workspace_id", W1}}, "[]", "SELECT agents FROM workspace:w1",
             R"([{"agents":[]}])"},
        Case{"SELECT id, allow_local_message_retention_on_removal FROM group ORDER BY id", {},
             R"([{"id":"group:g1","allow_local_message_retention_on_removal":true},{"id":"group:g2","allow_local_message_retention_on_removal":false}])"},
        Case{"SELECT count() FROM workspace_file WHERE parent_id = $file_id GROUP ALL", {{"file_id", rid("workspace_file", "root")}},
             R"([{"count":2}])"},
        Case{"SELECT count() FROM workspace_file WHERE parent_id = $file_id GROUP ALL", {{"file_id", rid("workspace_file", "wf1")}},
             R"([{"count":0}])"},
        Case{"SELECT id FROM workspace_file WHERE workspace_id = $workspace_id ORDER BY path ASC", {{"workspace_id", W1}},
             R"([{"id":"workspace_file:root"},{"id":"workspace_file:wf2"},{"id":"workspace_file:wf1"}])"},
        Case{"SELECT id FROM workspace_file WHERE workspace_id = $workspace_id AND path = $path", {{"workspace_id", W1}, {"path", Value("/a")}},
             R"([{"id":"workspace_file:wf2"}])"},
        Case{"SELECT id FROM workspace_file WHERE artifact_id = $artifact_id LIMIT 1", {{"artifact_id", rid("artifact", "x1")}},
             R"([{"id":"workspace_file:wf1"}])"},
        Case{"SELECT id FROM workspace WHERE id != $workspace_id AND $user_id IN members AND string::lowercase(name) = $workspace_name LIMIT 1",
             {{"workspace_id", W2}, {"user_id", U1}, {"workspace_name", Value("main")}}, R"([{"id":"workspace:w1"}])"},
        Case{"DELETE group WHERE id = $group_id AND workspace_id = $workspace_id RETURN NONE",
             {{"group_id", rid("group", "g2")}, {"workspace_id", W2}}, "[]", "SELECT id FROM group", R"([{"id":"group:g1"}])"},
        Case{"DELETE activation_token WHERE user_id = $user_id RETURN NONE", {{"user_id", U1}}, "[]",
             "SELECT id FROM activation_token", R"([{"id":"activation_token:at2"}])"},
        // Forms beyond the quoted texts: prefix match, several sort keys, conditions and sort keys
        // that are evaluated outside SQL.
        Case{"SELECT id FROM user WHERE string::starts_with(username, $prefix) ORDER BY username ASC", {{"prefix", Value("b")}},
             R"([{"id":"user:u2"}])"},
        Case{"SELECT id FROM workspace_file ORDER BY workspace_id ASC, path DESC", {},
             R"([{"id":"workspace_file:wf1"},{"id":"workspace_file:wf2"},{"id":"workspace_file:root"}])"},
        Case{"SELECT id FROM workspace WHERE members[0] = $user_id", {{"user_id", U1}}, R"([{"id":"workspace:w1"}])"},
        Case{"SELECT id, string::lowercase(name) AS lname FROM workspace ORDER BY lname DESC LIMIT 1", {},
             R"([{"id":"workspace:w2","lname":"spare"}])"},
        Case{"DELETE model WHERE id IN $to_delete RETURN NONE", {{"to_delete", Value(Array{rid("model", "m1"), rid("model", "m2")})}},
             "[]", "SELECT id FROM model", "[]"}));

// Makes an embedding with 1 at one position and the same filler everywhere else. The length of 768
// has to agree with the DIMENSION of the index in the application schema. With the default filler
// of 0, two vectors with different hot positions are orthogonal and have cosine similarity 0,
// while equal ones have 1. With another filler the vector no longer has length one, which cosine
// distance does not mind.
std::vector<float> unit_vector(size_t hot, float other = 0.0f) {
  std::vector<float> v(768, other);
  // The remainder keeps the index inside the vector: 770 would set position 2.
  v[hot % 768] = 1.0f;
  return v;
}

// Gives each test its own fresh database with the application's schema and three threads in it.
// Tests may therefore delete or replace these threads freely, but steps within one test share the
// database and build on each other.
class AppCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir_.path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // database that did not open.
    ASSERT_TRUE(opened.ok());
    db_ = std::move(opened).value();
    // Namespace and database are selected by a statement here, whereas dashboard() selects them by
    // a call. It has to come first, because the schema and the records belong to the selected
    // database.
    run_ok(db_, "USE NS qel_tarvel_local DB default");
    run_ok(db_, kAppSchema);
    // Creation times rise from t1 to t3 while update times fall, so a sort on the wrong one would
    // reverse the expected lists. The titles of t1 and t3 contain "hello" in different case and
    // that of t2 does not. The group lists cover the three situations of the group filter: none,
    // one outside the caller's groups, and one inside. t3 has no workspaceId, so a workspace
    // condition drops it. NONE and NULL in t1 serve the check on projected members.
    run_ok(db_, R"(
      CREATE thread:t1 CONTENT {title: "Hello World", timestampCreated: 1, timestampUpdated: 9, parentThreadId: NONE, extensionContext: NULL, workspaceId: workspace:w1, groupIds: []};
      CREATE thread:t2 CONTENT {title: "Grocery list", timestampCreated: 2, timestampUpdated: 8, workspaceId: workspace:w1, groupIds: [group:g1]};
      CREATE thread:t3 CONTENT {title: "say HELLO again", timestampCreated: 3, timestampUpdated: 7, groupIds: [group:g2]};
    )");
  }
  // Comes before db_ because members are destroyed in reverse order, so the database is closed
  // before its directory object goes away.
  TempDir dir_;
  Database db_;
};

// SetUp has already run the schema once, so this is the second start on the same database, with
// threads present. The fields, tables and indexes all exist by now, and defining them again must
// succeed.
TEST_F(AppCatalogueTest, SchemaRunsAgainOnEveryStart) {
  auto again = db_.query(kAppSchema);
  ASSERT_TRUE(again.ok());
  // One answer per statement: the schema holds 20 definitions, and the text after the last
  // semicolon adds none. Adding or removing a definition in kAppSchema changes this number.
  EXPECT_EQ(again->size(), 20u);
  // The outer result being ok says nothing about single statements, so each one is looked at.
  for (const auto& r : *again) EXPECT_TRUE(r.ok());
}

// Assembles the thread list query from parts, as three optional conditions (search, workspace,
// group) that give eight combinations, and checks the ids of each in order.
TEST_F(AppCatalogueTest, ThreadListVariants) {
  const std::string head =
      "SELECT id, title, timestampCreated, timestampUpdated, parentThreadId, extensionContext FROM thread";
  // The match operator ignores case: "hello" finds "Hello World" and "say HELLO again" but not
  // "Grocery list".
  const std::string search = " WHERE title ~ $search_query";
  // Lets a thread through when it has no groups or shares at least one with $group_ids. The inner
  // WHERE filters the list element by element, with $this as the element. For the groups g2 and
  // g9, t1 passes with an empty list, t2 filters [g1] down to nothing and fails, and t3 keeps
  // [g2], so 1 > 0 holds. The outer parentheses are needed because the part is joined to others
  // with AND, which binds tighter than OR.
  const std::string group = " (array::len(groupIds) = 0 OR array::len(groupIds[WHERE $group_ids CONTAINS $this]) > 0)";
  const std::string tail = " ORDER BY timestampCreated DESC";
  // All variants get the full set, so a statement must accept parameters that it never mentions.
  // group:g9 appears on no thread and checks that an unmatched id does no harm.
  const Params p{{"search_query", Value("hello")},
                 {"workspace_id", rid("workspace", "w1")},
                 {"group_ids", Value(Array{rid("group", "g2"), rid("group", "g9")})}};
  struct V {
    std::string text;
    std::vector<std::string> ids;
  };
  // Each list follows from combining the single conditions. Search leaves t3 and t1, the workspace
  // leaves t2 and t1, and the group filter leaves t3 and t1, so any variant with the workspace and
  // one other condition leaves only t1. The order is descending by timestampCreated, 3 before 2
  // before 1.
  const std::vector<V> variants = {
      {head + tail, {"thread:t3", "thread:t2", "thread:t1"}},
      {head + search + tail, {"thread:t3", "thread:t1"}},
      {head + " WHERE workspaceId = $workspace_id" + tail, {"thread:t2", "thread:t1"}},
      {head + search + " AND workspaceId = $workspace_id" + tail, {"thread:t1"}},
      {head + " WHERE" + group + tail, {"thread:t3", "thread:t1"}},
      {head + search + " AND" + group + tail, {"thread:t3", "thread:t1"}},
      {head + " WHERE workspaceId = $workspace_id AND" + group + tail, {"thread:t1"}},
      {head + search + " AND workspaceId = $workspace_id AND" + group + tail, {"thread:t1"}},
  };
  for (const auto& v : variants) {
    const Value rows = run_ok(db_, v.text, p);
    std::vector<std::string> ids;
    // Ids are collected in the order of the answer and compared as a sequence, so a wrong sort
    // fails as much as a missing thread does.
    for (const auto& r : rows.as_array()) ids.push_back(r.get("id").as_record_id().to_string());
    EXPECT_EQ(ids, v.ids) << v.text;
  }
  // Projected members: NONE members are left out, null stays.
  const Value one = run_ok(db_, head + " WHERE id = $id", {{"id", rid("thread", "t1")}});
  EXPECT_EQ(to_json(one), nlohmann::json::parse(
                              R"([{"id":"thread:t1","title":"Hello World","timestampCreated":1,"timestampUpdated":9,"extensionContext":null}])"));
}

// Goes through reads and writes that address a single record, in each way a statement can name
// one: literal ids, type::thing with a key, a parameter in the key position, and a whole record id
// as a parameter. The blocks run in sequence on one database, and some expect a table to be
// untouched before them. Comparisons through json_of are against exact text, so members must be
// listed in the order it prints, alphabetical in the strings here.
TEST_F(AppCatalogueTest, RecordReadsWritesByIdAndParameterKeys) {
  // settings: a table never written reads as empty; UPDATE, which never creates, names it.
  EXPECT_EQ(json_of(run_ok(db_, "SELECT * FROM settings:settings")), "[]");
  // The table was neither defined nor written, and the read just before did not create it. The
  // outer result is ok because the text itself is valid; the error belongs to the statement.
  auto missing = db_.query("UPDATE settings:settings CONTENT { json: 1 }");
  ASSERT_TRUE(missing.ok());
  ASSERT_FALSE((*missing)[0].ok());
  EXPECT_NE((*missing)[0].error().message.find("The table 'settings' does not exist"), std::string::npos);
  // UPSERT, unlike UPDATE, brings both the table and the record into being.
  run_ok(db_, "UPSERT settings:settings CONTENT { json: $value }", {{"value", from_json(nlohmann::json::parse(R"({"a":[1,2]})")).value()}});
  EXPECT_EQ(json_of(run_ok(db_, "SELECT * FROM settings:settings")), R"([{"id":"settings:settings","json":{"a":[1,2]}}])");

  // secrets: upsert, update (never creates), delete.
  const Params bytes{{"bytes_as_int_array", Value(Array{Value(0), Value(255), Value(7)})}};
  // The list includes 0 and 255, the two ends of a byte's range, and has to come back as the same
  // numbers in the same order.
  run_ok(db_, "UPSERT secrets:main CONTENT { encrypted_secrets: $bytes_as_int_array }", bytes);
  EXPECT_EQ(json_of(run_ok(db_, "SELECT * FROM secrets:main")), R"([{"encrypted_secrets":[0,255,7],"id":"secrets:main"}])");
  EXPECT_EQ(json_of(run_ok(db_, "DELETE secrets:main")), "[]");
  // The schema defines the secrets table, so an UPDATE of a record that is gone gives an empty
  // answer where the one on settings gave an error. The read that follows confirms that no record
  // was created.
  EXPECT_EQ(json_of(run_ok(db_, "UPDATE secrets:main CONTENT { encrypted_secrets: $bytes_as_int_array }", bytes)), "[]");
  EXPECT_EQ(json_of(run_ok(db_, "SELECT * FROM secrets:main")), "[]");

  // builtin tool switches in one transaction text: the first call on an empty database creates
  // the record.
  auto tx = db_.query(
      "BEGIN TRANSACTION; SELECT * FROM builtin_tools_enabled:state; UPSERT builtin_tools_enabled:state CONTENT { "
      "enabled_states: $enabled_states }; COMMIT TRANSACTION",
      {{"enabled_states", Value(Object{{"web_search", Value(true)}})}});
  ASSERT_TRUE(tx.ok());
  // BEGIN and COMMIT have answers of their own, so the four are BEGIN, SELECT, UPSERT and COMMIT,
  // and the SELECT is at index 1.
  ASSERT_EQ(tx->size(), 4u);
  for (const auto& r : *tx) EXPECT_TRUE(r.ok());
  // The SELECT runs before the UPSERT and sees no record. Reading a table that has never been
  // written must not fail here, as that would spoil the transaction around it.
  EXPECT_EQ(json_of(*(*tx)[1]), "[]");
  EXPECT_EQ(json_of(run_ok(db_, "SELECT * FROM builtin_tools_enabled:state")),
            R"([{"enabled_states":{"web_search":true},"id":"builtin_tools_enabled:state"}])");

  // Threads by parameter keys, type::thing and record-id values; keys of any text.
  for (const std::string key : {"a:b:c", "", ":", "123", "quote'\"`⟩", "secrets:main"}) {
    SCOPED_TRACE(key);
    // The key travels as a parameter and never becomes part of the statement text, so quotes, a
    // backtick, a closing bracket or an empty string need no escaping. "secrets:main" looks like a
    // record id but must remain a key within thread.
    const Params p{{"key", Value(key)}, {"thread", Value(Object{{"title", Value("k")}})}};
    run_ok(db_, "CREATE type::thing('thread', $key) CONTENT $thread", p);
    EXPECT_EQ(run_ok(db_, "SELECT * FROM type::thing('thread', $key)", p).as_array().size(), 1u);
    // The record exists at this point, so this covers UPSERT replacing a record, not creating one.
    run_ok(db_, "UPSERT type::thing('thread', $key) CONTENT $thread", p);
    // RETURN BEFORE answers with the deleted record, which shows that one was really there. Its id
    // is then compared with the raw key, so a key that was escaped or altered on the way would be
    // caught.
    const Value gone = run_ok(db_, "DELETE type::thing('thread', $key) RETURN BEFORE", p);
    ASSERT_EQ(gone.as_array().size(), 1u);
    EXPECT_EQ(gone.as_array()[0].get("id"), rid("thread", key));
  }
  // A record id written as text, in any of the notations statements accept, names the record.
  const struct {
    // The notation as the statement receives it, after C++ has resolved its own escapes. The third
    // text reaches the parser as named:`a\`b\\c\n`, and the key it names is a, backtick, b,
    // backslash, c, newline. In the last one, only the first colon separates table and key,
    // leaving the key a:b.
    const char* text;
    std::string key;
  } texts[] = {{"named:k3j9x0", "k3j9x0"},
               {"named:`123`", "123"},
               {"named:`a\\`b\\\\c\\n`", "a`b\\c\n"},
               {"named:⟨x \\⟩ y⟩", "x ⟩ y"},
               {"named:a:b", "a:b"}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    // The record is created with the two-argument form, which takes the key as it is, and looked
    // up with the one-argument form, which parses the notation. The lookup succeeds only if both
    // arrive at the same key.
    run_ok(db_, "CREATE type::thing('named', $key) CONTENT {}", {{"key", Value(t.key)}});
    const Value found = run_ok(db_, "SELECT * FROM named WHERE id = type::thing($text)", {{"text", Value(t.text)}});
    ASSERT_EQ(found.as_array().size(), 1u);
    EXPECT_EQ(found.as_array()[0].get("id"), rid("named", t.key));
  }
  // Texts that are not record ids: no colon, no table, no key, an unclosed backtick, and text
  // after the closing backtick. An empty key is refused here although the two-argument form
  // accepts one. Each must be an error of the statement, not a condition that quietly matches
  // nothing.
  for (const char* bad : {"named", ":k", "named:", "named:`open", "named:`a`b"}) {
    auto r = db_.query("SELECT * FROM named WHERE id = type::thing($text)", {{"text", Value(bad)}});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE((*r)[0].ok()) << bad;
  }
  const Params r16{{"random16", Value("abcdefghijklmnop")}, {"thread_storage_form", Value(Object{{"title", Value("x")}})}};
  run_ok(db_, "CREATE thread:$random16 CONTENT $thread_storage_form", r16);
  EXPECT_EQ(run_ok(db_, "SELECT * FROM thread:$random16", r16).as_array().size(), 1u);
  // CREATE never overwrites: a second one with the same key fails. The message prints this key
  // bare because it is made of letters only; a key with other characters is printed in brackets,
  // as the extension_storage message further down shows.
  auto twice = db_.query("CREATE thread:$random16 CONTENT $thread_storage_form", r16);
  ASSERT_FALSE((*twice)[0].ok());
  EXPECT_EQ((*twice)[0].error().message, "Database record `thread:abcdefghijklmnop` already exists");
  const Params byid{{"thread_record_id", rid("thread", "t2")}};
  EXPECT_EQ(run_ok(db_, "SELECT * FROM $thread_record_id", byid).as_array().size(), 1u);
  // Takes the second thread from SetUp, recognised by its title in the answer, and removes it. The
  // next read by the same parameter finds nothing.
  EXPECT_EQ(run_ok(db_, "DELETE $thread_record_id RETURN BEFORE", byid).as_array()[0].get("title"), Value("Grocery list"));
  EXPECT_EQ(json_of(run_ok(db_, "SELECT * FROM $thread_record_id", byid)), "[]");

  // extension storage rows named by arbitrary text; defined string fields are checked.
  const Params row{{"entry_key", Value("\"weather\":\"last city\"")},
                   {"extension_id", Value("weather")},
                   {"key", Value("last city")},
                   {"value", Value(Array{Value(1), Value::null()})}};
  // The entry key contains quotes, a colon and a space, and the value is a list with a null in it,
  // which has to survive storage.
  run_ok(db_, "UPSERT type::thing('extension_storage', $entry_key) CONTENT { extension_id: $extension_id, key: $key, value: $value }", row);
  EXPECT_EQ(json_of(run_ok(db_, "SELECT extension_id, key, value FROM type::thing('extension_storage', $entry_key)", row)),
            R"([{"extension_id":"weather","key":"last city","value":[1,null]}])");
  // extension_id is defined as a string in the schema, so the number 5 is refused even though the
  // table is otherwise schemaless. The message names the value, the field and the record.
  auto bad = db_.query("UPSERT type::thing('extension_storage', $entry_key) CONTENT { extension_id: 5, key: $key }", row);
  ASSERT_FALSE((*bad)[0].ok());
  EXPECT_EQ((*bad)[0].error().message,
            "Found 5 for field `extension_id`, with record `extension_storage:⟨\"weather\":\"last city\"⟩`, but expected a string");
  run_ok(db_, "DELETE type::thing('extension_storage', $entry_key)", row);
  EXPECT_EQ(json_of(run_ok(db_, "SELECT * FROM type::thing('extension_storage', $entry_key)", row)), "[]");

  // dashboard sync state: generated 20-character keys.
  const Value made = run_ok(db_, "CREATE dashboard_synced_state CONTENT $content",
                            {{"content", Value(Object{{"dashboardUrl", Value("http://h")}})}});
  ASSERT_EQ(made.as_array().size(), 1u);
  // CREATE named only the table, so the key was made by the database and is read back from the
  // answer.
  const auto& key = made.as_array()[0].get("id").as_record_id().key;
  EXPECT_EQ(key.size(), 20u);
  // npos means that no character falls outside lowercase letters and digits.
  EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(run_ok(db_, "SELECT * FROM dashboard_synced_state").as_array().size(), 1u);
  auto swap = db_.query(
      "BEGIN TRANSACTION; DELETE dashboard_synced_state WHERE dashboardUrl = $dashboard_url RETURN NONE; CREATE "
      "dashboard_synced_state CONTENT $content; COMMIT TRANSACTION",
      {{"dashboard_url", Value("http://h")}, {"content", Value(Object{{"dashboardUrl", Value("http://h")}, {"n", Value(2)}})}});
  // Replacing the state is a DELETE and a CREATE in one transaction, so the old record is not lost
  // without the new one being stored. The read after it looks for n = 2, which only the new record
  // has.
  for (const auto& r : *swap) EXPECT_TRUE(r.ok());
  EXPECT_EQ(run_ok(db_, "SELECT * FROM dashboard_synced_state WHERE dashboardUrl = $dashboard_url LIMIT 1",
                   {{"dashboard_url", Value("http://h")}})
                .as_array()[0]
                .get("n"),
            Value(2));
}

// Follows document chunks from bulk insert through listing, similarity and nearest-neighbour
// search to deletion.
TEST_F(AppCatalogueTest, DocumentChunks) {
  Array rows;
  const char* files[] = {"a.pdf", "b.pdf", "c.pdf"};
  for (int i = 0; i < 9; ++i) {
    // Nine chunks over three files: the remainder picks the file and the quotient the position in
    // it. Chunk 7 is b.pdf with seq 2, and b.pdf as a whole holds chunks 1, 4 and 7. The hot
    // position of each embedding equals the chunk number, so a vector identifies its chunk.
    Object r{{"fileName", Value(files[i % 3])}, {"content", Value("chunk " + std::to_string(i))}, {"seq", Value(i / 3)},
             {"embedding", as_value(unit_vector(static_cast<size_t>(i)))}};
    // The flag is true for c.pdf, false for b.pdf and absent for a.pdf, so the listing meets all
    // three states.
    if (i % 3 == 2) r["hiddenFromDocumentList"] = Value(true);
    if (i % 3 == 1) r["hiddenFromDocumentList"] = Value(false);
    rows.push_back(Value(std::move(r)));
  }
  auto bulk = db_.query(
      "BEGIN TRANSACTION; DELETE text_embedding_chunk WHERE fileName = $deleteName; INSERT INTO text_embedding_chunk "
      "$rows; COMMIT TRANSACTION",
      {{"deleteName", Value("a.pdf")}, {"rows", Value(rows)}});
  ASSERT_TRUE(bulk.ok());
  // Index 2 is the INSERT, after BEGIN and DELETE. The DELETE of a.pdf finds nothing yet; it has
  // to stand before the INSERT, since afterwards it would remove three of the nine new chunks.
  ASSERT_TRUE((*bulk)[2].ok());
  EXPECT_EQ((*bulk)[2]->as_array().size(), 9u);

  // A missing flag counts as not true, so a.pdf is listed together with b.pdf and only c.pdf is
  // held back. GROUP BY reduces the three chunks of each file to one row.
  EXPECT_EQ(json_of(run_ok(db_, "SELECT fileName FROM text_embedding_chunk WHERE hiddenFromDocumentList != true GROUP BY fileName")),
            R"([{"fileName":"a.pdf"},{"fileName":"b.pdf"}])");
  const Value by_file =
      run_ok(db_, "SELECT content, seq, embedding FROM text_embedding_chunk WHERE fileName = $fileName ORDER BY seq;",
             {{"fileName", Value("b.pdf")}});
  ASSERT_EQ(by_file.as_array().size(), 3u);
  EXPECT_EQ(by_file.as_array()[2].get("seq"), Value(2));
  EXPECT_EQ(by_file.as_array()[0].get("embedding").as_array().size(), 768u);
  // The first row by seq is chunk 1, whose embedding has its 1 at position 1. The closing
  // semicolon of the statement adds no further answer.
  EXPECT_EQ(by_file.as_array()[0].get("embedding").as_array()[1], Value(1.0));

  const Value sims = run_ok(
      db_,
      "SELECT fileName, content, seq, vector::similarity::cosine(embedding, $embedding) AS similarity FROM "
      "text_embedding_chunk WHERE fileName IN $allowed_documents;",
      {{"embedding", as_value(unit_vector(4))}, {"allowed_documents", Value(Array{Value("b.pdf")})}});
  // The IN condition limits the answer to the three chunks of b.pdf. The query vector equals the
  // embedding of chunk 4, giving similarity 1, and is orthogonal to those of chunks 1 and 7,
  // giving 0.
  ASSERT_EQ(sims.as_array().size(), 3u);
  for (const auto& r : sims.as_array())
    EXPECT_DOUBLE_EQ(r.get("similarity").as_float(), r.get("content") == Value("chunk 4") ? 1.0 : 0.0);

  const Value knn = run_ok(db_, "SELECT content FROM text_embedding_chunk WHERE embedding <|2,40|> $v",
                           {{"v", as_value(unit_vector(7, 0.01f))}});
  // The first number in the operator is how many neighbours are wanted. Chunk 7 has a cosine of
  // about 0.96 to the query vector and the other eight about 0.01 each, all equal. Which of them
  // comes second is therefore open, and only the first row is checked by content.
  ASSERT_EQ(knn.as_array().size(), 2u);
  EXPECT_EQ(knn.as_array()[0].get("content"), Value("chunk 7"));

  run_ok(db_, "DELETE text_embedding_chunk WHERE fileName = $deleteName", {{"deleteName", Value("b.pdf")}});
  // Nine chunks less the three of b.pdf leave six.
  EXPECT_EQ(run_ok(db_, "SELECT * FROM text_embedding_chunk").as_array().size(), 6u);
}

}  // namespace
}  // namespace qel::docdb
