// The extension entry an administrator hands to the add and update extension commands.
#include <gtest/gtest.h>

#include <string>

#include "src/dashboard_admin_commands/add_extension.h"
#include "testing/record_cases.h"

namespace qel::dashboard_admin_commands::add_extension {
namespace {

using qel::testing::check_reads;

const std::string kInput =
    R"({"name":"n","extensionId":"x","version":"1","author":"a","description":"d","packageUrl":"p","payloadUrl":"q","payloadSha256":"h","manifestJson":"{}","autoInstall":true})";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  text.replace(text.find(what), what.size(), with);
  return text;
}

TEST(DashboardExtensionInputRecord, ReadsEveryFieldButTheArtifactAsRequired) {
  const std::string no_manifest = replaced(kInput, R"("manifestJson":"{}",)", "");
  const std::string no_auto = replaced(kInput, R"(,"autoInstall":true)", "");
  check_reads<DashboardExtensionInput>({
      {kInput, ""},
      {no_manifest, "missing field `manifestJson`"},
      {replaced(no_auto, R"("name":"n",)", ""), "missing field `name`"},
      {no_auto, "missing field `autoInstall`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {replaced(kInput, R"("autoInstall":true)", R"("autoInstall":1)"), "invalid type: integer `1`, expected a boolean"},
      {replaced(kInput, R"({"name")", R"({"id":"e1","name")"), ""},
      {"null", "invalid type: null, expected struct DashboardExtensionInput"},
      {R"(["n","x","1","a","d","p","q","h","{}",null,true])", ""},
      {R"(["n","x","1","a","d","p","q","h","{}",null])",
       "invalid length 10, expected struct DashboardExtensionInput with 11 elements"},
  });
}

// The commands read the argument through the shell, whose texts wrap the reading error.
TEST(DashboardExtensionInputRecord, ArgumentFailuresNameTheKeyAndTheCommand) {
  for (const char* command : {"add_extension", "update_extension"}) {
    shell::Invocation inv;
    inv.command = command;
    inv.body = shell::Json::parse(R"({"extension":)" + kInput + "}");
    auto ok = dashboard_extension_input_from_invoke(inv);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok.value().manifest_json, "{}");
    EXPECT_EQ(ok.value().artifact_id, std::nullopt);

    const std::string prefix = "invalid args `extension` for command `" + std::string(command) + "`: ";
    const std::pair<const char*, std::string> failures[] = {
        {"{}", prefix + "command " + command + " missing required key extension"},
        {R"({"extension":null})", prefix + "invalid type: null, expected struct DashboardExtensionInput"},
        {R"({"extension":["n","x","1","a","d","p","q","h","{}",null]})",
         prefix + "invalid length 10, expected struct DashboardExtensionInput with 11 elements"},
    };
    for (const auto& [body, message] : failures) {
      inv.body = shell::Json::parse(body);
      auto r = dashboard_extension_input_from_invoke(inv);
      ASSERT_FALSE(r.ok()) << body;
      EXPECT_EQ(r.error().message, message);
    }
  }
}

}  // namespace
}  // namespace qel::dashboard_admin_commands::add_extension
