/*
 * Pins the exact output of the JSON and diagnostic conversions by comparing whole strings, key
 * lists and error texts. Messages are built by hand and written with to_json_text or
 * to_json_value. A table of JSON inputs goes the other way through from_json_value, and its
 * successes are checked with debug_text. The tests share no state, so they can run in any order.
 */
#include "qel_dashboard/json_forms.h"

#include <gtest/gtest.h>

#include "qel_dashboard/proto/qel_dashboard.pb.h"

namespace qel_dashboard {
namespace {

using nlohmann::json;

TEST(DashboardJsonForms, RepliesAreWrittenAsCompactTextInFieldOrder) {
  StandardReply reply;
  // Strings that were never set are written as "" here, neither dropped nor turned into null.
  EXPECT_EQ(to_json_text(reply), R"({"result":"","status":""})");
  reply.set_result("ok \"quoted\"\n");
  reply.set_status("success");
  EXPECT_EQ(to_json_text(reply), R"({"result":"ok \"quoted\"\n","status":"success"})");

  UsersList users;
  EXPECT_EQ(to_json_text(users), R"({"users":[]})");
  auto* u = users.add_users();
  u->set_id("1");
  u->set_username("ann");
  auto* v = users.add_users();
  v->set_id("2");
  v->set_username("bob");
  // Setting an empty email is not the same as leaving it unset: the first user's untouched email
  // is written as null, this one as "".
  v->set_email("");
  EXPECT_EQ(to_json_text(users),
            R"({"users":[{"id":"1","username":"ann","email":null},{"id":"2","username":"bob","email":""}]})");
}

TEST(DashboardJsonForms, WorkspaceFileKeepsEveryKeyWithNullForAbsentValues) {
  WorkspaceFileObject file;
  file.set_id("f");
  // 2^40 needs more than 32 bits, so a size narrowed on the way would come out as 0 and fail the
  // check below.
  file.set_file_size(1ull << 40);
  file.set_can_write(true);
  file.add_linked_group_ids("g");
  auto value = to_json_value(file);
  const char* keys[] = {"id", "workspaceId", "parentId", "path", "name", "kind", "ownerUserId", "extensionId",
                        "permissions", "artifactId", "contentType", "fileSize", "timestampCreated",
                        "timestampUpdated", "linkedGroupIds", "canRead", "canWrite", "canDelete"};
  // This has to stop the test on a mismatch, because the loop below indexes keys with i++ and
  // would run past the array if the value held more entries.
  ASSERT_EQ(value.size(), std::size(keys));
  size_t i = 0;
  // Compares position by position, so a key that is present but out of place fails too.
  for (const auto& [k, _] : value.items()) EXPECT_EQ(k, keys[i++]);
  for (const char* k : {"parentId", "extensionId", "artifactId", "contentType"}) EXPECT_TRUE(value[k].is_null()) << k;
  EXPECT_EQ(value["fileSize"].get<uint64_t>(), 1ull << 40);
  EXPECT_TRUE(value["fileSize"].is_number());
  EXPECT_EQ(value["canWrite"], true);
  // The expected array is converted to ordered_json so that both sides of the comparison have the
  // same type.
  EXPECT_EQ(value["linkedGroupIds"], json::array({"g"}).get<nlohmann::ordered_json>());
}

// A row sets either error or debug and leaves the other null. The message name must be one that
// the loop below compares against, since otherwise no object is created to read into.
struct ReadCase {
  const char* name;
  const char* message;  // "LoginObj", "RegisterUserObj", "InviteUserObj"
  const char* input;
  const char* error;  // nullptr: reads
  const char* debug;  // expected diagnostic text of the read value when it reads
};

TEST(DashboardJsonForms, ReadsRequestFormsWithTheReadingErrors) {
  // Some rows hold two problems to fix which one is reported. With username and email both
  // missing, username is named, as it comes first in the message. With username true and email 5,
  // the 5 is reported, because "email" sorts before "username". In the array form elements are
  // matched by position, so two elements are too few for LoginObj and five too many for
  // RegisterUserObj.
  const ReadCase cases[] = {
      {"password only", "LoginObj", R"({"password":"p"})", nullptr,
       "LoginObj { username: None, email: None, password: \"p\" }"},
      {"nulls are absent", "LoginObj", R"({"password":"p","username":null,"email":null})", nullptr,
       "LoginObj { username: None, email: None, password: \"p\" }"},
      {"empty strings are values", "LoginObj", R"({"password":"","username":""})", nullptr,
       "LoginObj { username: Some(\"\"), email: None, password: \"\" }"},
      {"missing password", "LoginObj", R"({"username":"u"})", "missing field `password`", nullptr},
      {"null password", "LoginObj", R"({"password":null})", "invalid type: null, expected a string", nullptr},
      {"snake_case key is unknown", "RegisterUserObj", R"({"username":"u","password":"p","full_name":"f","email":"e"})",
       "missing field `fullName`", nullptr},
      {"field order names the missing key", "RegisterUserObj", R"({"password":"p","fullName":"f"})",
       "missing field `username`", nullptr},
      {"null fullName", "RegisterUserObj", R"({"username":"u","password":"p","fullName":null,"email":"e"})",
       "invalid type: null, expected a string", nullptr},
      {"keys visited in byte order", "InviteUserObj", R"({"username":true,"email":5,"workspaceId":"w"})",
       "invalid type: integer `5`, expected a string", nullptr},
      {"workspace only", "InviteUserObj", R"({"workspaceId":"w","extra":[1]})", nullptr,
       "InviteUserObj { username: None, email: None, workspace_id: \"w\", group_id: None }"},
      {"no workspace", "InviteUserObj", R"({"groupId":null,"workspace_id":"w"})", "missing field `workspaceId`", nullptr},
      {"array form", "LoginObj", R"(["u",null,"p"])", nullptr,
       "LoginObj { username: Some(\"u\"), email: None, password: \"p\" }"},
      {"short array", "LoginObj", R"(["u","e"])", "invalid length 2, expected struct LoginObj with 3 elements", nullptr},
      {"long array", "RegisterUserObj", R"(["u","p","f","e","x"])",
       "invalid length 5, expected fewer elements in array", nullptr},
      {"array of the wrong kind", "InviteUserObj", R"([null,null,5,null])", "invalid type: integer `5`, expected a string",
       nullptr},
      {"invite array", "InviteUserObj", R"(["u",null,"w","g"])", nullptr,
       "InviteUserObj { username: Some(\"u\"), email: None, workspace_id: \"w\", group_id: Some(\"g\") }"},
      {"string instead of object", "RegisterUserObj", R"("text")",
       "invalid type: string \"text\", expected struct RegisterUserObj", nullptr},
      {"null instead of object", "InviteUserObj", "null", "invalid type: null, expected struct InviteUserObj", nullptr},
  };
  for (const auto& c : cases) {
    std::unique_ptr<google::protobuf::Message> m;
    if (std::string(c.message) == "LoginObj") m = std::make_unique<LoginObj>();
    if (std::string(c.message) == "RegisterUserObj") m = std::make_unique<RegisterUserObj>();
    if (std::string(c.message) == "InviteUserObj") m = std::make_unique<InviteUserObj>();
    // json::parse yields the nlohmann type that keeps object keys sorted, so the order of keys in
    // the input text is gone before reading starts. The byte order row depends on this.
    auto status = from_json_value(json::parse(c.input), m.get());
    if (c.error) {
      // A wrong verdict ends the whole test, leaving later rows unchecked, while a wrong text
      // below is recorded and the loop goes on.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message;
      EXPECT_EQ(debug_text(*m), c.debug) << c.name;
    }
  }
}

TEST(DashboardJsonForms, DiagnosticTexts) {
  GetInfoReply info;
  EXPECT_EQ(debug_text(info), "GetInfoReply { info: None }");
  info.mutable_info()->set_name("Team \"A\"\t\x01");
  EXPECT_EQ(debug_text(info), "GetInfoReply { info: Some(Info { name: \"Team \\\"A\\\"\\t\\u{1}\" }) }");

  AgentObject agent;
  agent.set_name("a");
  agent.set_creativity(7);
  // Fields left unset still appear in the text, as timestamp_created: 0 and tools: [] show.
  agent.set_timestamp_updated(1700000000);
  EXPECT_EQ(debug_text(agent),
            "AgentObject { name: \"a\", description: \"\", instructions: \"\", creativity: 7, timestamp_created: 0, "
            "timestamp_updated: 1700000000, tools: [] }");

  ModelObject model;
  model.add_modeltype("chatLlm");
  model.add_modeltype("other");
  // The length is given because the literal starts with a zero byte, and without it the string
  // would be empty. Bytes are printed as a list of unsigned decimal numbers, so ff shows as 255.
  model.set_entry(std::string("\x00\x01\xff", 3));
  // The diagnostic text uses its own spelling for some names: extrasettingsjson appears as
  // extra_settings_json, and modeltype as model_type.
  model.set_extrasettingsjson("{}");
  EXPECT_EQ(debug_text(model),
            "ModelObject { name: \"\", model_type: [\"chatLlm\", \"other\"], entry: [0, 1, 255], "
            "extra_settings_json: \"{}\", location: \"\", safety_level: \"\" }");

  ObjectAddedReply added;
  added.set_created_id("x");
  EXPECT_EQ(debug_text(added), "ObjectAddedReply { result: \"\", status: \"\", created_id: \"x\" }");
}

}  // namespace
}  // namespace qel_dashboard
