// The binding descriptions and the codec declarations describe the same fields: same order, and
// each field's key is its camelCase name unless it carries its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/shell/args.h"
#include "src/high_level_objects/descriptions.h"
#include "src/high_level_objects/views.h"
#include "testing/record_cases.h"

namespace qel::high_level_objects {
namespace {

// Compares two lists built separately, so a field that is added, dropped, renamed or moved on one
// side fails here. A null description ends the helper at once, because the later checks read
// through it.
template <class V>
void expect_matches_codec(std::string_view name, const ViewDescription* d) {
  // The same checks run for many views, so the trace puts the view's name into each failure.
  SCOPED_TRACE(std::string(name));
  ASSERT_NE(d, nullptr);

  std::vector<std::string> described;
  // An empty key falls back to the camelCase name, so full_name is compared as fullName. The
  // model's safety_level needs its own key, because the codec writes it in snake case.
  for (const FieldDescription& f : d->fields)
    described.push_back(f.key.empty() ? shell::camel_case(f.name) : std::string(f.key));
  EXPECT_EQ(described, qel::testing::written_keys<V>());

  // Reading {} succeeds only for a record with a default: WorkspaceHighLevel reads,
  // ServerHighLevel fails on its missing id.
  EXPECT_EQ(codec::from_value<V>(json::Value::object()).ok(), d->default_marker);
  EXPECT_EQ(codec::Codec<V>::expected(), "struct " + std::string(name));
}

template <class V>
void expect_matches_codec(std::string_view name) {
  const ViewDescription* d = find_view_description(name);
  // A failed lookup skips this check and is reported by the null assertion in the other overload.
  if (d) {
    EXPECT_EQ(d->module_path, "ponterra_lib::high_level_objects");
  }
  expect_matches_codec<V>(name, d);
}

TEST(ViewDescriptions, AgreeWithTheCodecDeclarations) {
  expect_matches_codec<MemberHighLevel>("MemberHighLevel");
  expect_matches_codec<ModelHighLevel>("ModelHighLevel");
  expect_matches_codec<GroupHighLevel>("GroupHighLevel");
  expect_matches_codec<ArtifactHighLevel>("ArtifactHighLevel");
  expect_matches_codec<ServerHighLevel>("ServerHighLevel");
  expect_matches_codec<GetAvailableResourcesReplyHighLevel>("GetAvailableResourcesReplyHighLevel");
  expect_matches_codec<GroupMemberPermissionsHighLevel>("GroupMemberPermissionsHighLevel");
  expect_matches_codec<RoleHighLevel>("RoleHighLevel");
  expect_matches_codec<PermissionDefinitionHighLevel>("PermissionDefinitionHighLevel");
  expect_matches_codec<PendingInviteHighLevel>("PendingInviteHighLevel");
  expect_matches_codec<WorkspaceHighLevel>("WorkspaceHighLevel");
  expect_matches_codec<AgentHighLevel>("AgentHighLevel");
  expect_matches_codec<ToolHighLevel>("ToolHighLevel");
  expect_matches_codec<ExtensionHighLevel>("ExtensionHighLevel");
  // Fourteen views are checked above and UserInfoHighLevel below; a further description breaks the
  // count until it is covered here.
  EXPECT_EQ(view_descriptions().size(), 15u);
}

TEST(ViewDescriptions, UserInfoIsWrittenWithItsDescribedKeys) {
  const ViewDescription* d = find_view_description("UserInfoHighLevel");
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->default_marker);
  EXPECT_EQ(d->documentation, " User profile data returned by high-level dashboard APIs.");
  std::string keys;
  // The ordered parser keeps keys as they stand in the text; the plain one sorts them and would
  // hide a change of order.
  const auto body = nlohmann::ordered_json::parse(user_info_high_level_response_body({}));
  for (const auto& [key, _] : body.items()) keys += key + ",";
  EXPECT_EQ(keys, "id,username,email,isActivated,");
}

}  // namespace
}  // namespace qel::high_level_objects
