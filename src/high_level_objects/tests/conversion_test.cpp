// Conversions from dashboard protocol messages into the views.
#include <gtest/gtest.h>

#include <string>

#include "common/codec.h"
#include "src/high_level_objects/proto_objects_exts.h"

namespace qel::high_level_objects::proto_objects_exts {
namespace {

using namespace std::string_literals;

// 02 06 "a.gguf" 00: the local file a.gguf without projector.
const std::string kLocalEntry = "\x02\x06" "a.gguf" "\x00"s;
// The absent projector is written as null and not left out, so the expected texts built from this
// contain the key.
const std::string kLocalEntryJson = R"({"localFile":{"path":"a.gguf","mmprojPath":null}})";

// The defaults make a message that converts, so a test can spoil the entry or the settings alone
// and know which one caused the failure. No model type is set, which gives an empty modelType
// list.
qel_dashboard::ModelObject model_object(std::string entry = kLocalEntry, std::string settings = "{}") {
  qel_dashboard::ModelObject m;
  m.set_name("Model");
  m.set_entry(std::move(entry));
  m.set_extrasettingsjson(std::move(settings));
  m.set_location("remote");
  m.set_safetylevel("high");
  return m;
}

qel_dashboard::Member member(const std::string& id, const std::string& name) {
  qel_dashboard::Member m;
  m.set_id(id);
  m.set_username(name);
  m.set_fullname("Full " + name);
  m.set_email(name + "@example.com");
  return m;
}

// Comparing the whole JSON text pins the names and order of the keys as well as the values. Fields
// a message leaves unset must appear as "", 0, false or null, not disappear.
TEST(ObjectConversion, CopiesTheMessageFieldsUnderTheGivenId) {
  EXPECT_EQ(codec::to_text(member_to_high_level(member("m1", "u"))),
            R"({"id":"m1","username":"u","email":"u@example.com","fullName":"Full u"})");

  qel_dashboard::AgentObject a;
  a.set_name("A");
  // The largest 32-bit value here and the largest 64-bit value below would come out changed if a
  // signed or narrower type, or a double for the timestamp, were used on the way.
  a.set_creativity(4294967295u);
  a.set_timestamp_updated(18446744073709551615u);
  // Added out of alphabetical order to show that the list is neither sorted nor resolved: the view
  // holds the ids as given.
  a.add_tools("t2");
  a.add_tools("t1");
  EXPECT_EQ(codec::to_text(agent_object_to_high_level("a1", a)),
            R"({"id":"a1","name":"A","description":"","instructions":"","creativity":4294967295,"timestampCreated":0,"timestampUpdated":18446744073709551615,"tools":["t2","t1"]})");

  qel_dashboard::ToolObject t;
  t.set_name("T");
  t.set_tool_type("http");
  t.set_timestamp_created(5);
  EXPECT_EQ(codec::to_text(tool_object_to_high_level("t1", t)),
            R"({"id":"t1","name":"T","description":"","toolType":"http","configJson":"","timestampCreated":5,"timestampUpdated":0})");

  qel_dashboard::ServerObject s;
  s.set_name("S");
  s.set_address("http://10.0.0.1:8080");
  s.set_api_key("secret");
  EXPECT_EQ(codec::to_text(server_object_to_high_level("s1", s)),
            R"({"id":"s1","name":"S","address":"http://10.0.0.1:8080","apiKey":"secret","timestampCreated":0,"timestampUpdated":0})");

  qel_dashboard::ExtensionObject e;
  e.set_name("E");
  e.set_extension_id("ext.id");
  e.set_auto_install(true);
  EXPECT_EQ(codec::to_text(extension_object_to_high_level("e1", e)),
            R"({"id":"e1","extensionId":"ext.id","name":"E","version":"","author":"","description":"","packageUrl":"","payloadUrl":"","payloadSha256":"","manifestJson":"","artifactId":null,"timestampCreated":0,"timestampUpdated":0,"autoInstall":true})");
  // Setting "" marks the field as present although its value equals the default. The view must now
  // hold an empty string where the text above showed null.
  e.set_artifact_id("");
  EXPECT_EQ(extension_object_to_high_level("e1", e).artifact_id, std::optional<std::string>(""));

  qel_dashboard::UserInfo u;
  u.set_id("u1");
  u.set_username("name");
  // The user view has no place for this timestamp, so the expected text below does not mention it.
  u.set_timestamp_created(9);
  EXPECT_EQ(user_info_high_level_response_body(user_info_to_high_level(u)),
            R"({"id":"u1","username":"name","email":"","isActivated":false})");
}

// One row of the table: what is printed when the comparison fails, to tell the rows apart.
struct ModelCase {
  const char* what;
  qel_dashboard::ModelObject message;
  std::string expected;  // the view as text, or "err " and the message
};

// Folds success and failure into one string so that a single comparison covers both. A converted
// view starts with a brace, so it cannot be mistaken for an error text.
std::string convert(const qel_dashboard::ModelObject& m) {
  auto v = model_object_to_high_level(m, "id1");
  return v.ok() ? codec::to_text(v.value()) : "err " + v.error().message;
}

qel_dashboard::ModelObject with_types(std::initializer_list<const char*> types) {
  auto m = model_object();
  for (const char* t : types) m.add_modeltype(t);
  return m;
}

TEST(ModelConversion, DecodesEntryTypesAndSettings) {
  // Clears the two texts that model_object fills in, to check that they stay "" and do not turn
  // into null.
  qel_dashboard::ModelObject empty_texts = model_object();
  empty_texts.clear_location();
  empty_texts.clear_safetylevel();
  // The entry bytes start with the index of the alternative, and each string follows its length.
  // The URL row reads 00 for normalHttp, 10 hex for the 16 characters of the address, 01 and "o",
  // 00 for no auto download, then 01 00 for a projector path that is present but empty. The s
  // suffix keeps the zero bytes, at which a plain literal would end, and literals are split so
  // that a letter such as a is not read as part of the hex escape before it.
  const ModelCase cases[] = {
      {"plain", model_object(),
       R"({"id":"id1","downloadEntry":)" + kLocalEntryJson +
           R"(,"name":"Model","modelType":[],"modelSettings":{},"location":"remote","safety_level":"high"})"},
      {"types keep order", with_types({"textEmbedding", "chatLlm"}),
       R"({"id":"id1","downloadEntry":)" + kLocalEntryJson +
           R"(,"name":"Model","modelType":["textEmbedding","chatLlm"],"modelSettings":{},"location":"remote","safety_level":"high"})"},
      {"type in other case", with_types({"ChatLlm"}),
       "err unknown variant `ChatLlm`, expected one of `chatLlm`, `text2Video`, `text2Image`, `textEmbedding`, `other`"},
      {"settings array between spaces", model_object(kLocalEntry, " [1] "),
       R"({"id":"id1","downloadEntry":)" + kLocalEntryJson +
           R"(,"name":"Model","modelType":[],"modelSettings":[1],"location":"remote","safety_level":"high"})"},
      {"empty texts stay empty", empty_texts,
       R"({"id":"id1","downloadEntry":)" + kLocalEntryJson +
           R"(,"name":"Model","modelType":[],"modelSettings":{},"location":"","safety_level":""})"},
      {"artifact entry",
       model_object("\x01\x03" "a17" "\x06" "m.gguf" "\x01\x00\x00"s),
       R"({"id":"id1","downloadEntry":{"dashboardArtifact":{"artifactId":"a17","outputFile":"m.gguf","autoDownload":true,"mmprojArtifactId":null,"mmprojOutputFile":null}},"name":"Model","modelType":[],"modelSettings":{},"location":"remote","safety_level":"high"})"},
      {"url normalised", model_object("\x00\x10" "HTTP://H.EXAMPLE" "\x01" "o" "\x00\x01\x00"s),
       R"({"id":"id1","downloadEntry":{"normalHttp":{"url":"http://h.example/","outputFile":"o","autoDownload":false,"mmprojPath":""}},"name":"Model","modelType":[],"modelSettings":{},"location":"remote","safety_level":"high"})"},
  };
  for (const ModelCase& c : cases) EXPECT_EQ(convert(c.message), c.expected) << c.what;

  // Failures: the fixed texts with the reason joined.
  const std::pair<qel_dashboard::ModelObject, std::string> failures[] = {
      {model_object(""), "can't decode model entry: Hit the end of buffer, expected more data"},
      {model_object("\x00"s), "can't decode model entry: Hit the end of buffer, expected more data"},
      {model_object("\x01\x03" "a17" "\x06" "m.gguf" "\x02\x00\x00"s), "can't decode model entry: Found a bool that wasn't 0 or 1"},
      {model_object("\x01\x03" "a17" "\x06" "m.gguf" "\x01\x02\x00"s),
       "can't decode model entry: Found an Option discriminant that wasn't 0 or 1"},
      {model_object("\x02\x02\xc3\x28\x00"s), "can't decode model entry: Tried to parse invalid utf-8"},
  };
  // The entries break off at different depths: no index at all, an index without a URL, a bool
  // byte of 2, an option byte of 2, and a two-byte string whose c3 needs a continuation byte that
  // 28 is not.
  for (const auto& [m, message] : failures) EXPECT_EQ(convert(m), "err " + message) << message;

  // A refused index or address and an over-long varint: the decoder's own wording after the prefix.
  for (const std::string& entry : {"\x04"s, "\xff\xff\xff\xff\x0f"s, "\xff\xff\xff\xff\x10"s,
                                   "\x00\x0d" "models/a.gguf" "\x01" "o" "\x00\x00"s}) {
    // Index 4 lies past the four alternatives 0 to 3. The bytes ending in 0f decode to 4294967295,
    // the largest 32-bit value, and are refused as an index, while a last byte of 10 would need a
    // 33rd bit. The last entry holds a relative path of 13 characters where an absolute URL is
    // needed.
    std::string out = convert(model_object(entry));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("err can't decode model entry: ", 0), 0u) << out;
  }
  // An unknown index and an overflowing varint must remain distinguishable by their messages.
  EXPECT_NE(convert(model_object("\x04")), convert(model_object("\xff\xff\xff\xff\x10")));

  // Empty text, two values in a row and an unclosed object. The empty text shows that missing
  // settings are not read as {}.
  for (const char* bad : {"", "[1] [2]", "{"}) {
    std::string out = convert(model_object(kLocalEntry, bad));
    EXPECT_EQ(out.rfind("err extra_settings_json should be valid json!", 0), 0u) << bad << ": " << out;
  }
}

TEST(PendingInviteConversion, AttachesTheNamedMemberOrFails) {
  IdMap<MemberHighLevel> members;
  qel_dashboard::PendingInvite p;
  p.set_id("i1");
  p.set_workspace_id("w");
  // Set but empty, so the view shows "" here while the unset group id shows null.
  p.set_email("");
  p.set_timestamp_created(1);
  p.set_is_mine(true);

  // The member map is still empty, which does no harm because the invitation has no user id to
  // look up.
  auto none = to_high_level_pending_invite(p, members);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(codec::to_text(none.value()),
            R"({"id":"i1","groupId":null,"workspaceId":"w","member":null,"email":"","timestampCreated":1,"timestampUpdated":0,"isMine":true})");

  // Keys differ from member ids so that a lookup by id would be noticed. k1 goes in before k0, and
  // one name contains a quote, to check the sorting and escaping of the listing below.
  members.emplace("k1", member_to_high_level(member("m1", "u")));
  members.emplace("k0", member_to_high_level(member("m0", "v\"")));
  p.set_user_id("k1");
  p.set_group_id("g");
  auto found = to_high_level_pending_invite(p, members);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().member, members.at("k1"));
  EXPECT_EQ(found.value().group_id, std::optional<std::string>("g"));

  // Differs from the key k1 in case alone, so the lookup must be exact.
  p.set_user_id("K1");
  auto missing = to_high_level_pending_invite(p, members);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "member K1 should exist in id mapping! Has: {"
            R"("k0": MemberHighLevel { id: "m0", username: "v\"", email: "v\"@example.com", full_name: "Full v\"" }, )"
            R"("k1": MemberHighLevel { id: "m1", username: "u", email: "u@example.com", full_name: "Full u" }})");
  // The failure text from above is passed on unchanged; the function puts its own prefix in front.
  json::Value answer = pending_invite_error_value(missing.error().message);
  EXPECT_EQ(answer, (json::Value{{"status", "error"},
                                 {"error", "high_level_error"},
                                 {"message", "to_high_level_pending_invite error: " + missing.error().message}}));
}

// A reply with members under keys that differ from their ids, three models, agents and tools.
qel_dashboard::GetAvailableResourcesReply sample_reply() {
  qel_dashboard::GetAvailableResourcesReply r;
  (*r.mutable_memberidmapping())["k"] = member("m", "u");
  (*r.mutable_memberidmapping())["m2"] = member("m2", "w");
  // The models are identical in content, so the id in each view can come only from its map key.
  for (const char* id : {"a", "b", "unnamed"}) (*r.mutable_modelidmapping())[id] = model_object();
  (*r.mutable_agentidmapping())["ag"].set_name("Agent");
  (*r.mutable_serveridmapping())["s"].set_name("Server");
  (*r.mutable_extensionidmapping())["e"].set_name("Ext");

  auto* w = r.add_workspaces();
  w->set_id("w1");
  w->set_name("W");
  // x has no entry in the model map, and b after it shows that the list goes on past the gap.
  for (const char* id : {"a", "x", "b"}) w->add_models(id);
  // Only k and m2 are keys. m is the id of the member stored under k, and M2 differs from m2 in
  // case.
  for (const char* id : {"k", "m", "M2", "m2"}) w->add_members(id);
  // The reply has no tool map at all, so this id and the group's t below resolve to nothing.
  w->add_tools("t");
  w->add_servers("s");
  w->add_extensions("e");
  w->add_artifacts("art1");
  w->add_current_user_permissions("manage_roles");
  auto* role = w->add_roles();
  role->set_id("r");
  // Not a known member, yet it must survive, since role members are copied as ids and not looked
  // up.
  role->add_members("nobody");
  auto* def = w->add_permission_definitions();
  def->set_id("manage_roles");
  def->set_label("Manage roles");
  auto* g = w->add_groups();
  g->set_id("g1");
  // Named twice on purpose: the group must end up with two equal agents.
  g->add_agents("ag");
  g->add_agents("ag");
  g->add_tools("t");
  auto* mp = g->add_member_permissions();
  mp->set_user_id("m2");
  mp->add_permissions("read");
  g->set_allow_local_message_retention_on_removal(true);
  return r;
}

TEST(SnapshotConversion, EmptyReplyGivesEmptySnapshot) {
  auto s = available_resources_reply_to_high_level(qel_dashboard::GetAvailableResourcesReply());
  ASSERT_TRUE(s.ok());
  // Compares with a default-built view, so a field given a value without input would show up here.
  EXPECT_EQ(s.value(), GetAvailableResourcesReplyHighLevel{});
}

TEST(SnapshotConversion, ResolvesIdListsAgainstTheSnapshotMaps) {
  const auto reply = sample_reply();
  // Bytes taken before the conversion are compared with those taken after it, to show that the
  // reply is only read.
  const std::string before = reply.SerializeAsString();
  auto converted = available_resources_reply_to_high_level(reply);
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  const auto& s = converted.value();
  EXPECT_EQ(reply.SerializeAsString(), before);

  ASSERT_EQ(s.workspaces.size(), 1u);
  const WorkspaceHighLevel& w = s.workspaces[0];
  // Models a and b in the order named; x is not a key and is left out.
  ASSERT_EQ(w.models.size(), 2u);
  EXPECT_EQ(w.models[0].id, "a");
  EXPECT_EQ(w.models[1].id, "b");
  // The workspace holds a full copy equal to the one in the map, not just a view with the same id.
  EXPECT_EQ(w.models[0], s.model_id_mapping.at("a"));
  // A model nothing names is still in the map.
  EXPECT_TRUE(s.model_id_mapping.contains("unnamed"));
  // Member under key k carries id m; "m" and "M2" are not keys.
  ASSERT_EQ(w.members.size(), 2u);
  EXPECT_EQ(w.members[0].id, "m");
  EXPECT_EQ(w.members[1].id, "m2");
  EXPECT_EQ(s.member_id_mapping.at("k").id, "m");
  // No tool map: nothing resolves.
  EXPECT_TRUE(w.tools.empty());
  EXPECT_EQ(w.servers, std::vector<ServerHighLevel>{s.server_id_mapping.at("s")});
  EXPECT_EQ(w.extensions, std::vector<ExtensionHighLevel>{s.extension_id_mapping.at("e")});
  // The message sets no id of its own, so e must come from the map key.
  EXPECT_EQ(w.extensions[0].id, "e");
  // Artifacts and invitations never come from the reply's workspaces.
  EXPECT_TRUE(w.artifacts.empty());
  EXPECT_TRUE(s.artifact_id_mapping.empty());
  EXPECT_TRUE(w.pending_invites.empty());
  EXPECT_EQ(w.roles, (std::vector<RoleHighLevel>{{"r", "", {}, {"nobody"}}}));
  EXPECT_EQ(w.permission_definitions,
            (std::vector<PermissionDefinitionHighLevel>{{"manage_roles", "Manage roles", ""}}));
  EXPECT_EQ(w.current_user_permissions, std::vector<std::string>{"manage_roles"});

  ASSERT_EQ(w.groups.size(), 1u);
  const GroupHighLevel& g = w.groups[0];
  ASSERT_EQ(g.agents.size(), 2u);
  EXPECT_EQ(g.agents[0], g.agents[1]);
  EXPECT_EQ(g.agents[0].id, "ag");
  EXPECT_TRUE(g.tools.empty());
  EXPECT_EQ(g.member_permissions, (std::vector<GroupMemberPermissionsHighLevel>{{"m2", {"read"}}}));
  EXPECT_TRUE(g.allow_local_message_retention_on_removal);
  EXPECT_TRUE(g.pending_invites.empty());
  EXPECT_TRUE(g.artifacts.empty());
}

TEST(SnapshotConversion, InvitationsGoToTheTopLevelAndTheFirstFailureEndsIt) {
  auto reply = sample_reply();
  auto* ok = reply.add_pending_invites();
  ok->set_id("i1");
  ok->set_workspace_id("w1");
  ok->set_group_id("g1");
  // The key k, not the member's id m; the check on the attached member below expects m.
  ok->set_user_id("k");
  auto converted = available_resources_reply_to_high_level(reply);
  ASSERT_TRUE(converted.ok());
  ASSERT_EQ(converted.value().pending_invites.size(), 1u);
  EXPECT_EQ(converted.value().pending_invites[0].member->id, "m");
  // The invitation names w1 and g1, yet neither the workspace nor the group receives it.
  EXPECT_TRUE(converted.value().workspaces[0].pending_invites.empty());
  EXPECT_TRUE(converted.value().workspaces[0].groups[0].pending_invites.empty());

  // The reply now holds a good invitation, one for an unknown member and another that would
  // convert. The second must end the conversion, and the first is not returned as a partial
  // result.
  reply.add_pending_invites()->set_user_id("ghost");
  reply.add_pending_invites()->set_id("i3");
  auto failed = available_resources_reply_to_high_level(reply);
  ASSERT_FALSE(failed.ok());
  // Only the start is compared, because the listing of all members follows the brace.
  EXPECT_EQ(failed.error().message.rfind("member ghost should exist in id mapping! Has: {", 0), 0u)
      << failed.error().message;
}

TEST(SnapshotConversion, AModelThatDoesNotConvertFailsTheSnapshot) {
  auto reply = sample_reply();
  (*reply.mutable_modelidmapping())["bad"] = model_object("");
  auto converted = available_resources_reply_to_high_level(reply);
  ASSERT_FALSE(converted.ok());
  // The other models of the reply are good, but no partial snapshot comes back. The text equals
  // that of a direct model conversion and does not say which key failed.
  EXPECT_EQ(converted.error().message, "can't decode model entry: Hit the end of buffer, expected more data");
}

}  // namespace
}  // namespace qel::high_level_objects::proto_objects_exts
