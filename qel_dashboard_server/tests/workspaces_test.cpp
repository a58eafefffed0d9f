// Workspaces, groups, roles and feedback through real grpc++ clients on loopback, against a server
// on a real database folder with a clock the test sets (server_fixture.h). One test per process.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "qel-objects/src/builtin_tools.h"
#include "qel_dashboard_server/objects/feedback_entry.h"
#include "qel_dashboard_server/objects/sandbox_grant.h"
#include "qel_dashboard_server/objects/tool.h"
#include "qel_dashboard_server/tests/server_fixture.h"

namespace qel::dashboard_server {
namespace {
namespace pb = qel_dashboard;
using docdb::RecordId;
using docdb::Value;
using testing::expect_status;

// Sends workspace, group, role and feedback requests through a client, then reads the stored
// records, so a test compares both the answer and what the database holds. Tests share the client,
// database and clock of the base fixture. Most begin by making accounts and creating a workspace
// through a call. The state a case needs is then set up either by further calls or straight in the
// database, where the checks of the calls do not apply. Refusals are compared by code and text,
// often with a snapshot taken before and after. Within a test the order of steps matters, as later
// steps build on records and rights that earlier ones left.
class Workspaces : public testing::ServerFixture {
 protected:
  // Unwraps a successful reply. A failed call is recorded as a non-fatal failure and gives a
  // default message, so the test runs on with empty fields, for example an empty created_id().
  template <class T>
  static T reply_of(qel::Result<pb::Response<T>, pb::CallStatus> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message : T{};
  }
  // Hands back the raw result instead of unwrapping it, so that tests of refusals can read the
  // code and message. The name goes out exactly as given, padding included, because trimming is
  // part of what is tested.
  qel::Result<pb::Response<pb::ObjectAddedReply>, pb::CallStatus> add_workspace(const std::string& token,
                                                                               const std::string& name) {
    pb::AddWorkspaceObj m;
    m.set_name(name);
    return client_->add_workspace(with_token(m, token));
  }
  // A workspace made through AddWorkspace, by its record id.
  RecordId new_workspace(const std::string& token, const std::string& name) {
    // The reply carries only the key, so the table name is put in front here to make a full record
    // id.
    return RecordId{"workspace", reply_of(add_workspace(token, name)).created_id()};
  }
  // Adds the users to the workspace's members, as accepting an invitation does (the rest of the
  // record, its stored lower-case name among it, as it is).
  void join(const RecordId& workspace, const std::vector<RecordId>& users) {
    // Appends without looking whether the user is there already, so naming a user twice stores the
    // user twice; the test of leaving relies on this. A failed assertion leaves only this helper,
    // and the calling test goes on.
    for (const auto& user : users) {
      // A query has one outcome as a whole and one for each statement, so both are checked,
      // together with the list holding at least one statement result.
      auto joined = db_->query("UPDATE $w SET members += $u RETURN NONE", {{"w", Value(workspace)}, {"u", Value(user)}});
      ASSERT_TRUE(joined.ok() && !joined->empty() && (*joined)[0].ok());
    }
  }
  // A role of the workspace with these keys and members, made straight in the database.
  RecordId role(const RecordId& workspace, std::vector<std::string> keys, std::vector<RecordId> members) {
    // Skips the permission check of AddRole and takes members at once, where AddRole starts a role
    // with none. The fixed name "R" keeps these roles apart from the one admin_role looks for.
    records::Role r{.workspace_id = workspace, .name = "R", .permissions = std::move(keys), .members = std::move(members)};
    return create("role", records::encode(r));
  }
  // Finds the role by its name, so it works only while a role of the workspace is still called
  // "Admin". When there is none, the test is marked failed and an empty id is returned.
  RecordId admin_role(const RecordId& workspace) {
    for (auto& r : where<records::Role>("role", workspace)) {
      if (r.name == "Admin") return *r.id;
    }
    ADD_FAILURE() << "no Admin role";
    return {};
  }
  // Everything a workspace holds, to show that a refused call changed nothing.
  std::string snapshot(const RecordId& workspace) {
    // The workspace must exist, since the lookup is dereferenced unchecked. The texts of the
    // workspace, its roles and its groups are joined into one string; tools, feedback entries and
    // sandbox grants are not in it, so a test that cares about those has to look at them itself.
    std::string out = records::encode(*get<records::Workspace>(workspace)).to_json_text();
    for (const auto& r : where<records::Role>("role", workspace)) out += records::encode(r).to_json_text();
    for (const auto& g : where<records::Group>("group", workspace)) out += records::encode(g).to_json_text();
    return out;
  }
  // Reads the rows of one workspace from a table and decodes them as T. The table name is pasted
  // into the query text while the workspace is bound as a parameter. No order is asked for, so
  // callers that index the list first make sure of its size or expect a single row.
  template <class T>
  std::vector<T> where(const std::string& table, const RecordId& workspace) {
    auto r = db_->query("SELECT * FROM " + table + " WHERE workspace_id = $w", {{"w", Value(workspace)}});
    EXPECT_TRUE(r.ok());
    auto list = records::take_list<T>(*r, 0);
    EXPECT_TRUE(list.ok()) << list.error().message;
    return list.ok() ? *list : std::vector<T>{};
  }
};

// Checks everything one creation call writes: the workspace, its tools, the Admin role and the
// General group, with the caller as the sole member of the last two and of the workspace.
// Afterwards it checks which names the same call refuses.
TEST_F(Workspaces, AddWorkspaceMakesTheCallerItsAdministratorInOneStep) {
  auto [token, ann] = account("ann", "ann@x.org");
  auto [ben_token, ben] = account("ben", "ben@x.org");
  // Moves the clock past the time the accounts were made, so that the timestamps below can only
  // match if they were taken during the call. The clock then stands still, which allows exact
  // comparison.
  clock_.advance(100);
  const uint64_t now = clock_.unix_seconds();
  // The padding mixes a plain space, a no-break space and a tab, and the stored name is "Team Ä",
  // so trimming covers Unicode white space and not just ASCII.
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
  // Ends the test on another count, because the loop below uses a descriptor's position as the
  // index into this list.
  ASSERT_EQ(workspace.tools.size(), 7u);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    auto tool = *get<records::Tool>(workspace.tools[i]);
    EXPECT_EQ(tool.name, descriptors[i].title);
    EXPECT_EQ(tool.description, descriptors[i].description);
    // The type is the descriptor's id behind a fixed prefix, so a descriptor with id "abc" would
    // be stored as "builtin_abc".
    EXPECT_EQ(tool.tool_type, "builtin_" + std::string(descriptors[i].id));
    EXPECT_EQ(tool.config_json, "{}");
    EXPECT_EQ(tool.timestamp_created, now);
  }
  auto roles = where<records::Role>("role", id);
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].name, "Admin");
  // Compares whole vectors, so the order of the keys counts as well as their presence. A key added
  // to the catalogue is expected in new Admin roles without a change here.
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
  // The ideographic space U+3000 is trimmed like the line feed, which leaves an empty name. The
  // refusal is therefore about emptiness, not about a control character.
  expect_status(add_workspace(token, " \n\u3000").error(), pb::kInvalidArgument, "Workspace name cannot be empty");
  // Both the token and the name are empty here, and the answer is about the token: the caller is
  // checked before the request is.
  expect_status(add_workspace("", "").error(), pb::kUnauthenticated, "No valid auth token");
  EXPECT_TRUE(add_workspace(ben_token, "TEAM Ä").ok());  // another member's workspace does not count
  // One workspace of each account. The refused attempts in between have added none.
  EXPECT_EQ(all<records::Workspace>("workspace").size(), 2u);
  // Seven tools for each of the two workspaces: tools are separate records per workspace, not
  // shared ones.
  EXPECT_EQ(all<records::Tool>("tool").size(), 14u);
}

// The name rule of AddWorkspace and RenameWorkspace against a model: random names out of groups
// that are one name letter case aside (Unicode pairs among them) or are not, padded with white
// space, added, renamed, deleted, joined and left by three accounts. A name is refused exactly when
// a workspace the caller is a member of (another one, for a rename) has it, letter case aside.
TEST_F(Workspaces, TheNameRuleHoldsAmongEachCallersWorkspacesAsTheyChange) {
  // Each group is the names that are one name letter case aside; no two groups are.
  const std::vector<std::vector<std::string>> groups{
      {"Team", "TEAM", "team", "tEaM"},
      {"Stra\u00dfe", "STRA\u1e9eE", "stra\u00dfe"},  // capital sharp s is lower-cased to sharp s
      {"STRASSE", "strasse"},                           // but never to "ss"
      {"\u01c5emal", "\u01c4emal", "\u01c6emal"},       // title-case, upper-case, lower-case digraph
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2", "\u03a3\u03b1\u03c2"},  // a final capital sigma is the final form
      {"\u03c3\u03b1\u03c3"},
      {"\u212aelvin", "KELVIN", "kelvin"},              // the Kelvin sign is a capital K
      {"\u0130stanbul", "i\u0307stanbul"},              // capital I with dot: i and a combining dot
      {"Istanbul", "istanbul", "ISTANBUL"},
      {"\u2126mega", "\u03a9MEGA", "\u03c9mega"},       // the Ohm sign is a capital omega
  };
  // Put before and after the name independently, the empty pad included. They are trimmed on the
  // way in, so neither the stored name nor the refusal text may show them.
  const std::vector<std::string> pads{"", " ", "\t", "\u00a0", " \u2003"};
  struct Account {
    std::string token;
    RecordId id;
  };
  std::vector<Account> people;
  for (const char* name : {"ann", "bob", "cid"}) {
    auto [token, id] = account(name, std::string(name) + "@x.org");
    people.push_back({token, id});
  }
  // What the test expects of one live workspace. The creator and the members are indexes into
  // people, and group is an index into groups, which stands for the name with letter case set
  // aside. The creator stays in members for as long as the workspace lives.
  struct Model {
    RecordId id;
    size_t creator;
    std::set<size_t> members;
    size_t group;
    std::string name;
  };
  std::vector<Model> workspaces;
  // The model's own answer to whether a name is refused: some live workspace has the caller as a
  // member and a name of the same group. For a rename, except leaves out the workspace itself, so
  // changing "Team" to "TEAM" is accepted when no other workspace of the caller is in that group.
  auto taken = [&](size_t caller, size_t group, const RecordId* except) {
    return std::any_of(workspaces.begin(), workspaces.end(), [&](const Model& w) {
      return (!except || !(w.id == *except)) && w.members.contains(caller) && w.group == group;
    });
  };
  // The fixed seed makes a failing step come back on the next run. Standard libraries may turn the
  // same generator output into different picks, so the sequence can differ between platforms.
  std::mt19937 rng(20261229);
  // Gives an index from 0 to n - 1. n must not be zero, as n - 1 would wrap round to the largest
  // size_t; this is why an empty workspace list is sent to the adding branch below.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int refused = 0, added = 0, renamed = 0, rename_refused = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const size_t group = pick(groups.size());
    const std::string name = groups[group][pick(groups[group].size())];
    const std::string sent = pads[pick(pads.size())] + name + pads[pick(pads.size())];
    // Of the ten values, 0 to 3 add, 4 to 6 rename, 7 deletes, and 8 and 9 let a user who is not
    // the creator join or leave. With no workspace left, each value adds.
    const size_t op = pick(10);
    if (op < 4 || workspaces.empty()) {
      const size_t caller = pick(people.size());
      auto r = add_workspace(people[caller].token, sent);
      // The model is asked after the call but before it is changed, so it still describes the
      // state the server saw. The expected text quotes the name without its padding.
      if (taken(caller, group, nullptr)) {
        ASSERT_FALSE(r.ok()) << sent;
        expect_status(r.error(), pb::kAlreadyExists, "Workspace name '" + name + "' already exists");
        ++refused;
      } else {
        ASSERT_TRUE(r.ok()) << sent << ": " << r.error().message;
        workspaces.push_back({RecordId{"workspace", r->message.created_id()}, caller, {caller}, group, name});
        ++added;
      }
      continue;
    }
    // A reference into the vector, valid until the vector changes. Adding has already gone on to
    // the next step by now, and the deleting branch does not use it after the erase.
    Model& w = workspaces[pick(workspaces.size())];
    if (op < 7) {
      // Renamed by its creator, who holds the workspace's Admin role.
      pb::RenameWorkspaceObj rename;
      rename.set_workspace_id(w.id.key);
      rename.set_new_name(sent);
      auto r = client_->rename_workspace(with_token(rename, people[w.creator].token));
      // Only the workspaces of the caller count, here the creator. Another member may therefore
      // end up with two workspaces of one name, which the rule allows.
      if (taken(w.creator, group, &w.id)) {
        ASSERT_FALSE(r.ok()) << sent;
        expect_status(r.error(), pb::kAlreadyExists, "Workspace name '" + name + "' already exists");
        ++rename_refused;
      } else {
        ASSERT_TRUE(r.ok()) << sent << ": " << r.error().message;
        w.group = group;
        w.name = name;
        ++renamed;
      }
    } else if (op == 7) {
      pb::DeleteWorkspaceObj remove;
      remove.set_workspace_id(w.id.key);
      ASSERT_TRUE(client_->delete_workspace(with_token(remove, people[w.creator].token)).ok());
      // The element's distance from the start of the vector gives the position to erase. After
      // this, w no longer names the deleted workspace.
      workspaces.erase(workspaces.begin() + (&w - workspaces.data()));
    } else if (const size_t other = pick(people.size()); other == w.creator) {
      // The creator is the only holder of the Admin role, so leaving would be refused, and the
      // model needs the creator for later renames and deletions.
      continue;
    } else if (w.members.contains(other)) {
      pb::LeaveWorkspaceObj leave;
      leave.set_workspace_id(w.id.key);
      ASSERT_TRUE(client_->leave_workspace(with_token(leave, people[other].token)).ok());
      w.members.erase(other);
    } else {
      // Joining does not go through the name check, so it may give a user a second workspace with
      // a name already held. From then on the workspace counts when that user adds or renames, as
      // taken() expects.
      join(w.id, {people[other].id});
      w.members.insert(other);
    }
  }
  // Both answers came up often, for both methods.
  EXPECT_GT(refused, 20);
  EXPECT_GT(added, 20);
  EXPECT_GT(rename_refused, 10);
  EXPECT_GT(renamed, 10);
  for (const auto& w : workspaces) {
    auto stored = get<records::Workspace>(w.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->name, w.name);
    // Compared as sets of keys because the model does not track the order of members. The name
    // above is compared exactly, since the letter case that was sent has to survive even though
    // the rule ignores it.
    std::set<std::string> members, kept;
    for (size_t m : w.members) members.insert(people[m].id.key);
    for (const auto& m : stored->members) kept.insert(m.key);
    EXPECT_EQ(kept, members);
  }
}

// A workspace written back whole, by a road that knows nothing of the lower-case name the rule
// looks up (the record decoded, renamed and written with tx.update, replaced by a CONTENT, or
// deleted and inserted again as an import does), is still found by the name check under its new
// name, and its old name is free.
TEST_F(Workspaces, AWorkspaceWrittenBackWholeStaysUnderTheNameRule) {
  auto [token, ann] = account("ann", "ann@x.org");
  const struct {
    const char* road;
    const char* text;  // with $w the workspace and $c its record; none: tx.update
  } roads[] = {
      {"tx.update", nullptr},
      {"UPDATE CONTENT", "UPDATE $w CONTENT $c"},
      {"UPSERT CONTENT", "UPSERT $w CONTENT $c"},
      {"import", "DELETE $w; INSERT INTO workspace [$c]"},
  };
  // Works byte by byte and so suits only the ASCII names of this test. The cast is needed because
  // toupper is undefined for negative char values.
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    // The number keeps the roads apart, since their workspaces stay in the same account. The first
    // uses "Before 0", "Whole Name 0" and then "Other 1"; the next uses "Before 1", "Whole Name 1"
    // and "Other 2".
    const std::string before = "Before " + std::to_string(n), after = "Whole Name " + std::to_string(n);
    ++n;
    const RecordId w = new_workspace(token, before);
    auto record = get<records::Workspace>(w);
    ASSERT_TRUE(record.has_value());
    record->name = after;
    if (!road.text) {
      auto tx = db_->begin();
      ASSERT_TRUE(tx.ok());
      auto written = tx->update(w, records::encode(*record));
      ASSERT_TRUE(written.ok()) << written.error().message;
      ASSERT_TRUE(tx->commit().ok());
    } else {
      auto written = db_->query(road.text, {{"w", Value(w)}, {"c", records::encode(*record)}});
      ASSERT_TRUE(written.ok()) << written.error().message;
      // The query can be accepted while one of its statements fails, and the import road has two,
      // so each result is checked by itself.
      for (const auto& one : *written) ASSERT_TRUE(one.ok()) << one.error().message;
    }
    // Changes the letter case and adds padding, so the clash can be found only if the lookup knows
    // the new name in its case-blind form. Comparing the name text as stored would miss it.
    auto clash = add_workspace(token, "  " + upper(after));
    ASSERT_FALSE(clash.ok());
    expect_status(clash.error(), pb::kAlreadyExists, "Workspace name '" + upper(after) + "' already exists");
    // The rename has to start from a second workspace: giving the first one its own name again
    // would not be a clash.
    const RecordId other = new_workspace(token, "Other " + std::to_string(n));
    pb::RenameWorkspaceObj rename;
    rename.set_workspace_id(other.key);
    rename.set_new_name(after);
    auto renamed = client_->rename_workspace(with_token(rename, token));
    ASSERT_FALSE(renamed.ok());
    expect_status(renamed.error(), pb::kAlreadyExists, "Workspace name '" + after + "' already exists");
    // The old name is free again.
    EXPECT_TRUE(add_workspace(token, before).ok());
  }
}

// Makes the group write, the last of the creation, fail and then looks at the four tables it
// writes to. If the earlier writes were committed on their own, the tools, the workspace or the
// role would still be there.
TEST_F(Workspaces, AddWorkspaceLeavesNothingWhenALaterWriteFails) {
  auto [token, ann] = account("ann", "ann@x.org");
  // Group names must now be vectors, so the last write of the transaction fails.
  ASSERT_TRUE(db_->query("DEFINE FIELD name ON TABLE group TYPE array<float>").ok());
  // The account was made before the schema change, so this is the first call to meet it. The name
  // itself is valid and free, which leaves the group write as the cause of the failure.
  auto r = add_workspace(token, "Doomed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, pb::kInternal);
  // rfind with position 0 tests for a prefix. Only the server's own words are compared, as the
  // text behind them comes from the failed write.
  EXPECT_EQ(r.error().message.rfind("Failed to create default group: ", 0), 0u) << r.error().message;
  EXPECT_TRUE(all<records::Tool>("tool").empty());
  EXPECT_TRUE(all<records::Workspace>("workspace").empty());
  EXPECT_TRUE(all<records::Role>("role").empty());
  EXPECT_TRUE(all<records::Group>("group").empty());
}

// One long sequence in which each part uses what earlier parts left: the devs group, the editors
// role, and the rights bob gains and loses. Moving a part changes the answers that later parts
// expect.
TEST_F(Workspaces, GroupsAndRolesAreManagedByTheKeysTheirMethodsName) {
  auto [ann_token, ann] = account("ann", "ann@x.org");
  auto [bob_token, bob] = account("bob", "bob@x.org");
  auto [cid_token, cid] = account("cid", "cid@x.org");
  const RecordId w = new_workspace(ann_token, "Team");
  const RecordId other = new_workspace(ann_token, "Other");
  // Makes bob a member who holds no key yet. cid stays outside for now, because the group calls
  // below need a user who is not in the workspace.
  join(w, {bob});
  const std::string wk = w.key;

  // Groups: added as named, renamed trimmed, only inside their own workspace.
  pb::AddGroupObj add_group;
  add_group.set_workspaceid(wk);
  add_group.set_name("  Devs ");
  auto added = reply_of(client_->add_group(with_token(add_group, ann_token)));
  EXPECT_EQ(added.result(), "group added");
  EXPECT_EQ(added.status(), "ok");
  const RecordId devs{"group", added.created_id()};
  auto group = *get<records::Group>(devs);
  EXPECT_EQ(group.name, "  Devs ");
  EXPECT_TRUE(group.members.empty());
  EXPECT_EQ(group.timestamp_created, group.timestamp_updated);
  pb::RenameGroupObj rename_group;
  rename_group.set_workspace_id(wk);
  rename_group.set_group_id(devs.key);
  rename_group.set_new_name("\tDevelopers ");
  clock_.advance(10);
  EXPECT_EQ(reply_of(client_->rename_group(with_token(rename_group, ann_token))).result(), "Group renamed successfully");
  EXPECT_EQ(get<records::Group>(devs)->name, "Developers");
  EXPECT_EQ(get<records::Group>(devs)->timestamp_updated, clock_.unix_seconds());
  // ann administers both workspaces, so permission cannot be the reason for the refusal: the group
  // exists but belongs to the first one.
  rename_group.set_workspace_id(other.key);
  expect_status(client_->rename_group(with_token(rename_group, ann_token)).error(), pb::kNotFound, "Group not found");
  // The trailing space comes back in the message, giving two spaces before "not found". Ids are
  // looked up as sent, while names are trimmed.
  rename_group.set_workspace_id("nope ");
  expect_status(client_->rename_group(with_token(rename_group, ann_token)).error(), pb::kNotFound,
                "Workspace id nope  not found");
  // The workspace id is still the unknown one, yet the answer is about the name, so the name is
  // checked before the workspace is looked up.
  rename_group.set_new_name(" \n");
  expect_status(client_->rename_group(with_token(rename_group, ann_token)).error(), pb::kInvalidArgument,
                "Group name cannot be empty");

  // Members of a group are members of the workspace, added once.
  pb::AddUserToGroupObj add_member;
  add_member.set_workspace_id(wk);
  add_member.set_group_id(devs.key);
  add_member.set_user_id(bob.key);
  ASSERT_TRUE(client_->add_user_to_group(with_token(add_member, ann_token)).ok());
  // Adding a member again is answered as a success, and the list below still holds bob once.
  ASSERT_TRUE(client_->add_user_to_group(with_token(add_member, ann_token)).ok());
  EXPECT_EQ(get<records::Group>(devs)->members, std::vector<RecordId>{bob});
  add_member.set_user_id(cid.key);
  expect_status(client_->add_user_to_group(with_token(add_member, ann_token)).error(), pb::kInvalidArgument,
                "User is not a workspace member");

  // Group member permissions: two keys, sorted and de-duplicated, only for group members, the entry
  // gone when empty.
  pb::SetGroupMemberPermissionsObj grant;
  grant.set_workspace_id(wk);
  grant.set_group_id(devs.key);
  grant.set_user_id(bob.key);
  // Replaces the whole key list on each call; clearing is needed because the request object is
  // used again. The user comes from grant as it stands at the call, so later set_user_id calls
  // change whom this helper acts on.
  auto set_grant = [&](std::vector<std::string> keys) {
    grant.clear_permissions();
    for (auto& k : keys) grant.add_permissions(k);
    return client_->set_group_member_permissions(with_token(grant, ann_token));
  };
  ASSERT_TRUE(set_grant({"manage_resources", "invite_users", "invite_users"}).ok());
  ASSERT_EQ(get<records::Group>(devs)->member_permissions.size(), 1u);
  EXPECT_EQ(get<records::Group>(devs)->member_permissions[0].permissions,
            (std::vector<std::string>{"invite_users", "manage_resources"}));
  // The three lists hold a key in the wrong letter case, a workspace key that is not a group key
  // beside a good one, and an empty text. One bad key is enough to refuse the whole list.
  for (const auto& bad : {std::vector<std::string>{"Invite_users"}, {"invite_users", "manage_groups"}, {""}}) {
    expect_status(set_grant(bad).error(), pb::kInvalidArgument, "Unknown group permission");
  }
  // ann made the group but is not in it, since AddGroup starts a group without members.
  // Administering the workspace does not make up for that.
  grant.set_user_id(ann.key);
  expect_status(set_grant({"invite_users"}).error(), pb::kInvalidArgument,
                "Group permissions can only be assigned to group members");
  grant.set_user_id(bob.key);
  // Bob adds through his grant, but may not grant.
  join(w, {cid});
  add_member.set_user_id(cid.key);
  // bob has no role here. The invite_users entry in his group permissions alone lets the call
  // through, and it also covers adding someone other than himself.
  ASSERT_TRUE(client_->add_user_to_group(with_token(add_member, bob_token)).ok());
  expect_status(client_->set_group_member_permissions(with_token(grant, bob_token)).error(), pb::kPermissionDenied,
                "Missing permission: manage_group_members");
  // An empty list removes bob's entry altogether, and his next call is refused for the very key
  // that let him through a moment ago.
  ASSERT_TRUE(set_grant({}).ok());
  EXPECT_TRUE(get<records::Group>(devs)->member_permissions.empty());
  expect_status(client_->add_user_to_group(with_token(add_member, bob_token)).error(), pb::kPermissionDenied,
                "Missing group permission: invite_users");
  pb::RemoveUserFromGroupObj remove_member;
  remove_member.set_workspace_id(wk);
  remove_member.set_group_id(devs.key);
  remove_member.set_user_id(cid.key);
  ASSERT_TRUE(client_->remove_user_from_group(with_token(remove_member, ann_token)).ok());
  EXPECT_EQ(get<records::Group>(devs)->members, std::vector<RecordId>{bob});

  // Group settings.
  pb::UpdateGroupSettingsObj settings;
  settings.set_workspace_id(wk);
  settings.set_group_id(devs.key);
  settings.set_allow_local_message_retention_on_removal(true);
  clock_.advance(10);
  EXPECT_EQ(reply_of(client_->update_group_settings(with_token(settings, ann_token))).result(),
            "Group settings updated successfully");
  group = *get<records::Group>(devs);
  EXPECT_TRUE(group.allow_local_message_retention_on_removal);
  EXPECT_EQ(group.timestamp_updated, clock_.unix_seconds());
  EXPECT_EQ(group.name, "Developers");
  // ann may manage groups in this workspace too, so the call gets as far as looking for the group
  // and finds it elsewhere.
  settings.set_workspace_id(other.key);
  expect_status(client_->update_group_settings(with_token(settings, ann_token)).error(), pb::kNotFound,
                "Group does not exist in workspace");
  // Nobody holds keys in a workspace that does not exist, so this method answers with the missing
  // permission, where RenameGroup above says that the workspace was not found.
  settings.set_workspace_id("nowhere");
  expect_status(client_->update_group_settings(with_token(settings, ann_token)).error(), pb::kPermissionDenied,
                "Missing permission: manage_groups");

  // Roles: stored as sent; assigning gives the keys at once, removing takes them away.
  pb::AddRoleObj add_role;
  add_role.set_workspace_id(wk);
  add_role.set_name("Editors");
  // The repeated "x" is read back twice: AddRole neither removes duplicates nor sorts, unlike the
  // group permissions above.
  for (const char* k : {"manage_groups", "x", "x"}) add_role.add_permissions(k);
  auto role_added = reply_of(client_->add_role(with_token(add_role, ann_token)));
  EXPECT_EQ(role_added.result(), "ok");
  const RecordId editors{"role", role_added.created_id()};
  EXPECT_EQ(get<records::Role>(editors)->permissions, (std::vector<std::string>{"manage_groups", "x", "x"}));
  EXPECT_TRUE(get<records::Role>(editors)->members.empty());
  add_group.set_name("Bob's");
  expect_status(client_->add_group(with_token(add_group, bob_token)).error(), pb::kPermissionDenied,
                "Missing permission: manage_groups");
  pb::AssignRoleToUserObj assign;
  assign.set_workspace_id(wk);
  assign.set_role_id(editors.key);
  assign.set_user_id(bob.key);
  clock_.advance(10);
  ASSERT_TRUE(client_->assign_role_to_user(with_token(assign, ann_token)).ok());
  const uint64_t assigned_at = clock_.unix_seconds();
  // The clock moves between the two assignments, so a second write of the role would show in its
  // update time. The time stays at assigned_at, which proves that the repeat did not touch the
  // record.
  clock_.advance(10);
  ASSERT_TRUE(client_->assign_role_to_user(with_token(assign, ann_token)).ok());  // held already: unchanged
  EXPECT_EQ(get<records::Role>(editors)->members, std::vector<RecordId>{bob});
  EXPECT_EQ(get<records::Role>(editors)->timestamp_updated, assigned_at);
  EXPECT_TRUE(client_->add_group(with_token(add_group, bob_token)).ok());
  assign.set_user_id(cid.key);
  assign.set_workspace_id(other.key);
  // cid has to be a member of the other workspace first, otherwise the call would be refused for
  // the user and the check of the role would not be reached.
  join(other, {cid});
  expect_status(client_->assign_role_to_user(with_token(assign, ann_token)).error(), pb::kInvalidArgument,
                "Role is not part of this workspace");
  // The role still belongs to the first workspace, so both ids are wrong now. The answer names the
  // user, which shows that membership is checked before the role.
  assign.set_user_id("stranger");
  expect_status(client_->assign_role_to_user(with_token(assign, ann_token)).error(), pb::kInvalidArgument,
                "User is not a workspace member");

  pb::UpdateRoleObj update_role;
  update_role.set_workspace_id(wk);
  update_role.set_role_id(editors.key);
  update_role.set_name("Readers");
  // The request carries no permissions, and that means an empty list, not an unchanged one: the
  // keys are replaced while the members stay. A caller who only wants a new name has to send the
  // old keys along.
  ASSERT_TRUE(client_->update_role(with_token(update_role, ann_token)).ok());
  auto readers = *get<records::Role>(editors);
  EXPECT_EQ(readers.name, "Readers");
  EXPECT_TRUE(readers.permissions.empty());
  EXPECT_EQ(readers.members, std::vector<RecordId>{bob});
  expect_status(client_->add_group(with_token(add_group, bob_token)).error(), pb::kPermissionDenied,
                "Missing permission: manage_groups");
  update_role.set_workspace_id(other.key);
  expect_status(client_->update_role(with_token(update_role, ann_token)).error(), pb::kNotFound, "Role does not exist");
  pb::RemoveRoleFromUserObj unassign;
  unassign.set_workspace_id(wk);
  unassign.set_role_id(editors.key);
  unassign.set_user_id(bob.key);
  ASSERT_TRUE(client_->remove_role_from_user(with_token(unassign, ann_token)).ok());
  EXPECT_TRUE(get<records::Role>(editors)->members.empty());
  pb::DeleteRoleObj delete_role;
  delete_role.set_workspace_id(wk);
  delete_role.set_role_id(editors.key);
  ASSERT_TRUE(client_->delete_role(with_token(delete_role, ann_token)).ok());
  EXPECT_FALSE(get<records::Role>(editors).has_value());

  // Deleting a group of another workspace deletes nothing; deleting its own removes it.
  pb::DeleteGroupObj delete_group;
  delete_group.set_workspace_id(other.key);
  delete_group.set_group_id(devs.key);
  ASSERT_TRUE(client_->delete_group(with_token(delete_group, ann_token)).ok());
  EXPECT_TRUE(get<records::Group>(devs).has_value());
  delete_group.set_workspace_id(wk);
  ASSERT_TRUE(client_->delete_group(with_token(delete_group, ann_token)).ok());
  EXPECT_FALSE(get<records::Group>(devs).has_value());

  // The workspace: renamed under the creation's name rule, then deleted with its groups and roles.
  pb::RenameWorkspaceObj rename;
  rename.set_workspace_id(wk);
  rename.set_new_name(" OTHER ");
  expect_status(client_->rename_workspace(with_token(rename, ann_token)).error(), pb::kAlreadyExists,
                "Workspace name 'OTHER' already exists");
  // Differs from the current name "Team" only in letter case. It is accepted because the workspace
  // being renamed is left out of its own name check.
  rename.set_new_name(" TEAM ");
  clock_.advance(10);
  EXPECT_EQ(reply_of(client_->rename_workspace(with_token(rename, ann_token))).result(), "Workspace renamed successfully");
  auto renamed = *get<records::Workspace>(w);
  EXPECT_EQ(renamed.name, "TEAM");
  EXPECT_EQ(renamed.timestamp_updated, clock_.unix_seconds());
  // Renaming keeps the members and their order: ann from the creation, then bob and cid as they
  // were joined.
  EXPECT_EQ(renamed.members, (std::vector<RecordId>{ann, bob, cid}));
  pb::DeleteWorkspaceObj remove;
  remove.set_workspace_id(wk);
  ASSERT_TRUE(client_->delete_workspace(with_token(remove, ann_token)).ok());
  EXPECT_FALSE(get<records::Workspace>(w).has_value());
  EXPECT_TRUE(where<records::Role>("role", w).empty());
  EXPECT_TRUE(where<records::Group>("group", w).empty());
  // The other workspace keeps its Admin role and General group, so the deletion was limited to the
  // records of its own workspace.
  EXPECT_EQ(where<records::Role>("role", other).size(), 1u);
  EXPECT_EQ(where<records::Group>("group", other).size(), 1u);
  // Once the workspace is gone the answer is that it was not found, not that a permission is
  // missing, although ann no longer holds a key for it.
  expect_status(client_->delete_workspace(with_token(remove, ann_token)).error(), pb::kNotFound,
                "Workspace id " + wk + " not found");
}

// Every name a workspace keeps for itself, its groups and roles refuses control characters as
// workspace file names do, and a refused call stores nothing; white space around a trimmed name and
// other characters stay allowed.
TEST_F(Workspaces, StoredNamesRefuseControlCharacters) {
  auto [token, ann] = account("ann", "ann@x.org");
  const RecordId w = new_workspace(token, "Team");
  pb::AddGroupObj g;
  g.set_workspaceid(w.key);
  g.set_name("Devs");
  const std::string group = reply_of(client_->add_group(with_token(g, token))).created_id();
  using Call = std::function<qel::Result<void, pb::CallStatus>(const std::string&)>;
  // Each entry puts the given name into an otherwise valid request made by the administrator, so
  // the name is the one thing that can be refused. outcome() drops the reply, which lets calls
  // with different reply types share one signature.
  const struct {
    const char* method;
    Call call;
    const char* message;
  } calls[] = {
      {"AddWorkspace", [&](const std::string& n) { return outcome(add_workspace(token, n)); },
       "Workspace name cannot contain control characters"},
      {"RenameWorkspace",
       [&](const std::string& n) {
         pb::RenameWorkspaceObj m;
         m.set_workspace_id(w.key);
         m.set_new_name(n);
         return outcome(client_->rename_workspace(with_token(m, token)));
       },
       "Workspace name cannot contain control characters"},
      {"AddGroup",
       [&](const std::string& n) {
         pb::AddGroupObj m;
         m.set_workspaceid(w.key);
         m.set_name(n);
         return outcome(client_->add_group(with_token(m, token)));
       },
       "Group name cannot contain control characters"},
      {"RenameGroup",
       [&](const std::string& n) {
         pb::RenameGroupObj m;
         m.set_workspace_id(w.key);
         m.set_group_id(group);
         m.set_new_name(n);
         return outcome(client_->rename_group(with_token(m, token)));
       },
       "Group name cannot contain control characters"},
      {"AddRole",
       [&](const std::string& n) {
         pb::AddRoleObj m;
         m.set_workspace_id(w.key);
         m.set_name(n);
         m.add_permissions("manage_groups");
         return outcome(client_->add_role(with_token(m, token)));
       },
       "Role name cannot contain control characters"},
      {"UpdateRole",
       [&](const std::string& n) {
         pb::UpdateRoleObj m;
         m.set_workspace_id(w.key);
         // Looked up by name at each call, which works while the role is still called "Admin". The
         // one accepted UpdateRole call renames it, and it comes last in the list, so no later
         // entry needs the lookup.
         m.set_role_id(admin_role(w).key);
         m.set_name(n);
         // The role has to keep the full set of keys: with fewer, the rule that a workspace keeps
         // an administrator would refuse even the good name.
         for (const auto& k : routes::permissions::all_permission_keys()) m.add_permissions(k);
         return outcome(client_->update_role(with_token(m, token)));
       },
       "Role name cannot contain control characters"},
  };
  // The strings with a zero byte are built with a length, since a plain literal would end there.
  // The bytes C2 85 and C2 9F are UTF-8 for U+0085 and U+009F, so the control range above ASCII is
  // covered beside NUL, line feed, tab, escape and DEL. The last entry is a lone NUL, refused as a
  // control character and not as an empty name.
  const std::string refused[] = {std::string("a\0b", 3), "line1\nline2", "tab\there", "del\x7f", "c1\xc2\x85" "x",
                                 "c1\xc2\x9f", "\x1b[31mred", std::string("\0", 1)};
  // Reads whole tables and not just the rows of one workspace, because an AddWorkspace call that
  // wrongly went through would leave its records outside that workspace.
  auto everything = [&] {
    std::string out;
    for (const auto& t : {"workspace", "group", "role"}) {
      auto r = db_->query(std::string("SELECT * FROM ") + t);
      out += r.ok() && !r->empty() && (*r)[0].ok() ? (*r)[0]->to_json_text() : "?";
    }
    return out;
  };
  const std::string before = everything();
  for (const auto& c : calls) {
    for (const auto& name : refused) {
      // PrintToString writes the control bytes as escapes, so the trace of a failure stays
      // readable.
      SCOPED_TRACE(std::string(c.method) + " " + ::testing::PrintToString(name));
      auto r = c.call(name);
      ASSERT_FALSE(r.ok());
      expect_status(r.error(), pb::kInvalidArgument, c.message);
    }
  }
  EXPECT_EQ(everything(), before);
  int i = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method);
    // The number keeps the names apart, as AddWorkspace and RenameWorkspace would otherwise clash.
    // The letter É is C3 89 in UTF-8, and 89 lies between 80 and 9F, so a check that looked at
    // single bytes instead of characters would refuse it.
    auto r = c.call("Équipe ü " + std::to_string(++i));
    EXPECT_TRUE(r.ok()) << r.error().message;
  }
  // A trimmed name loses the line break around it, and is stored without it.
  pb::RenameWorkspaceObj m;
  m.set_workspace_id(w.key);
  m.set_new_name("\nTeam B\n");
  ASSERT_TRUE(client_->rename_workspace(with_token(m, token)).ok());
  EXPECT_EQ(get<records::Workspace>(w)->name, "Team B");
}

// An administrator here is a member who holds the full set of keys, and ann is the only one. Each
// call below would take that away by another route: deleting the role, trimming its keys, taking
// ann out of it, ann leaving, or ann being removed.
TEST_F(Workspaces, NoChangeLeavesAWorkspaceWithoutAnAdministrator) {
  auto [ann_token, ann] = account("ann", "ann@x.org");
  auto [bob_token, bob] = account("bob", "bob@x.org");
  const RecordId w = new_workspace(ann_token, "Team");
  join(w, {bob});
  const RecordId admin = admin_role(w);
  // Without these keys bob's attempt to remove ann would be refused for a missing permission, and
  // the administrator rule would not be reached.
  role(w, {"manage_users", "manage_roles"}, {bob});  // bob may remove users and change roles

  pb::DeleteRoleObj delete_role;
  delete_role.set_workspace_id(w.key);
  delete_role.set_role_id(admin.key);
  pb::UpdateRoleObj update_role;
  update_role.set_workspace_id(w.key);
  update_role.set_role_id(admin.key);
  update_role.set_name("Admin");
  // Leaves out a single key. That is enough to break the rule, since partial sets do not count as
  // administration.
  for (const auto& k : routes::permissions::all_permission_keys()) {
    if (k != "delete_feedback") update_role.add_permissions(k);
  }
  pb::RemoveRoleFromUserObj unassign;
  unassign.set_workspace_id(w.key);
  unassign.set_role_id(admin.key);
  unassign.set_user_id(ann.key);
  pb::LeaveWorkspaceObj leave;
  leave.set_workspace_id(w.key);
  pb::RemoveUserFromWorkspaceObj remove;
  remove.set_workspace_id(w.key);
  remove.set_user_id(ann.key);
  const std::function<qel::Result<void, pb::CallStatus>(const std::string&)> calls[] = {
      [&](auto& t) { return outcome(client_->delete_role(with_token(delete_role, t))); },
      [&](auto& t) { return outcome(client_->update_role(with_token(update_role, t))); },
      [&](auto& t) { return outcome(client_->remove_role_from_user(with_token(unassign, t))); },
      [&](auto& t) { return outcome(client_->leave_workspace(with_token(leave, t))); },
  };
  const std::string before = snapshot(w);
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    auto r = calls[i](ann_token);
    ASSERT_FALSE(r.ok());
    expect_status(r.error(), pb::kPermissionDenied, routes::permissions::kKeepAdminMessage);
  }
  // Sent by bob because a user who removes themselves is refused earlier, with another message.
  auto removed = client_->remove_user_from_workspace(with_token(remove, bob_token));
  ASSERT_FALSE(removed.ok());
  expect_status(removed.error(), pb::kPermissionDenied, routes::permissions::kKeepAdminMessage);
  EXPECT_EQ(snapshot(w), before);

  // With two administrators, two calls at once that would each take one away: one goes through.
  pb::AssignRoleToUserObj assign;
  assign.set_workspace_id(w.key);
  assign.set_role_id(admin.key);
  assign.set_user_id(bob.key);
  pb::RemoveRoleFromUserObj unassign_bob = unassign;
  unassign_bob.set_user_id(bob.key);
  pb::RemoveUserFromWorkspaceObj remove_bob = remove;
  remove_bob.set_user_id(bob.key);
  using Call = std::function<qel::Result<void, pb::CallStatus>()>;
  // In each pair either call alone would be allowed, as the other administrator remains. The first
  // pair has both leave, the second has each take the role from the other, and the third has each
  // remove the other from the workspace. If both were judged on the state before the race, no
  // administrator would be left.
  const std::pair<Call, Call> races[] = {
      {[&] { return outcome(client_->leave_workspace(with_token(leave, ann_token))); },
       [&] { return outcome(client_->leave_workspace(with_token(leave, bob_token))); }},
      {[&] { return outcome(client_->remove_role_from_user(with_token(unassign, bob_token))); },
       [&] { return outcome(client_->remove_role_from_user(with_token(unassign_bob, ann_token))); }},
      {[&] { return outcome(client_->remove_user_from_workspace(with_token(remove, bob_token))); },
       [&] { return outcome(client_->remove_user_from_workspace(with_token(remove_bob, ann_token))); }},
  };
  for (size_t i = 0; i < std::size(races); ++i) {
    SCOPED_TRACE(i);
    // Both administrators again, both members.
    auto workspace = *get<records::Workspace>(w);
    // The race before has taken one of the two away, so the members of the workspace and of the
    // Admin role are put back directly in the database before each round.
    workspace.members = {ann, bob};
    ASSERT_TRUE(db_->update(w, records::encode(workspace)).ok());
    auto r = *get<records::Role>(admin);
    r.members = {ann, bob};
    ASSERT_TRUE(db_->update(admin, records::encode(r)).ok());
    std::atomic<int> ok{0};
    // Each thread writes only its own element, and the elements are read after both joins, so no
    // lock is needed. The shared counter is atomic because both threads may raise it.
    std::vector<pb::CallStatus> refused(2);
    std::thread a([&] { auto s = races[i].first(); if (s.ok()) ++ok; else refused[0] = s.error(); });
    std::thread b([&] { auto s = races[i].second(); if (s.ok()) ++ok; else refused[1] = s.error(); });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    for (const auto& s : refused) {
      if (s.code != 0) {
        // Only the code is compared. Depending on who goes first, the loser may meet the
        // administrator rule or find that the keys for the call are already gone. A code of zero
        // marks the call that went through.
        EXPECT_EQ(s.code, pb::kPermissionDenied) << s.message;
      }
    }
    EXPECT_EQ(get<records::Role>(admin)->members.size(), 1u);
  }
}

// The administrator rule read from the stored roles (only those giving the first key, and the
// roles of their members) agrees with the rule over every role of the workspace.
TEST_F(Workspaces, TheStoredAdministratorRuleAgreesWithTheRuleOverAllRoles) {
  // Splits the catalogue into its first key and the remaining ones, because the stored form of the
  // rule starts from roles that give the first key. The layouts vary who holds which part.
  const std::vector<std::string> all = routes::permissions::all_permission_keys();
  const std::vector<std::string> first{all.front()};
  const std::vector<std::string> rest(all.begin() + 1, all.end());
  // The third user has a key made of digits only, which the query language writes between
  // backticks, so the lookup by member is also tried with a quoted id.
  const RecordId a{"user", "a"}, b{"user", "b"}, c{"user", "123"};
  struct Layout {
    const char* what;
    std::vector<std::pair<std::vector<std::string>, std::vector<RecordId>>> roles;  // keys, members
    bool keeps;
  };
  // A workspace keeps its administrator when one member's roles together give the full set. With
  // the first key from one role and the rest from another, a has both and the answer is yes. When
  // a has only the first key and b only the rest, no single member has them all and the answer is
  // no.
  const Layout layouts[] = {
      {"every key in one role", {{all, {a}}}, true},
      {"the keys split over two roles of one member", {{first, {a}}, {rest, {b, a}}}, true},
      {"the first key and the rest held by two members", {{first, {a}}, {rest, {b}}}, false},
      {"every key in a role without members", {{all, {}}}, false},
      {"no role", {}, false},
      {"the second member of the first key's role holds the rest", {{first, {a, c, a}}, {rest, {c}}}, true},
      {"the rest held twice over, the first key by nobody", {{rest, {a}}, {rest, {a, b}}}, false},
      {"keys of other texts beside the catalogue", {{{"x", all.front()}, {b}}, {{"y"}, {b}}, {rest, {b}}}, true},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    // Each layout gets a workspace of its own, so roles stored for earlier layouts cannot complete
    // a later one.
    const RecordId w = create("workspace", records::encode(records::Workspace{.name = layout.what}));
    std::vector<records::Role> roles;
    for (const auto& [keys, members] : layout.roles) {
      records::Role r{.workspace_id = w, .name = "R", .permissions = keys, .members = members};
      create("role", records::encode(r));
      roles.push_back(r);
    }
    // Another workspace's role that would complete any member's keys counts for nothing here.
    create("role", records::encode(records::Role{.workspace_id = RecordId{"workspace", "other"}, .name = "Else",
                                                 .permissions = all, .members = {a, b, c}}));
    // Both forms are compared with the written expectation and not just with each other, so a
    // mistake they had in common would be noticed too.
    EXPECT_EQ(routes::permissions::ensure_workspace_keeps_admin(roles).ok(), layout.keeps);
    auto stored = routes::permissions::ensure_workspace_keeps_admin(*db_, w);
    EXPECT_EQ(stored.ok(), layout.keeps);
    if (!stored.ok()) {
      EXPECT_EQ(stored.error().code, StatusCode::kPermissionDenied);
      EXPECT_EQ(stored.error().message, routes::permissions::kKeepAdminMessage);
    }
  }
}

// Places two users in each kind of list, often more than once, then takes one out by leaving and
// the other by removal. Repeated entries matter because deleting only the first match would leave
// a trace behind.
TEST_F(Workspaces, LeavingAndRemovalTakeOutEveryTrace) {
  auto [ann_token, ann] = account("ann", "ann@x.org");
  auto [bob_token, bob] = account("bob", "bob@x.org");
  auto [cid_token, cid] = account("cid", "cid@x.org");
  const RecordId w = new_workspace(ann_token, "Team");
  const RecordId other = new_workspace(ann_token, "Other");
  // The stored list becomes ann, bob, cid, bob, cid. After bob leaves it has to read ann, cid,
  // cid: both of his entries go, while the repeats of others and the order stay.
  join(w, {bob, cid, bob, cid});
  role(w, {"view_feedback"}, {bob, cid, bob});
  // A group whose key the query language writes between backticks.
  records::Group digits{.workspace_id = w, .name = "Digits", .members = {bob, ann, bob, cid, cid}};
  // bob has an entry on each side of ann's, so removal has to go through the whole list and keep
  // the one in between.
  digits.member_permissions = {{.user_id = bob, .permissions = {"invite_users"}},
                               {.user_id = ann, .permissions = {"manage_resources"}},
                               {.user_id = bob, .permissions = {"manage_resources"}}};
  const RecordId digits_id{"group", "123"};
  ASSERT_TRUE(db_->create(digits_id, records::encode(digits)).ok());
  // Writes the record by hand. The subject type is an object with the single field "User", and the
  // subject id is the bare key without its table.
  auto grant = [&](const RecordId& workspace, const RecordId& user) {
    return create("workspace_filesystem_sandbox_grant",
                  Value(docdb::Object{{"workspace_id", Value(workspace)},
                                      {"subject_type", Value(docdb::Object{{"User", Value(docdb::Object{})}})},
                                      {"subject_id", Value(user.key)},
                                      {"path_prefix", Value("/")}}));
  };
  // Only the first grant matches both the workspace and the user. The other two each differ in one
  // of them and show that neither alone is enough to delete a grant.
  const RecordId bob_grant = grant(w, bob), bob_elsewhere = grant(other, bob), ann_grant = grant(w, ann);

  pb::LeaveWorkspaceObj leave;
  leave.set_workspace_id(w.key);
  ASSERT_TRUE(client_->leave_workspace(with_token(leave, bob_token)).ok());
  EXPECT_EQ(get<records::Workspace>(w)->members, (std::vector<RecordId>{ann, cid, cid}));
  auto group = *get<records::Group>(digits_id);
  EXPECT_EQ(group.members, (std::vector<RecordId>{ann, cid, cid}));
  ASSERT_EQ(group.member_permissions.size(), 1u);
  EXPECT_EQ(group.member_permissions[0].user_id, ann);
  // The General groups of the two workspaces and the one stored under "123".
  EXPECT_EQ(all<records::Group>("group").size(), 3u);  // written back to its own record, none added
  for (const auto& r : where<records::Role>("role", w)) {
    EXPECT_FALSE(std::count(r.members.begin(), r.members.end(), bob)) << r.name;
  }
  EXPECT_TRUE(db_->select(bob_grant)->is_none());
  EXPECT_FALSE(db_->select(bob_elsewhere)->is_none());
  EXPECT_FALSE(db_->select(ann_grant)->is_none());
  // Leaving again, no longer in any list: ok, and nothing changes.
  const std::string left = snapshot(w);
  // Leaving does not require membership, so a repeated request is answered as a success.
  EXPECT_TRUE(client_->leave_workspace(with_token(leave, bob_token)).ok());
  EXPECT_EQ(snapshot(w), left);

  pb::RemoveUserFromWorkspaceObj remove;
  remove.set_workspace_id(w.key);
  remove.set_user_id(ann.key);
  expect_status(client_->remove_user_from_workspace(with_token(remove, ann_token)).error(), pb::kPermissionDenied,
                "Cannot remove yourself from the workspace! Delete the workspace instead.");
  remove.set_user_id(cid.key);
  ASSERT_TRUE(client_->remove_user_from_workspace(with_token(remove, ann_token)).ok());
  EXPECT_EQ(get<records::Workspace>(w)->members, std::vector<RecordId>{ann});
  EXPECT_EQ(get<records::Group>(digits_id)->members, std::vector<RecordId>{ann});
  // cid holds no key any more, yet the answer is that the workspace was not found, so the lookup
  // comes before the permission check. The leading space is part of the id and shows up in the
  // message.
  remove.set_workspace_id(" " + w.key);
  expect_status(client_->remove_user_from_workspace(with_token(remove, cid_token)).error(), pb::kNotFound,
                "Workspace id  " + w.key + " not found");
}

// Feedback times are u64 over their whole range: stored, ordered, compared and answered exactly.
TEST_F(Workspaces, FeedbackTimesAboveTheSignedRangeAreKeptExactly) {
  auto [ann_token, ann] = account("ann", "ann@x.org");
  const RecordId w = new_workspace(ann_token, "Team");
  // high is 2^63, one more than a signed 64-bit integer can hold, and top is 2^64 - 1. Read as
  // signed they would be negative and sort below 5, so such a mix-up would change the orders
  // expected below.
  const uint64_t high = uint64_t{1} << 63, top = ~uint64_t{0};
  for (uint64_t t : {top, uint64_t{5}, high}) {
    pb::AddFeedbackEntryObj m;
    m.set_workspace_id(w.key);
    m.set_feedback_content("{}");
    m.set_timestamp(t);
    ASSERT_TRUE(client_->add_feedback_entry(with_token(m, ann_token)).ok()) << t;
  }
  pb::GetLastFeedbackTimestampObj last;
  last.set_workspace_id(w.key);
  // The entry sent last has the time high, although top is larger: the answer follows the order of
  // sending, not the size of the value.
  EXPECT_EQ(reply_of(client_->get_last_feedback_timestamp(with_token(last, ann_token))).timestamp(), high);
  // Leaves the field unset when there is no bound, which is a different request from one with a
  // bound of zero. The order of the answer is kept as the server gave it.
  auto times = [&](std::optional<uint64_t> since) {
    pb::GetFeedbackEntriesObj m;
    m.set_workspace_id(w.key);
    if (since) m.set_since_timestamp(*since);
    std::vector<uint64_t> out;
    const auto listed = reply_of(client_->get_feedback_entries(with_token(m, ann_token)));
    for (const auto& e : listed.entries()) out.push_back(e.timestamp());
    return out;
  };
  EXPECT_EQ(times({}), (std::vector<uint64_t>{top, high, 5}));
  EXPECT_EQ(times(5), (std::vector<uint64_t>{top, high}));
  // The bound is exclusive: entries at exactly that time are left out, also above the signed
  // range. With top as the bound, nothing can follow.
  EXPECT_EQ(times(high), (std::vector<uint64_t>{top}));
  EXPECT_EQ(times(top), std::vector<uint64_t>{});
}

TEST_F(Workspaces, FeedbackIsSentListedAndDeleted) {
  auto [ann_token, ann] = account("ann", "ann@x.org");
  auto [bob_token, bob] = account("bob", "bob@x.org");
  auto [cid_token, cid] = account("cid", "cid@x.org");
  const RecordId w = new_workspace(ann_token, "Team");
  const RecordId other = new_workspace(ann_token, "Other");
  join(w, {bob});
  // Writes the timestamp into the content as well, so a listed entry can be traced back to its
  // call: 100 gives {"rating": 100}. Without a group the field stays unset, which the listing
  // later has to show.
  auto send = [&](const std::string& token, const std::string& workspace, uint64_t timestamp,
                  std::optional<std::string> group = std::nullopt) {
    pb::AddFeedbackEntryObj m;
    m.set_workspace_id(workspace);
    m.set_feedback_content("{\"rating\": " + std::to_string(timestamp) + "}");
    m.set_timestamp(timestamp);
    if (group) m.set_group_id(*group);
    return client_->add_feedback_entry(with_token(m, token));
  };
  // The workspace id is a made-up text and the answers are still right, so this method looks at
  // the caller's entries wherever they were sent. For ann it finds 400, which went to the other
  // workspace.
  auto last = [&](const std::string& token) {
    pb::GetLastFeedbackTimestampObj m;
    m.set_workspace_id("anything");
    return reply_of(client_->get_last_feedback_timestamp(with_token(m, token))).timestamp();
  };
  EXPECT_EQ(last(bob_token), 0u);
  // Sent in the order 100, 300, 200, so the last one sent is neither the largest nor the smallest.
  // Only the entry at 100 names a group.
  for (uint64_t t : {100u, 300u, 200u}) ASSERT_TRUE(send(bob_token, w.key, t, t == 100 ? "g" : std::optional<std::string>()).ok());
  ASSERT_TRUE(send(ann_token, w.key, 250).ok());
  ASSERT_TRUE(send(ann_token, other.key, 400).ok());
  EXPECT_EQ(last(bob_token), 200u);  // the latest sent, not the largest
  EXPECT_EQ(last(ann_token), 400u);
  expect_status(send(cid_token, w.key, 1).error(), pb::kPermissionDenied, "User does not have access to this workspace");
  // The workspace has to be named by its bare key. The form with the table in front matches
  // nothing, and bob is refused although he is a member.
  expect_status(send(bob_token, "workspace:" + w.key, 1).error(), pb::kPermissionDenied,
                "User does not have access to this workspace");
  EXPECT_EQ(all<records::FeedbackEntry>("feedback_entry").size(), 5u);
  EXPECT_EQ(last(bob_token), 200u);

  auto list = [&](const std::string& token, const std::string& workspace, std::optional<uint64_t> since,
                  std::optional<uint32_t> limit) {
    pb::GetFeedbackEntriesObj m;
    m.set_workspace_id(workspace);
    if (since) m.set_since_timestamp(*since);
    if (limit) m.set_limit(*limit);
    return client_->get_feedback_entries(with_token(m, token));
  };
  auto times = [&](std::optional<uint64_t> since, std::optional<uint32_t> limit) {
    std::vector<uint64_t> out;
    const auto listed = reply_of(list(ann_token, w.key, since, limit));
    for (const auto& e : listed.entries()) out.push_back(e.timestamp());
    return out;
  };
  EXPECT_EQ(times({}, {}), (std::vector<uint64_t>{300, 250, 200, 100}));
  EXPECT_EQ(times(200, {}), (std::vector<uint64_t>{300, 250}));
  EXPECT_EQ(times(300, {}), std::vector<uint64_t>{});
  EXPECT_EQ(times(0, 2), (std::vector<uint64_t>{300, 250}));
  // A limit of zero that is set gives no entries, while a limit left unset gives them all, so the
  // server has to tell the two apart.
  EXPECT_EQ(times({}, 0), std::vector<uint64_t>{});
  EXPECT_EQ(times(~uint64_t{0}, {}), std::vector<uint64_t>{});

  auto entries = reply_of(list(ann_token, w.key, {}, {})).entries();
  // The listing is newest first, which puts the entry at 100 in the fourth place. The first is the
  // one at 300, without a group, and the second is ann's at 250.
  const auto& oldest = entries[3];
  EXPECT_EQ(oldest.username(), "bob");
  EXPECT_EQ(oldest.user_id(), "user:" + bob.key);
  EXPECT_EQ(oldest.group_id(), "g");
  EXPECT_EQ(oldest.feedback_content(), "{\"rating\": 100}");
  EXPECT_FALSE(entries[0].has_group_id());
  EXPECT_EQ(entries[1].username(), "ann");
  expect_status(list(bob_token, w.key, {}, {}).error(), pb::kPermissionDenied, "Missing permission: view_feedback");
  // An unknown workspace is answered like one in which the caller has no rights, so the reply does
  // not tell whether it exists.
  expect_status(list(ann_token, "unknown", {}, {}).error(), pb::kPermissionDenied, "Missing permission: view_feedback");

  // Deleting: only with the key, only the workspace's own entries.
  pb::DeleteFeedbackEntryObj remove;
  remove.set_workspace_id(other.key);
  // The entry belongs to the first workspace while the request names the other. The call succeeds
  // and deletes nothing, as the count of four confirms.
  remove.set_feedback_id(entries[0].id());
  ASSERT_TRUE(client_->delete_feedback_entry(with_token(remove, ann_token)).ok());
  EXPECT_EQ(times({}, {}).size(), 4u);
  remove.set_workspace_id(w.key);
  expect_status(client_->delete_feedback_entry(with_token(remove, bob_token)).error(), pb::kPermissionDenied,
                "Missing permission: delete_feedback");
  ASSERT_TRUE(client_->delete_feedback_entry(with_token(remove, ann_token)).ok());
  // Deleting an entry that is already gone is a success as well, so a client may repeat the call.
  ASSERT_TRUE(client_->delete_feedback_entry(with_token(remove, ann_token)).ok());
  EXPECT_EQ(times({}, {}), (std::vector<uint64_t>{250, 200, 100}));

  // An author who is gone reads "Unknown"; an entry whose key needs quoting lists it quoted.
  ASSERT_TRUE(client_->delete_user(with_token(pb::DeleteUserObj(), bob_token)).ok());
  // The author is written with the key between backticks, as a key of digits is quoted, and has to
  // be matched with the user record 42 made below. The time 50 puts this entry last in the
  // listing.
  records::FeedbackEntry odd{.user_id = "user:`42`", .workspace_id = w.key, .feedback_content = "", .timestamp = 50};
  ASSERT_TRUE(db_->create(RecordId{"feedback_entry", "2024"}, records::encode(odd)).ok());
  records::User numbered{.username = "numbered", .email = "n@x.org"};
  ASSERT_TRUE(db_->create(RecordId{"user", "42"}, records::encode(numbered)).ok());
  entries = reply_of(list(ann_token, w.key, {}, {})).entries();
  ASSERT_EQ(entries.size(), 4u);
  // The entry outlives its author: the id stays as it was stored, and only the name can no longer
  // be looked up.
  EXPECT_EQ(entries[1].username(), "Unknown");
  EXPECT_EQ(entries[1].user_id(), "user:" + bob.key);
  EXPECT_EQ(entries[3].id(), "`2024`");
  EXPECT_EQ(entries[3].username(), "numbered");
}

// Runs each listed method without a token, as an outsider and as a member without keys, and
// compares the exact refusals. The requests name an existing workspace, group and role, so that
// the refusal comes from the caller and not from a wrong id.
TEST_F(Workspaces, EveryMethodChecksItsCaller) {
  auto [ann_token, ann] = account("ann", "ann@x.org");
  auto [bob_token, bob] = account("bob", "bob@x.org");  // a member holding no key
  auto [eve_token, eve] = account("eve", "eve@x.org");  // not a member
  const RecordId w = new_workspace(ann_token, "Team");
  join(w, {bob});
  const RecordId general = where<records::Group>("group", w)[0].id.value();
  const RecordId admin = admin_role(w);
  const std::string wk = w.key, gk = general.key, rk = admin.key;
  using Call = std::function<qel::Result<void, pb::CallStatus>(const std::string&)>;
  struct Case {
    const char* name;
    Call call;
    std::string outsider;  // eve's answer; "" when she is let through
    std::string member;    // bob's answer; "" when he is let through
  };
  const std::string no_access = "User does not have access to this workspace";
  auto missing = [](const std::string& key) { return "Missing permission: " + key; };
  pb::RenameWorkspaceObj rename_workspace;
  rename_workspace.set_workspace_id(wk);
  rename_workspace.set_new_name("New");
  pb::DeleteWorkspaceObj delete_workspace;
  delete_workspace.set_workspace_id(wk);
  pb::LeaveWorkspaceObj leave;
  leave.set_workspace_id(wk);
  pb::RemoveUserFromWorkspaceObj remove_user;
  remove_user.set_workspace_id(wk);
  remove_user.set_user_id(ann.key);
  // No name is set here or in the role request below. The expected answer is still the missing
  // key, which has to be reported ahead of a complaint about the request.
  pb::AddGroupObj add_group;
  add_group.set_workspaceid(wk);
  pb::RenameGroupObj rename_group;
  rename_group.set_workspace_id(wk);
  rename_group.set_group_id(gk);
  rename_group.set_new_name("G");
  pb::DeleteGroupObj delete_group;
  delete_group.set_workspace_id(wk);
  delete_group.set_group_id(gk);
  pb::UpdateGroupSettingsObj settings;
  settings.set_workspace_id(wk);
  settings.set_group_id(gk);
  pb::AddUserToGroupObj add_member;
  add_member.set_workspace_id(wk);
  add_member.set_group_id(gk);
  add_member.set_user_id(bob.key);
  pb::RemoveUserFromGroupObj remove_member;
  remove_member.set_workspace_id(wk);
  remove_member.set_group_id(gk);
  remove_member.set_user_id(ann.key);
  pb::SetGroupMemberPermissionsObj grant;
  grant.set_workspace_id(wk);
  grant.set_group_id(gk);
  grant.set_user_id(ann.key);
  pb::AddRoleObj add_role;
  add_role.set_workspace_id(wk);
  pb::UpdateRoleObj update_role;
  update_role.set_workspace_id(wk);
  update_role.set_role_id(rk);
  pb::DeleteRoleObj delete_role;
  delete_role.set_workspace_id(wk);
  delete_role.set_role_id(rk);
  pb::AssignRoleToUserObj assign;
  assign.set_workspace_id(wk);
  assign.set_role_id(rk);
  assign.set_user_id(bob.key);
  pb::RemoveRoleFromUserObj unassign;
  unassign.set_workspace_id(wk);
  unassign.set_role_id(rk);
  unassign.set_user_id(ann.key);
  // Content and time are left at their defaults, and a member's entry is accepted like that.
  pb::AddFeedbackEntryObj feedback;
  feedback.set_workspace_id(wk);
  pb::GetFeedbackEntriesObj listing;
  listing.set_workspace_id(wk);
  pb::DeleteFeedbackEntryObj delete_feedback;
  delete_feedback.set_workspace_id(wk);
  pb::GetLastFeedbackTimestampObj last;
  last.set_workspace_id(wk);

  // The order matters at the end: LeaveWorkspace comes last because it takes bob out of the
  // members, after which AddFeedbackEntry would refuse him. The two group member calls name a
  // group permission when they refuse, since a group entry could have allowed them. Leaving is
  // also open to the outsider, for whom there is nothing to take out.
  const Case cases[] = {
      {"AddWorkspace", [&](auto& t) { return outcome(add_workspace(t, "Mine")); }, "", ""},
      {"RenameWorkspace", [&](auto& t) { return outcome(client_->rename_workspace(with_token(rename_workspace, t))); }, missing("manage_workspace"), missing("manage_workspace")},
      {"DeleteWorkspace", [&](auto& t) { return outcome(client_->delete_workspace(with_token(delete_workspace, t))); }, missing("manage_workspace"), missing("manage_workspace")},
      {"RemoveUserFromWorkspace", [&](auto& t) { return outcome(client_->remove_user_from_workspace(with_token(remove_user, t))); }, missing("manage_users"), missing("manage_users")},
      {"AddGroup", [&](auto& t) { return outcome(client_->add_group(with_token(add_group, t))); }, missing("manage_groups"), missing("manage_groups")},
      {"RenameGroup", [&](auto& t) { return outcome(client_->rename_group(with_token(rename_group, t))); }, missing("manage_groups"), missing("manage_groups")},
      {"DeleteGroup", [&](auto& t) { return outcome(client_->delete_group(with_token(delete_group, t))); }, missing("manage_groups"), missing("manage_groups")},
      {"UpdateGroupSettings", [&](auto& t) { return outcome(client_->update_group_settings(with_token(settings, t))); }, missing("manage_groups"), missing("manage_groups")},
      {"AddUserToGroup", [&](auto& t) { return outcome(client_->add_user_to_group(with_token(add_member, t))); }, "Missing group permission: invite_users", "Missing group permission: invite_users"},
      {"RemoveUserFromGroup", [&](auto& t) { return outcome(client_->remove_user_from_group(with_token(remove_member, t))); }, "Missing group permission: invite_users", "Missing group permission: invite_users"},
      {"SetGroupMemberPermissions", [&](auto& t) { return outcome(client_->set_group_member_permissions(with_token(grant, t))); }, missing("manage_group_members"), missing("manage_group_members")},
      {"AddRole", [&](auto& t) { return outcome(client_->add_role(with_token(add_role, t))); }, missing("manage_roles"), missing("manage_roles")},
      {"UpdateRole", [&](auto& t) { return outcome(client_->update_role(with_token(update_role, t))); }, missing("manage_roles"), missing("manage_roles")},
      {"DeleteRole", [&](auto& t) { return outcome(client_->delete_role(with_token(delete_role, t))); }, missing("manage_roles"), missing("manage_roles")},
      {"AssignRoleToUser", [&](auto& t) { return outcome(client_->assign_role_to_user(with_token(assign, t))); }, missing("manage_roles"), missing("manage_roles")},
      {"RemoveRoleFromUser", [&](auto& t) { return outcome(client_->remove_role_from_user(with_token(unassign, t))); }, missing("manage_roles"), missing("manage_roles")},
      {"GetFeedbackEntries", [&](auto& t) { return outcome(client_->get_feedback_entries(with_token(listing, t))); }, missing("view_feedback"), missing("view_feedback")},
      {"DeleteFeedbackEntry", [&](auto& t) { return outcome(client_->delete_feedback_entry(with_token(delete_feedback, t))); }, missing("delete_feedback"), missing("delete_feedback")},
      {"GetLastFeedbackTimestamp", [&](auto& t) { return outcome(client_->get_last_feedback_timestamp(with_token(last, t))); }, "", ""},
      {"AddFeedbackEntry", [&](auto& t) { return outcome(client_->add_feedback_entry(with_token(feedback, t))); }, no_access, ""},
      {"LeaveWorkspace", [&](auto& t) { return outcome(client_->leave_workspace(with_token(leave, t))); }, "", ""},
  };
  const std::string before = snapshot(w);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto anonymous = c.call("");
    ASSERT_FALSE(anonymous.ok());
    expect_status(anonymous.error(), pb::kUnauthenticated, "No valid auth token");
    // Pairs each token with the answer expected for it. The outsider goes first, and both run
    // against the same workspace, so a call that is let through must not disturb the next one.
    for (const auto& [token, expected] : {std::pair{&eve_token, &c.outsider}, std::pair{&bob_token, &c.member}}) {
      auto r = c.call(*token);
      if (expected->empty()) {
        EXPECT_TRUE(r.ok()) << r.error().message;
      } else {
        ASSERT_FALSE(r.ok());
        expect_status(r.error(), pb::kPermissionDenied, *expected);
      }
    }
    // Leaving changes the list of members, so it is not compared. AddWorkspace is, as the
    // workspaces it makes for eve and bob are other records.
    if (std::string(c.name) != "LeaveWorkspace" && std::string(c.name) != "AddFeedbackEntry") {
      EXPECT_EQ(snapshot(w), before);
    }
  }
}

// A user named as GetUserInfo answers ("user:KEY") is the user of that key in every method that
// takes a user: none answers OK having done nothing.
TEST_F(Workspaces, AUserIdInTheFormGetUserInfoAnswersNamesThatUser) {
  auto [ann_token, ann] = account("ann", "ann@x.org");
  auto [bob_token, bob] = account("bob", "bob@x.org");
  const RecordId w = new_workspace(ann_token, "Team");
  join(w, {bob});
  auto id_of = [&](const std::string& token) {
    return reply_of(client_->get_user_info(with_token(pb::GetUserInfoObj(), token))).user_info().id();
  };
  const std::string bob_id = id_of(bob_token), ann_id = id_of(ann_token);
  // The steps below are about this prefixed form, so the test ends here if the answer looks
  // different.
  ASSERT_EQ(bob_id, "user:" + bob.key);
  pb::AddGroupObj add_group;
  add_group.set_workspaceid(w.key);
  add_group.set_name("Devs");
  const RecordId devs{"group", reply_of(client_->add_group(with_token(add_group, ann_token))).created_id()};
  // Starts without members, so that bob can only appear in it through the assignment below.
  const RecordId readers = role(w, {"view_feedback"}, {});

  pb::AddUserToGroupObj to_group;
  to_group.set_workspace_id(w.key);
  to_group.set_group_id(devs.key);
  to_group.set_user_id(bob_id);
  ASSERT_TRUE(client_->add_user_to_group(with_token(to_group, ann_token)).ok());
  // The stored member is the same record id that the bare key would have given. If the prefixed
  // text had been taken as a key, the comparison would fail.
  EXPECT_EQ(get<records::Group>(devs)->members, std::vector<RecordId>{bob});
  pb::SetGroupMemberPermissionsObj permissions;
  permissions.set_workspace_id(w.key);
  permissions.set_group_id(devs.key);
  permissions.set_user_id(bob_id);
  permissions.add_permissions("invite_users");
  ASSERT_TRUE(client_->set_group_member_permissions(with_token(permissions, ann_token)).ok());
  ASSERT_EQ(get<records::Group>(devs)->member_permissions.size(), 1u);
  EXPECT_EQ(get<records::Group>(devs)->member_permissions[0].user_id, bob);
  pb::AssignRoleToUserObj assign;
  assign.set_workspace_id(w.key);
  assign.set_role_id(readers.key);
  assign.set_user_id(bob_id);
  ASSERT_TRUE(client_->assign_role_to_user(with_token(assign, ann_token)).ok());
  EXPECT_EQ(get<records::Role>(readers)->members, std::vector<RecordId>{bob});

  pb::AddFilesystemSandboxGrantObj grant;
  grant.set_workspace_id(w.key);
  grant.set_subject_type("user");
  grant.set_subject_id(bob_id);
  grant.set_path_prefix("/");
  grant.set_access("read");
  ASSERT_TRUE(client_->add_filesystem_sandbox_grant(with_token(grant, ann_token)).ok());
  const auto grants = all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant");
  ASSERT_EQ(grants.size(), 1u);
  // The grant keeps only the key. The listing turns the id it is asked for into the same form, so
  // both spellings find this one record.
  EXPECT_EQ(grants[0].subject_id, bob.key);
  for (const std::string& named : {bob_id, bob.key}) {
    pb::ListFilesystemSandboxGrantsObj list;
    list.set_workspace_id(w.key);
    list.set_subject_type("user");
    list.set_subject_id(named);
    EXPECT_EQ(reply_of(client_->list_filesystem_sandbox_grants(with_token(list, ann_token))).grants_size(), 1) << named;
  }

  pb::RemoveRoleFromUserObj unassign;
  unassign.set_workspace_id(w.key);
  unassign.set_role_id(readers.key);
  unassign.set_user_id(bob_id);
  ASSERT_TRUE(client_->remove_role_from_user(with_token(unassign, ann_token)).ok());
  EXPECT_TRUE(get<records::Role>(readers)->members.empty());
  pb::RemoveUserFromGroupObj from_group;
  from_group.set_workspace_id(w.key);
  from_group.set_group_id(devs.key);
  from_group.set_user_id(bob_id);
  ASSERT_TRUE(client_->remove_user_from_group(with_token(from_group, ann_token)).ok());
  EXPECT_TRUE(get<records::Group>(devs)->members.empty());
  pb::RemoveUserFromWorkspaceObj remove;
  remove.set_workspace_id(w.key);
  // ann names herself in the prefixed form, and she still has to be recognised as the caller. A
  // plain comparison with her key would miss it and go on to remove her.
  remove.set_user_id(ann_id);
  expect_status(client_->remove_user_from_workspace(with_token(remove, ann_token)).error(), pb::kPermissionDenied,
                "Cannot remove yourself from the workspace! Delete the workspace instead.");
  remove.set_user_id(bob_id);
  ASSERT_TRUE(client_->remove_user_from_workspace(with_token(remove, ann_token)).ok());
  EXPECT_EQ(get<records::Workspace>(w)->members, std::vector<RecordId>{ann});
}

// What one member stores is bounded field by field, so that no listing another user needs passes
// the 64 MiB reply limit; the feedback listing pages through entries that do not fit in one reply.
TEST_F(Workspaces, NoMemberCanMakeAListingUnreadable) {
  auto [ann_token, ann] = account("ann", "ann@x.org");
  auto [bob_token, bob] = account("bob", "bob@x.org");
  const RecordId w = new_workspace(ann_token, "Team");
  join(w, {bob});
  // Sends content of exactly the given size as bob, the ordinary member whose entries must not
  // spoil the listing for ann.
  auto send = [&](size_t bytes, uint64_t timestamp) {
    pb::AddFeedbackEntryObj m;
    m.set_workspace_id(w.key);
    m.set_feedback_content(std::string(bytes, 'f'));
    m.set_timestamp(timestamp);
    return client_->add_feedback_entry(with_token(m, bob_token));
  };
  // Larger than each of the times 1 to 14 used below, so entries with this time come first in a
  // listing that starts with the newest.
  const uint64_t largest = std::numeric_limits<int64_t>::max();
  // This content is 64 bytes short of 64 MiB, and the next one is a single byte over the limit of
  // 4 MiB, which is 4194304 bytes. Both get the same answer, and neither leaves an entry.
  expect_status(send((64u << 20) - 64, largest).error(), pb::kInvalidArgument,
                "feedback_content is longer than the limit of 4194304 bytes");
  expect_status(send((4u << 20) + 1, largest).error(), pb::kInvalidArgument,
                "feedback_content is longer than the limit of 4194304 bytes");
  EXPECT_TRUE(all<records::FeedbackEntry>("feedback_entry").empty());

  // Full names: 33 MiB refused at registration, the limit itself taken.
  pb::RegisterUserObj huge;
  huge.set_username("cid");
  huge.set_email("cid@x.org");
  huge.set_password("pw");
  // Two names of this size would already come to 66 MiB in one listing of the members, more than a
  // reply may hold.
  huge.set_fullname(std::string(33u << 20, 'n'));
  expect_status(client_->register_user(huge).error(), pb::kInvalidArgument,
                "fullName is longer than the limit of 1024 bytes");
  // The limit is inclusive: exactly 1024 bytes are taken. The username and email are the ones just
  // refused, so the refusal has not used them up.
  huge.set_fullname(std::string(1024, 'n'));
  ASSERT_TRUE(client_->register_user(huge).ok());
  join(w, {user_id("cid")});
  auto resources = client_->get_available_resources(with_token(pb::GetAvailableResourcesObj(), ann_token));
  ASSERT_TRUE(resources.ok()) << resources.error().message;
  EXPECT_EQ(resources->message.memberidmapping().at(user_id("cid").key).fullname(), std::string(1024, 'n'));

  // Entries at the limit, more than one reply holds: 14 at distinct times and 3 at one later time.
  // The reply holds the oldest that fit, never splitting the three, and `since_timestamp` pages on.
  for (uint64_t t = 1; t <= 14; ++t) ASSERT_TRUE(send(4u << 20, t).ok()) << t;
  // The 14 entries before come to 56 MiB, and these three bring the total to 68 MiB. One of them
  // would still fit by content, at 60 MiB, but the bound for the next page is exclusive: asking
  // for entries after their time would then skip the other two for good. They have to stay
  // together on the next page.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(4u << 20, largest).ok());
  auto page = [&](std::optional<uint64_t> since, std::optional<uint32_t> limit) {
    pb::GetFeedbackEntriesObj m;
    m.set_workspace_id(w.key);
    if (since) m.set_since_timestamp(*since);
    if (limit) m.set_limit(*limit);
    // The client is set to accept replies of up to 64 MiB, since the page expected here carries 56
    // MiB of content.
    auto r = client_->with_receive_limit(64u << 20).get_feedback_entries(with_token(m, ann_token));
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::vector<uint64_t> times;
    if (r.ok()) {
      for (const auto& e : r->message.entries()) times.push_back(e.timestamp());
    }
    return std::pair{times, r.ok() ? r->message : pb::GetFeedbackEntriesReply()};
  };
  // Built from 14 down to 1. The page holds the oldest entries, but within it they are still
  // listed newest first.
  std::vector<uint64_t> first;
  for (uint64_t t = 14; t >= 1; --t) first.push_back(t);
  EXPECT_EQ(page({}, {}).first, first);
  EXPECT_EQ(page(14, {}).first, (std::vector<uint64_t>{largest, largest, largest}));
  // With a limit of one the newest entry is returned. A limit counts from the newest end, whereas
  // a page cut for its size keeps the oldest entries.
  EXPECT_EQ(page({}, 1).first, std::vector<uint64_t>{largest});
  // Every entry can be reached, and so deleted.
  auto newest = page(14, {}).second;
  // The ids come from the second page, which shows that the entries left out of the first reply
  // can still be found and removed by the administrator.
  for (const auto& e : newest.entries()) {
    pb::DeleteFeedbackEntryObj remove;
    remove.set_workspace_id(w.key);
    remove.set_feedback_id(e.id());
    ASSERT_TRUE(client_->delete_feedback_entry(with_token(remove, ann_token)).ok());
  }
  // With the three gone, the other 14 fit into one reply, and the page is the same as before.
  EXPECT_EQ(page({}, {}).first, first);
}

}  // namespace
}  // namespace qel::dashboard_server
