// Reading and writing the dashboard views: each case reads a JSON value as one view and compares
// either the view written back as text or the exact error text.
#include <gtest/gtest.h>

#include <string>

#include "common/codec.h"
#include "common/json_reader.h"
#include "src/high_level_objects/views.h"

namespace qel::high_level_objects {
namespace {

// "ok <text written back>" or "err <message>".
template <class T>
std::string read_as(const std::string& input) {
  // The input passes two stages, text to JSON value and value to view. {"id":null} is valid JSON
  // and so fails only in the second stage, where the view's own error text arises.
  auto value = json::parse(input);
  // Broken JSON gets a prefix of its own that matches neither an ok nor an err expectation, so a
  // typo in a row is not taken for a codec error.
  if (!value.ok()) return "bad test input: " + value.error().message;
  auto v = codec::from_value<T>(std::move(value).value());
  if (!v.ok()) return "err " + v.error().message;
  // Writing the view back makes silent effects visible: filled defaults appear, skipped keys are
  // gone, and an absent optional shows up as null.
  return "ok " + codec::to_text(v.value());
}

// One row of a table. The view type is fixed by the read_as instance in the row, so rows for
// different views can share a table and one test body.
struct Case {
  const char* what;
  // A plain function pointer is enough, because read_as captures nothing and its instances share
  // one signature.
  std::string (*read)(const std::string&);
  std::string input;
  // Compared as a whole string with its prefix, so key order, spacing and the exact error wording
  // all count.
  std::string expected;
};
// googletest finds this overload through the namespace of Case and prints the label; without it a
// failing row would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// The fixtures must stand above the tables that use them. Strings in one source file are
// constructed in order of definition, and the tables join these into their rows while they are
// being built. Keys stand in declaration order, because the same text also serves as the expected
// output.
const std::string kServer =
    R"({"id":"s1","name":"n","address":"http://a","apiKey":"k","timestampCreated":1,"timestampUpdated":2})";
const std::string kMember = R"({"id":"m1","username":"u","email":"e","fullName":"F"})";
// The tools member comes last, so taking it out with without() uses the branch that drops the
// comma in front of it.
const std::string kAgent =
    R"({"id":"a1","name":"n","description":"d","instructions":"i","creativity":3,"timestampCreated":1,"timestampUpdated":2,"tools":["t"]})";
// configJson is a string whose content is the JSON text {"a":1}. The escaped quotes must survive a
// round trip, which shows that the content is not turned into an object.
const std::string kTool =
    R"({"id":"t1","name":"n","description":"d","toolType":"x","configJson":"{\"a\":1}","timestampCreated":1,"timestampUpdated":2})";
// What {} and [] read as. safety_level is the one snake case key, the missing projector path is
// written as null, and the settings are an empty object, not null.
const std::string kDefaultModel =
    R"({"id":"","downloadEntry":{"localFile":{"path":"./","mmprojPath":null}},"name":"","modelType":[],"modelSettings":{},"location":"local","safety_level":"medium"})";
// artifactId holds the only null in this text, so a row can set it by replacing the first "null".
const std::string kDefaultExtension =
    R"({"id":"","extensionId":"","name":"","version":"","author":"","description":"","packageUrl":"","payloadUrl":"","payloadSha256":"","manifestJson":"","artifactId":null,"timestampCreated":0,"timestampUpdated":0,"autoInstall":false})";
// The three nulls are the optional fields. metadata is a map, so it is written as {} when empty.
const std::string kDefaultArtifact =
    R"({"id":"","filename":"","workspaceId":"","groupId":null,"userId":"","fileSize":0,"uploadedSize":0,"status":"","isComplete":false,"createdAt":"","objectKey":"","contentType":null,"artifactEndpointId":"","artifactEndpointName":"","resourceType":null,"metadata":{}})";
// The flag stands last, so "false}" occurs once and a row can switch the flag on by replacing that
// text.
const std::string kDefaultGroup =
    R"({"id":"","name":"","models":[],"agents":[],"members":[],"pendingInvites":[],"tools":[],"extensions":[],"artifacts":[],"memberPermissions":[],"allowLocalMessageRetentionOnRemoval":false})";
// Fifteen keys, which is why an array of sixteen values is one too long for a workspace.
const std::string kDefaultWorkspace =
    R"({"id":"","name":"","groups":[],"models":[],"agents":[],"members":[],"pendingInvites":[],"tools":[],"extensions":[],"artifacts":[],"servers":[],"roles":[],"permissionDefinitions":[],"currentUserPermissions":[],"activeArtifactEndpointId":""})";
const std::string kEmptySnapshot =
    R"({"workspaces":[],"memberIdMapping":{},"modelIdMapping":{},"agentIdMapping":{},"toolIdMapping":{},"extensionIdMapping":{},"artifactIdMapping":{},"serverIdMapping":{},"pendingInvites":[]})";
// Leaves out groupId, member and email, the three optional fields. Its written form is therefore
// longer than the input, unlike that of kServer or kTool.
const std::string kInvite = R"({"id":"i1","workspaceId":"w","timestampCreated":1,"timestampUpdated":2,"isMine":true})";

// Removes the exact text of one member together with one comma, so the rest stays valid JSON. If
// the text is not found, the returned words are not JSON and read_as reports a bad test input.
std::string without(std::string object, const std::string& member) {
  auto at = object.find(member);
  if (at == std::string::npos) return "member not in fixture";
  size_t end = at + member.size();
  // A member with another after it takes the following comma: {"id":"t1","name":"n"} without the
  // id becomes {"name":"n"}. The last member has a closing brace after it, so the comma before it
  // goes instead.
  if (object[end] == ',') ++end;
  else if (object[at - 1] == ',') --at;
  object.erase(at, end - at);
  return object;
}

// Works on a copy and changes the first match only, so the fixture stays as it is. If the text is
// missing, the result is something no view writes, and the row fails instead of comparing with an
// unchanged fixture.
std::string replace_first(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  return at == std::string::npos ? "text not in fixture" : s.replace(at, from.size(), to);
}

// Cuts the closing brace, appends the member and closes the object again. The object must end in a
// brace and already hold a member, for {} would become {,"a":1}. The added text may hold several
// members, as "member":null,"userId":"u" does.
std::string with_extra(const std::string& object, const std::string& member) {
  return object.substr(0, object.size() - 1) + "," + member + "}";
}

// Holds no state; it ties the row type to the test body that the tables below share.
class ViewCodec : public testing::TestWithParam<Case> {};

TEST_P(ViewCodec, ReadsAndWritesExactly) {
  const Case& c = GetParam();
  // The generated test names end in a row index, so the label and the input are added to the
  // message to find the failing row.
  EXPECT_EQ(c.read(c.input), c.expected) << c.what << "\ninput: " << c.input;
}

// Rules that hold across views, shown on views with and without a default. Values are read in
// sorted key order, not in text order: with name 5 and address true, address comes first and its
// boolean is reported. A bad value also wins over a missing key, since {"id":null} lacks other
// fields too but fails on the null. An empty array counts as a short one, so it yields the default
// or a length error.
const Case kConventionCases[] = {
    {"empty object with default", read_as<WorkspaceHighLevel>, "{}", "ok " + kDefaultWorkspace},
    {"empty object without default", read_as<ServerHighLevel>, "{}", "err missing field `id`"},
    {"unknown key skipped", read_as<ServerHighLevel>, with_extra(kServer, R"("workspaceId":"w")"), "ok " + kServer},
    {"first bad value by key order", read_as<ServerHighLevel>,
     R"({"name":5,"address":true,"id":"s"})", "err invalid type: boolean `true`, expected a string"},
    {"null id", read_as<ServerHighLevel>, R"({"id":null})", "err invalid type: null, expected a string"},
    {"key in other case is unknown", read_as<GetAvailableResourcesReplyHighLevel>,
     R"({"Workspaces":[{"id":"w"}]})", "ok " + kEmptySnapshot},
    {"empty array with default", read_as<WorkspaceHighLevel>, "[]", "ok " + kDefaultWorkspace},
    {"empty array without default", read_as<ToolHighLevel>, "[]",
     "err invalid length 0, expected struct ToolHighLevel with 7 elements"},
    {"one element too many", read_as<PermissionDefinitionHighLevel>, R"(["a","b","c","d"])",
     "err invalid length 4, expected fewer elements in array"},
    {"null view", read_as<WorkspaceHighLevel>, "null",
     "err invalid type: null, expected struct WorkspaceHighLevel"},
};
// The first argument becomes the prefix of the test names and must differ between the
// instantiations of this suite.
INSTANTIATE_TEST_SUITE_P(Conventions, ViewCodec, testing::ValuesIn(kConventionCases));

// A default does not reach into nested views. A workspace reads from {}, but an agent inside it
// must still have tools, and a tool given as six values is one short of seven. The message is that
// of the inner view, without a path to it. In [[]] the outer array gives one field, an empty
// workspace list, and the remaining eight fields come from the snapshot's default.
const Case kSnapshotCases[] = {
    {"workspace from one-string array", read_as<WorkspaceHighLevel>, R"(["w1"])",
     R"(ok {"id":"w1","name":"","groups":[],"models":[],"agents":[],"members":[],"pendingInvites":[],"tools":[],"extensions":[],"artifacts":[],"servers":[],"roles":[],"permissionDefinitions":[],"currentUserPermissions":[],"activeArtifactEndpointId":""})"},
    {"workspace of 16", read_as<WorkspaceHighLevel>, R"(["","",[],[],[],[],[],[],[],[],[],[],[],[],"",1])",
     "err invalid length 16, expected fewer elements in array"},
    {"workspace groups as object", read_as<WorkspaceHighLevel>, R"({"groups":{}})",
     "err invalid type: map, expected a sequence"},
    {"workspace from string", read_as<WorkspaceHighLevel>, R"("w")",
     "err invalid type: string \"w\", expected struct WorkspaceHighLevel"},
    {"null endpoint id", read_as<WorkspaceHighLevel>, R"({"activeArtifactEndpointId":null})",
     "err invalid type: null, expected a string"},
    {"integer permission", read_as<WorkspaceHighLevel>, R"({"currentUserPermissions":[3]})",
     "err invalid type: integer `3`, expected a string"},
    {"agent without tools inside workspace", read_as<WorkspaceHighLevel>,
     R"({"agents":[)" + without(kAgent, R"("tools":["t"])") + "]}", "err missing field `tools`"},
    {"short tool array inside workspace", read_as<WorkspaceHighLevel>,
     R"({"tools":[["t","n","d","x","{}",1]]})", "err invalid length 6, expected struct ToolHighLevel with 7 elements"},
    {"snapshot from empty object", read_as<GetAvailableResourcesReplyHighLevel>, "{}", "ok " + kEmptySnapshot},
    {"snapshot from array of one empty array", read_as<GetAvailableResourcesReplyHighLevel>, "[[]]",
     "ok " + kEmptySnapshot},
    {"snapshot workspaces null", read_as<GetAvailableResourcesReplyHighLevel>, R"({"workspaces":null})",
     "err invalid type: null, expected a sequence"},
    {"snapshot member map as array", read_as<GetAvailableResourcesReplyHighLevel>, R"({"memberIdMapping":[]})",
     "err invalid type: sequence, expected a map"},
    {"server without address in map", read_as<GetAvailableResourcesReplyHighLevel>,
     R"({"serverIdMapping":{"s1":)" + without(kServer, R"("address":"http://a")") + "}}",
     "err missing field `address`"},
    {"map key kept apart from view id", read_as<GetAvailableResourcesReplyHighLevel>,
     R"({"memberIdMapping":{"k":)" + kMember + "}}",
     R"(ok {"workspaces":[],"memberIdMapping":{"k":{"id":"m1","username":"u","email":"e","fullName":"F"}},"modelIdMapping":{},"agentIdMapping":{},"toolIdMapping":{},"extensionIdMapping":{},"artifactIdMapping":{},"serverIdMapping":{},"pendingInvites":[]})"},
};
// The last row above keeps the map key k although the member inside has the id m1: the two are not
// compared, and neither replaces the other.
INSTANTIATE_TEST_SUITE_P(SnapshotAndWorkspace, ViewCodec, testing::ValuesIn(kSnapshotCases));

// A default stands in for a missing key, not for a null, so the retention flag may be left out but
// not be null. The array ["g","G"] fills two of eleven fields, and twelve values are one too many.
// An id given to member permissions is an unknown key and is dropped. Role members are strings, so
// an object in that list fails. The permission definition is given in reverse key order and
// written in declared order.
const Case kGroupCases[] = {
    {"empty group", read_as<GroupHighLevel>, "{}", "ok " + kDefaultGroup},
    {"retention null", read_as<GroupHighLevel>, R"({"allowLocalMessageRetentionOnRemoval":null})",
     "err invalid type: null, expected a boolean"},
    {"retention true", read_as<GroupHighLevel>, R"({"allowLocalMessageRetentionOnRemoval":true})",
     "ok " + replace_first(kDefaultGroup, "false}", "true}")},
    {"group from two strings", read_as<GroupHighLevel>, R"(["g","G"])",
     R"(ok {"id":"g","name":"G","models":[],"agents":[],"members":[],"pendingInvites":[],"tools":[],"extensions":[],"artifacts":[],"memberPermissions":[],"allowLocalMessageRetentionOnRemoval":false})"},
    {"group of twelve", read_as<GroupHighLevel>, R"(["","",[],[],[],[],[],[],[],[],false,1])",
     "err invalid length 12, expected fewer elements in array"},
    {"member without fullName in group", read_as<GroupHighLevel>,
     R"({"members":[)" + without(kMember, R"("fullName":"F")") + "]}", "err missing field `fullName`"},
    {"member permissions skip id", read_as<GroupMemberPermissionsHighLevel>, R"({"id":"x","userId":"u"})",
     R"(ok {"userId":"u","permissions":[]})"},
    {"role member as object", read_as<RoleHighLevel>, R"({"members":[{}]})",
     "err invalid type: map, expected a string"},
    {"role permission integer", read_as<RoleHighLevel>, R"({"permissions":[1]})",
     "err invalid type: integer `1`, expected a string"},
    {"permission definition", read_as<PermissionDefinitionHighLevel>,
     R"({"description":"Create, edit, delete, assign, and remove workspace roles.","label":"Manage roles","id":"manage_roles"})",
     R"(ok {"id":"manage_roles","label":"Manage roles","description":"Create, edit, delete, assign, and remove workspace roles."})"},
};
INSTANTIATE_TEST_SUITE_P(GroupsRolesPermissions, ViewCodec, testing::ValuesIn(kGroupCases));

const Case kModelCases[] = {
    {"empty object", read_as<ModelHighLevel>, "{}", "ok " + kDefaultModel},
    {"empty array", read_as<ModelHighLevel>, "[]", "ok " + kDefaultModel},
    {"camelCase safety key skipped", read_as<ModelHighLevel>, R"({"safetyLevel":"high"})", "ok " + kDefaultModel},
    {"null settings kept", read_as<ModelHighLevel>, R"({"modelSettings":null})",
     R"(ok {"id":"","downloadEntry":{"localFile":{"path":"./","mmprojPath":null}},"name":"","modelType":[],"modelSettings":null,"location":"local","safety_level":"medium"})"},
    {"null model types", read_as<ModelHighLevel>, R"({"modelType":null})",
     "err invalid type: null, expected a sequence"},
    {"model types as string", read_as<ModelHighLevel>, R"({"modelType":"chatLlm"})",
     "err invalid type: string \"chatLlm\", expected a sequence"},
    {"three of seven", read_as<ModelHighLevel>,
     R"(["m",{"normalHttp":{"url":"HTTP://H.example","outputFile":"o","autoDownload":true}},"N"])",
     R"(ok {"id":"m","downloadEntry":{"normalHttp":{"url":"http://h.example/","outputFile":"o","autoDownload":true,"mmprojPath":null}},"name":"N","modelType":[],"modelSettings":{},"location":"local","safety_level":"medium"})"},
    {"eight elements", read_as<ModelHighLevel>, R"(["",{"localFile":{"path":"p"}},"",[],{},"","",1])",
     "err invalid length 8, expected fewer elements in array"},
    {"model type element", read_as<ModelHighLevel>, R"({"modelType":["textEmbedding","ChatLlm"]})",
     "err unknown variant `ChatLlm`, expected one of `chatLlm`, `text2Video`, `text2Image`, `textEmbedding`, `other`"},
    {"model type number", read_as<ModelHighLevel>, R"({"modelType":[1]})",
     "err invalid type: integer `1`, expected string or map"},
};
// In the row with eight elements the first seven fit their fields, so the extra value alone causes
// the error. The other rows with too many elements are built the same way.
INSTANTIATE_TEST_SUITE_P(Model, ViewCodec, testing::ValuesIn(kModelCases));

// Server, member, agent and tool have no default, so an object needs every key and an array the
// exact length. Of several missing keys the first declared one is named: a tool without name and
// timestampUpdated reports name. A wrong value comes before a missing key, as
// {"timestampCreated":-1} lacks an id but fails on the number.
const Case kStrictViewCases[] = {
    {"server round trip", read_as<ServerHighLevel>, kServer, "ok " + kServer},
    {"server without timestampUpdated", read_as<ServerHighLevel>, without(kServer, R"("timestampUpdated":2)"),
     "err missing field `timestampUpdated`"},
    {"server without apiKey", read_as<ServerHighLevel>, without(kServer, R"("apiKey":"k")"),
     "err missing field `apiKey`"},
    {"server max timestamp", read_as<ServerHighLevel>,
     R"(["s","n","a","",18446744073709551615,0])",
     R"(ok {"id":"s","name":"n","address":"a","apiKey":"","timestampCreated":18446744073709551615,"timestampUpdated":0})"},
    {"server negative timestamp", read_as<ServerHighLevel>, R"({"timestampCreated":-1})",
     "err invalid value: integer `-1`, expected u64"},
    {"server fraction timestamp", read_as<ServerHighLevel>, R"({"timestampCreated":1.5})",
     "err invalid type: floating point `1.5`, expected u64"},
    {"server digit string timestamp", read_as<ServerHighLevel>, R"({"timestampCreated":"1"})",
     "err invalid type: string \"1\", expected u64"},
    {"server five elements", read_as<ServerHighLevel>, R"(["s","n","a","k",1])",
     "err invalid length 5, expected struct ServerHighLevel with 6 elements"},
    {"server seven elements", read_as<ServerHighLevel>, R"(["s","n","a","k",1,2,3])",
     "err invalid length 7, expected fewer elements in array"},
    {"member text escapes", read_as<MemberHighLevel>,
     R"({"id":"q\"b\\","username":"ü","email":"e","fullName":"F"})",
     R"(ok {"id":"q\"b\\","username":"ü","email":"e","fullName":"F"})"},
    {"member empty", read_as<MemberHighLevel>, "{}", "err missing field `id`"},
    {"member without username", read_as<MemberHighLevel>, R"({"id":"m1","fullName":"F"})",
     "err missing field `username`"},
    {"member snake key", read_as<MemberHighLevel>, R"({"id":"m1","username":"u","email":"e","full_name":"F"})",
     "err missing field `fullName`"},
    {"member extra key", read_as<MemberHighLevel>, with_extra(kMember, R"("isActivated":true)"), "ok " + kMember},
    {"member array", read_as<MemberHighLevel>, R"(["m1","u","e","F"])", "ok " + kMember},
    {"member short array", read_as<MemberHighLevel>, R"(["m1","u","e"])",
     "err invalid length 3, expected struct MemberHighLevel with 4 elements"},
    {"agent round trip", read_as<AgentHighLevel>, kAgent, "ok " + kAgent},
    {"agent only id", read_as<AgentHighLevel>, R"({"id":"a"})", "err missing field `name`"},
    {"agent creativity max", read_as<AgentHighLevel>, R"(["a","n","d","i",4294967295,0,0,[]])",
     R"(ok {"id":"a","name":"n","description":"d","instructions":"i","creativity":4294967295,"timestampCreated":0,"timestampUpdated":0,"tools":[]})"},
    {"agent creativity too big", read_as<AgentHighLevel>, R"({"creativity":4294967296})",
     "err invalid value: integer `4294967296`, expected u32"},
    {"agent creativity negative", read_as<AgentHighLevel>, R"({"creativity":-1})",
     "err invalid value: integer `-1`, expected u32"},
    {"agent creativity fraction", read_as<AgentHighLevel>, R"({"creativity":0.5})",
     "err invalid type: floating point `0.5`, expected u32"},
    {"agent seven elements", read_as<AgentHighLevel>, R"(["a","n","d","i",1,0,0])",
     "err invalid length 7, expected struct AgentHighLevel with 8 elements"},
    {"tool round trip keeps config text", read_as<ToolHighLevel>, kTool, "ok " + kTool},
    {"tool without id", read_as<ToolHighLevel>, without(kTool, R"("id":"t1")"), "err missing field `id`"},
    {"tool without name and timestampUpdated", read_as<ToolHighLevel>,
     without(without(kTool, R"("name":"n")"), R"("timestampUpdated":2)"), "err missing field `name`"},
    {"tool config as object", read_as<ToolHighLevel>, R"({"configJson":{}})",
     "err invalid type: map, expected a string"},
    {"tool timestamp boolean", read_as<ToolHighLevel>, R"({"timestampCreated":true})",
     "err invalid type: boolean `true`, expected u64"},
};
// The number rows above pin the limits: 18446744073709551615 is the largest u64 and 4294967295 the
// largest u32, so 4294967296 fails for creativity. A whole number out of range is an invalid
// value, while a fraction, a boolean or a string of digits is an invalid type; nothing is
// converted.
INSTANTIATE_TEST_SUITE_P(StrictViews, ViewCodec, testing::ValuesIn(kStrictViewCases));

// An optional key may be absent or null with the same result, but in an array it still takes its
// position, so eight values are needed and seven fail. A member that is present must be complete:
// four values in an array work, while {"id":"m"} fails on username. With workspaceId and isMine
// both gone, workspaceId is named because it is declared first.
const Case kInviteCases[] = {
    {"invite without optionals", read_as<PendingInviteHighLevel>, kInvite,
     R"(ok {"id":"i1","groupId":null,"workspaceId":"w","member":null,"email":null,"timestampCreated":1,"timestampUpdated":2,"isMine":true})"},
    {"invite without isMine", read_as<PendingInviteHighLevel>, without(kInvite, R"("isMine":true)"),
     "err missing field `isMine`"},
    {"invite without workspaceId and isMine", read_as<PendingInviteHighLevel>,
     without(without(kInvite, R"("isMine":true)"), R"("workspaceId":"w")"), "err missing field `workspaceId`"},
    {"invite isMine 1", read_as<PendingInviteHighLevel>, R"({"isMine":1})",
     "err invalid type: integer `1`, expected a boolean"},
    {"invite member null", read_as<PendingInviteHighLevel>, with_extra(kInvite, R"("member":null,"userId":"u")"),
     R"(ok {"id":"i1","groupId":null,"workspaceId":"w","member":null,"email":null,"timestampCreated":1,"timestampUpdated":2,"isMine":true})"},
    {"invite member as array", read_as<PendingInviteHighLevel>, with_extra(kInvite, R"("member":["m1","u","e","F"])"),
     R"(ok {"id":"i1","groupId":null,"workspaceId":"w","member":{"id":"m1","username":"u","email":"e","fullName":"F"},"email":null,"timestampCreated":1,"timestampUpdated":2,"isMine":true})"},
    {"invite member incomplete", read_as<PendingInviteHighLevel>, with_extra(kInvite, R"("member":{"id":"m"})"),
     "err missing field `username`"},
    {"invite member number", read_as<PendingInviteHighLevel>, with_extra(kInvite, R"("member":5)"),
     "err invalid type: integer `5`, expected struct MemberHighLevel"},
    {"invite array of eight", read_as<PendingInviteHighLevel>, R"(["i",null,"w",null,null,1,2,false])",
     R"(ok {"id":"i","groupId":null,"workspaceId":"w","member":null,"email":null,"timestampCreated":1,"timestampUpdated":2,"isMine":false})"},
    {"invite array of seven", read_as<PendingInviteHighLevel>, R"(["i",null,"w",null,null,1,2])",
     "err invalid length 7, expected struct PendingInviteHighLevel with 8 elements"},
};
INSTANTIATE_TEST_SUITE_P(PendingInvite, ViewCodec, testing::ValuesIn(kInviteCases));

// Both views have a default, so {} and short arrays are accepted. Eleven values for an extension
// end at artifactId, and the two timestamps and autoInstall come from the default. Null is
// accepted by the optional fields only: artifactId may be null, name may not. Keys are matched
// exactly, so ExtensionId and extension_id are both skipped as unknown.
const Case kExtensionArtifactCases[] = {
    {"extension empty", read_as<ExtensionHighLevel>, "{}", "ok " + kDefaultExtension},
    {"extension artifact null", read_as<ExtensionHighLevel>, R"({"artifactId":null})", "ok " + kDefaultExtension},
    {"extension artifact set", read_as<ExtensionHighLevel>, R"({"artifactId":"a1"})",
     "ok " + replace_first(kDefaultExtension, "null", "\"a1\"")},
    {"extension name null", read_as<ExtensionHighLevel>, R"({"name":null})",
     "err invalid type: null, expected a string"},
    {"extension timestamp negative", read_as<ExtensionHighLevel>, R"({"timestampCreated":-1})",
     "err invalid value: integer `-1`, expected u64"},
    {"extension autoInstall text", read_as<ExtensionHighLevel>, R"({"autoInstall":"true"})",
     "err invalid type: string \"true\", expected a boolean"},
    {"extension autoInstall array", read_as<ExtensionHighLevel>, R"({"autoInstall":[]})",
     "err invalid type: sequence, expected a boolean"},
    {"extension two strings", read_as<ExtensionHighLevel>, R"(["e1","x"])",
     "ok " + replace_first(kDefaultExtension, R"({"id":"","extensionId":"")", R"({"id":"e1","extensionId":"x")")},
    {"extension eleven ending null", read_as<ExtensionHighLevel>, R"(["0","1","2","3","4","5","6","7","8","9",null])",
     R"(ok {"id":"0","extensionId":"1","name":"2","version":"3","author":"4","description":"5","packageUrl":"6","payloadUrl":"7","payloadSha256":"8","manifestJson":"9","artifactId":null,"timestampCreated":0,"timestampUpdated":0,"autoInstall":false})"},
    {"extension fifteen", read_as<ExtensionHighLevel>, R"(["","","","","","","","","","",null,0,0,false,1])",
     "err invalid length 15, expected fewer elements in array"},
    {"extension other case key", read_as<ExtensionHighLevel>, R"({"ExtensionId":"x","extension_id":"y"})",
     "ok " + kDefaultExtension},
    {"artifact empty", read_as<ArtifactHighLevel>, "{}", "ok " + kDefaultArtifact},
    {"artifact optionals null", read_as<ArtifactHighLevel>, R"({"groupId":null,"contentType":null,"resourceType":null})",
     "ok " + kDefaultArtifact},
    {"artifact filename null", read_as<ArtifactHighLevel>, R"({"filename":null})",
     "err invalid type: null, expected a string"},
    {"artifact metadata null", read_as<ArtifactHighLevel>, R"({"metadata":null})",
     "err invalid type: null, expected a map"},
    {"artifact metadata number", read_as<ArtifactHighLevel>, R"({"metadata":{"a":"x","b":1}})",
     "err invalid type: integer `1`, expected a string"},
    {"artifact size negative", read_as<ArtifactHighLevel>, R"({"fileSize":-1})",
     "err invalid value: integer `-1`, expected u64"},
    {"artifact three strings", read_as<ArtifactHighLevel>, R"(["a","f","w"])",
     "ok " + replace_first(kDefaultArtifact, R"({"id":"","filename":"","workspaceId":"")",
                          R"({"id":"a","filename":"f","workspaceId":"w")")},
    {"artifact seventeen", read_as<ArtifactHighLevel>,
     R"(["","","",null,"",0,0,"",false,"","",null,"","",null,{},1])",
     "err invalid length 17, expected fewer elements in array"},
    {"artifact snake key", read_as<ArtifactHighLevel>, R"({"FileSize":3,"file_size":4})", "ok " + kDefaultArtifact},
};
// One number among the metadata values fails the whole artifact, even though the entry before it
// is valid.
INSTANTIATE_TEST_SUITE_P(ExtensionAndArtifact, ViewCodec, testing::ValuesIn(kExtensionArtifactCases));

// Both writers carry the same keys and values, and what they write reads back equal.
TEST(ViewCodecRoundTrip, ValueAndTextWritersAgreeAndReadBack) {
  GetAvailableResourcesReplyHighLevel s;
  WorkspaceHighLevel w;
  // A quote, a backslash and, in the name below, a letter outside ASCII check that both writers
  // escape and encode text alike.
  w.id = "w\"1\\";
  w.name = "Bücher";
  GroupHighLevel g;
  g.id = "g";
  // One entry: user u with the permissions read and write.
  g.member_permissions = {{"u", {"read", "write"}}};
  ArtifactHighLevel artifact;
  artifact.id = "a";
  artifact.group_id = "g";
  // The second value is empty and must come back as an empty string under its key, not vanish.
  artifact.metadata = {{"k", "v"}, {"k2", ""}};
  g.artifacts.push_back(artifact);
  // Set to the value that is not the default; a lost key would otherwise read back as false and go
  // unnoticed.
  g.allow_local_message_retention_on_removal = true;
  w.groups = {g};
  w.models = {default_model_high_level()};
  // The values follow the declaration order of RoleHighLevel: id, name, permissions, members. The
  // last two are lists of the same type, so exchanging those fields would still compile.
  w.roles = {{"r", "R", {"manage_roles"}, {"u1", "u2"}}};
  s.workspaces = {w};
  // The second member has empty strings in three fields. They are required, so they must be
  // written as empty text and not be left out.
  s.member_id_mapping = {{"m1", {"m1", "u", "e", "F"}}, {"m2", {"m2", "", "", ""}}};
  ExtensionHighLevel extension;
  extension.id = "e1";
  extension.artifact_id = "a";
  s.extension_id_mapping = {{"e1", extension}};
  // Covers both states of an optional field: no group, but a member and an email.
  s.pending_invites = {{"i", std::nullopt, "w", MemberHighLevel{"m1", "u", "e", "F"}, "x@y", 1, 2, true}};

  auto from_text = codec::from_value<GetAvailableResourcesReplyHighLevel>(json::parse(codec::to_text(s)).value());
  // Stops the test before the value of a failed read is used.
  ASSERT_TRUE(from_text.ok()) << from_text.error().message;
  EXPECT_EQ(from_text.value(), s);
  json::Value as_value = codec::to_value(s);
  // Reading back is not proof enough, because an extra key from one writer would be skipped as
  // unknown. Comparing the two JSON values catches it.
  EXPECT_EQ(as_value, json::parse(codec::to_text(s)).value());
  auto from_value = codec::from_value<GetAvailableResourcesReplyHighLevel>(as_value);
  ASSERT_TRUE(from_value.ok()) << from_value.error().message;
  EXPECT_EQ(from_value.value(), s);
}

// The empty email checks that a field without content is still written.
TEST(UserInfoView, WritesItsFourKeysInOrder) {
  EXPECT_EQ(user_info_high_level_response_body({"u1", "name", "", false}),
            R"({"id":"u1","username":"name","email":"","isActivated":false})");
}

// This text uses the field name full_name, not the JSON key fullName, and escapes the quote inside
// the id.
TEST(MemberView, DiagnosticTextNamesDeclaredFields) {
  EXPECT_EQ(debug_text(MemberHighLevel{"m\"1", "u", "e", "F"}),
            R"(MemberHighLevel { id: "m\"1", username: "u", email: "e", full_name: "F" })");
}

}  // namespace
}  // namespace qel::high_level_objects
